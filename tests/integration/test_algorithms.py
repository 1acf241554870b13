"""The algorithms kestrix offers, and what it says when a server has none of them."""

import os
import platform
import re
import socket
import struct
import subprocess
import threading

import pytest

from conftest import command_line, run_kestrix
from scripted_server import Script

KEX = ["ext-info-c", "kex-strict-c-v00@openssh.com",  # added by libssh2 itself
       "mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
       "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
       "diffie-hellman-group-exchange-sha256", "diffie-hellman-group16-sha512",
       "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256"]
HOST_KEYS = ["ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
             "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"]


def cpu_accelerates_aes():
    """As kestrix tells: an x86 CPU with AES-NI and PCLMULQDQ."""
    if platform.machine() not in ("x86_64", "i386", "i686"):
        return False
    flags = re.search(r"^flags\s*:(.*)$", open("/proc/cpuinfo").read(), re.M).group(1).split()
    return "aes" in flags and "pclmulqdq" in flags


# AES-GCM leads only where the CPU accelerates AES.
CIPHERS = (["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
            "aes128-ctr", "aes192-ctr", "aes256-ctr"] if cpu_accelerates_aes() else
           ["chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr",
            "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"])
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
        "hmac-sha1-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1"]

# libssh2 1.11.1 offers these by default; kestrix must not.
REMOVED = ["diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1",
           "diffie-hellman-group14-sha1", "arcfour", "arcfour128", "blowfish-cbc",
           "cast128-cbc", "3des-cbc", "aes128-cbc", "aes192-cbc", "aes256-cbc",
           "rijndael-cbc@lysator.liu.se", "hmac-md5", "hmac-md5-96", "hmac-sha1-96",
           "hmac-ripemd160", "hmac-ripemd160@openssh.com", "ssh-rsa", "ssh-dss",
           "ssh-ed25519-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
           "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"]

HANDSHAKE_FAILED = "Failure establishing SSH session: -5\n"


def client_proposal(log_text):
    """The client's KEXINIT lists as sshd logs them at DEBUG3."""
    block = log_text[log_text.index("peer client KEXINIT proposal"):]
    lists = {}
    for label in ("KEX algorithms", "host key algorithms", "ciphers ctos", "ciphers stoc",
                  "MACs ctos", "MACs stoc", "compression ctos", "compression stoc"):
        match = re.search(rf"debug2: {label}: (\S*)", block)
        lists[label] = match.group(1).split(",")
    return lists


def get_file(home, port, user, password, remote):
    return run_kestrix(command_line(port, user, password, "copy.bin", remote, "get"), home)


def test_client_offers_exactly_the_chosen_algorithms(home, sshd_factory):
    sshd = sshd_factory.start(password=False, log_level="DEBUG3")
    run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    offered = client_proposal(sshd.log.read_text())
    assert offered == {
        "KEX algorithms": KEX, "host key algorithms": HOST_KEYS,
        "ciphers ctos": CIPHERS, "ciphers stoc": CIPHERS,
        "MACs ctos": MACS, "MACs stoc": MACS,
        "compression ctos": ["none"], "compression stoc": ["none"]}
    every_name = {name for names in offered.values() for name in names}
    assert every_name.isdisjoint(REMOVED)


@pytest.fixture
def remote_file(sshd_factory):
    """A file the sshd test account may read, and its contents."""
    data = os.urandom(100_000)
    path = sshd_factory.account_home / "algorithms.bin"
    path.write_bytes(data)
    path.chmod(0o644)
    return str(path), data


@pytest.fixture
def host_key_of(tmp_path):
    """A host key of a type the sshd fixture does not make, as sshd_config lines."""
    def make(key_type, bits):
        path = tmp_path / f"host_{key_type}_{bits}"
        subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-b", str(bits), "-N", "",
                        "-f", str(path)], check=True)
        return f"HostKey {path}\n"
    return make


# One row per kept algorithm a stock sshd can be restricted to (Debian 12's
# has no ML-KEM: test_post_quantum.py runs that against OpenSSH 10). The MAC
# rows pin a cipher without a built-in MAC, so that the MAC is really used.
KEPT = ([(f"KexAlgorithms {kex}", None) for kex in KEX[3:]]
        + [(f"Ciphers {cipher}", None) for cipher in CIPHERS]
        + [(f"Ciphers aes128-ctr\nMACs {mac}", None) for mac in MACS]
        + [("HostKeyAlgorithms ssh-ed25519", None),
           ("HostKeyAlgorithms ecdsa-sha2-nistp256", ("ecdsa", 256)),
           ("HostKeyAlgorithms ecdsa-sha2-nistp384", ("ecdsa", 384)),
           ("HostKeyAlgorithms ecdsa-sha2-nistp521", ("ecdsa", 521)),
           ("HostKeyAlgorithms rsa-sha2-512", ("rsa", 3072)),
           ("HostKeyAlgorithms rsa-sha2-256", ("rsa", 3072))])


@pytest.mark.parametrize("restriction,host_key", KEPT, ids=[r for r, _ in KEPT])
def test_get_completes_with_each_kept_algorithm_alone(home, sshd_factory, remote_file,
                                                       host_key_of, restriction, host_key):
    extra = restriction + "\n" + (host_key_of(*host_key) if host_key else "")
    sshd = sshd_factory.start(password=True, extra=extra)
    remote, data = remote_file
    run = get_file(home, sshd.port, sshd.user, sshd.password, remote)
    assert run.status == 0, run.stderr
    assert (home / "copy.bin").read_bytes() == data


# A stock sshd restricted to one removed algorithm, one row per method type
# and then some; the server's own markers and MACs show in what it offers.
# The MAC rows pin a cipher without a built-in MAC, which AES-GCM would not need.
REFUSED_BY_SSHD = [
    ("Ciphers 3des-cbc", ("ed25519",),
     "the server offers only outdated ciphers (3des-cbc); kestrix does not use them"),
    ("Ciphers aes128-cbc,aes256-cbc", ("ed25519",),
     "the server offers only outdated ciphers (aes128-cbc, aes256-cbc); "
     "kestrix does not use them"),
    ("Ciphers aes128-ctr\nMACs hmac-md5", ("ed25519",),
     "the server offers only outdated MACs (hmac-md5); kestrix does not use them"),
    ("Ciphers aes128-ctr\nMACs hmac-sha1-96,hmac-md5-96", ("ed25519",),
     "the server offers only outdated MACs (hmac-sha1-96, hmac-md5-96); "
     "kestrix does not use them"),
    ("Ciphers aes128-ctr\nMACs umac-128-etm@openssh.com", ("ed25519",),
     "the server offers only MACs kestrix does not support (umac-128-etm@openssh.com)"),
    ("KexAlgorithms diffie-hellman-group14-sha1", ("ed25519",),
     "the server offers only outdated key exchange methods (diffie-hellman-group14-sha1); "
     "kestrix does not use them"),
    ("KexAlgorithms diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1",
     ("ed25519",),
     "the server offers only outdated key exchange methods (diffie-hellman-group1-sha1, "
     "diffie-hellman-group-exchange-sha1); kestrix does not use them"),
    ("KexAlgorithms sntrup761x25519-sha512@openssh.com", ("ed25519",),
     "the server offers only key exchange methods kestrix does not support "
     "(sntrup761x25519-sha512@openssh.com)"),
    ("HostKeyAlgorithms ssh-rsa", ("rsa",),
     "the server offers only outdated host key algorithms (ssh-rsa); "
     "kestrix does not use them"),
]


@pytest.mark.parametrize("restriction,host_keys,reason", REFUSED_BY_SSHD,
                         ids=[r for r, _, _ in REFUSED_BY_SSHD])
def test_sshd_with_only_removed_algorithms_is_refused_with_a_reason(
        home, sshd_factory, restriction, host_keys, reason):
    sshd = sshd_factory.start(password=False, extra=restriction, host_key_types=host_keys)
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    assert run.status == 255
    assert run.stderr == HANDSHAKE_FAILED + f"Reason: {reason}\n"
    assert not (home / ".ssh" / "known_hosts").exists()


# What sshd 9.2 no longer serves at all, from the scripted server.
REFUSED_BY_SCRIPTED = [
    ({"encryption_algs": ["arcfour", "arcfour128", "arcfour256"]},
     "the server offers only outdated ciphers (arcfour, arcfour128, arcfour256); "
     "kestrix does not use them"),
    ({"encryption_algs": ["blowfish-cbc", "cast128-cbc"]},
     "the server offers only outdated ciphers (blowfish-cbc, cast128-cbc); "
     "kestrix does not use them"),
]


@pytest.mark.parametrize("algorithms,reason", REFUSED_BY_SCRIPTED,
                         ids=[",".join(a["encryption_algs"]) for a, _ in REFUSED_BY_SCRIPTED])
def test_scripted_server_with_only_removed_ciphers_is_refused(home, scripted, algorithms,
                                                              reason):
    server = scripted(Script(password="pw", algorithms=algorithms))
    run = run_kestrix(command_line(server.port, "u", "pw", "l", "/r", "get"), home)
    assert run.status == 255
    assert run.stderr == HANDSHAKE_FAILED + f"Reason: {reason}\n"
    assert server.record.auth_requests == 0


def test_compression_the_server_lacks_is_named(home, sshd_factory):
    sshd = sshd_factory.start(password=False, extra="Compression no")
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get",
                                   "-compression:6"), home)
    assert run.status == 255
    assert run.stderr == HANDSHAKE_FAILED + (
        "Reason: the server does not offer zlib compression (it offers none); "
        "run without -compression\n")


class KexinitOnlyServer:
    """Sends a version line and a KEXINIT with the given key exchange list, then
    reads until the client goes: for proposals no real server makes."""

    def __init__(self, kex_list: bytes):
        def name_list(names: bytes) -> bytes:
            return struct.pack(">I", len(names)) + names
        payload = (b"\x14" + bytes(16) + name_list(kex_list) + name_list(b"ssh-ed25519")
                   + name_list(b"aes128-ctr") * 2 + name_list(b"hmac-sha2-256") * 2
                   + name_list(b"none") * 2 + name_list(b"") * 2 + b"\0" + bytes(4))
        padding = 8 - (len(payload) + 5) % 8 + 8
        self.greeting = (b"SSH-2.0-KexinitOnly\r\n" + struct.pack(">IB", len(payload) + padding + 1,
                                                                  padding)
                         + payload + bytes(padding))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(30)
            conn.sendall(self.greeting)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def stop(self):
        self.thread.join(timeout=30)
        self.listener.close()


@pytest.mark.parametrize("kex_list,reason", [
    # libssh2 lists its two markers among its key exchange methods; a server
    # naming them must not get them chosen.
    (b"ext-info-c,kex-strict-c-v00@openssh.com",
     "the server offers no key exchange methods"),
    # Names that break the rules are never shown: the library's words instead.
    (b"ext-info-c,\x1b[31mred", "Unable to exchange encryption keys"),
], ids=["client markers", "terminal escape"])
def test_hostile_key_exchange_list_is_refused_safely(home, kex_list, reason):
    server = KexinitOnlyServer(kex_list)
    run = run_kestrix(command_line(server.port, "u", "pw", "l", "/r", "get"), home)
    server.stop()
    assert run.status == 255
    assert run.stderr == HANDSHAKE_FAILED + f"Reason: {reason}\n"
