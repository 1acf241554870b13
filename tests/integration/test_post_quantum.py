"""The post-quantum key exchange mlkem768x25519-sha256: against OpenSSH 10's
sshd (an independent ML-KEM), and replies a hostile server shapes wrong."""

import base64
import hashlib
import os
import socket
import struct
import subprocess
import threading

import pytest

from conftest import SSHD10, Run, command_line, run_kestrix
from test_memory import under_valgrind

MLKEM = "mlkem768x25519-sha256"
HANDSHAKE_FAILED = "Failure establishing SSH session: "


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def sshd10(sshd_factory):
    """Starts OpenSSH 10's sshd; extra sshd_config lines as for sshd_factory."""
    if not SSHD10 or not os.access(SSHD10, os.X_OK):
        pytest.fail("OpenSSH 10's sshd is missing: run scripts/setup, then the tests by ctest")

    def start(extra="", log_level="DEBUG1"):
        return sshd_factory.start(password=True, extra=extra, log_level=log_level, sshd=SSHD10)
    return start


def negotiated_kex(log):
    """The key exchange method sshd says it agreed on."""
    for line in log.read_text().splitlines():
        if "kex: algorithm: " in line:
            return line.split("kex: algorithm: ")[1].split()[0]
    raise AssertionError("sshd logged no key exchange")


def test_default_openssh_10_negotiates_mlkem(sshd10, home):
    sshd = sshd10()
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "l", "/missing", "get"),
                      home)
    assert run.status == 4, run.stderr  # logged in; the file is missing
    assert negotiated_kex(sshd.log) == MLKEM


def test_system_sshd_still_negotiates_curve25519(sshd_factory, home):
    sshd = sshd_factory.start(password=True, log_level="DEBUG1")
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "l", "/missing", "get"),
                      home)
    assert run.status == 4, run.stderr
    assert negotiated_kex(sshd.log) == "curve25519-sha256"


def test_mlkem_only_server_copies_both_ways_across_rekeys(sshd10, home, tmp_path):
    # New keys every MiB, each by ML-KEM again: several re-keys per direction.
    sshd = sshd10(f"KexAlgorithms {MLKEM}\nRekeyLimit 1M")
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(6 * 1024 * 1024 + 7))
    remote = sshd.account_home / "pq.bin"
    back = tmp_path / "back.bin"
    for local, action in ((source, "put"), (back, "get")):
        run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, local, remote,
                                       action), home)
        assert run.status == 0, run.stderr
    assert sha256(remote) == sha256(source)
    assert sha256(back) == sha256(source)
    log = sshd.log.read_text()
    assert negotiated_kex(sshd.log) == MLKEM
    assert log.count("SSH2_MSG_NEWKEYS received") >= 8


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="valgrind cannot run a sanitizer build; that build checks itself")
def test_mlkem_login_and_copy_under_valgrind(sshd10, home, tmp_path):
    sshd = sshd10(f"KexAlgorithms {MLKEM}\nRekeyLimit 256K")
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(600000))
    remote = sshd.account_home / "pq-valgrind.bin"
    status, _, err = under_valgrind(command_line(sshd.port, sshd.user, sshd.password, source,
                                                 remote, "put"), home)
    assert status == 0, err
    assert sha256(remote) == sha256(source)


# ------------------------------------------------------------ hostile replies

def ssh_string(data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + data


def packet(payload: bytes) -> bytes:
    """An unencrypted binary packet, padded to a multiple of 8."""
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


def server_kexinit() -> bytes:
    lists = [MLKEM.encode(), b"ssh-ed25519", b"aes128-ctr", b"aes128-ctr",
             b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]
    return b"\x14" + bytes(16) + b"".join(ssh_string(n) for n in lists) + b"\0" + bytes(4)


class HybridReplyServer:
    """Speaks the clear-text start of SSH up to the client's HYBRID_INIT, checks
    its size, then answers with the given HYBRID_REPLY payload."""

    def __init__(self, reply: bytes):
        self.reply = reply
        self.client_init = None
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _read_packet(stream) -> bytes:
        length, padding = struct.unpack(">IB", stream.read(5))
        body = stream.read(length - 1)
        return body[:len(body) - padding]

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(30)
            stream = conn.makefile("rb")
            try:
                conn.sendall(b"SSH-2.0-HybridReply\r\n" + packet(server_kexinit()))
                stream.readline()  # the client's version line
                while (payload := self._read_packet(stream))[0] != 30:
                    pass  # its KEXINIT
                self.client_init = payload
                conn.sendall(packet(self.reply))
                while conn.recv(4096):
                    pass
            except (OSError, struct.error, IndexError):
                pass

    def stop(self):
        self.thread.join(timeout=30)
        self.listener.close()


@pytest.fixture(scope="module")
def host_key_blob(tmp_path_factory):
    path = tmp_path_factory.mktemp("hostkey") / "key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return base64.b64decode(path.with_suffix(".pub").read_text().split()[1])


CIPHERTEXT, X25519 = 1088, 32
# A valid X25519 public key (the base point); 0 is of low order, and its
# shared secret all zeros.
GOOD_X25519 = bytes([9]) + bytes(31)
SIGNATURE = ssh_string(ssh_string(b"ssh-ed25519") + ssh_string(bytes(64)))

# name -> HYBRID_REPLY payload after K_S; each must end the handshake. A
# length left unchecked shows as a read past the packet under the sanitizer
# build and valgrind ("only the X25519 key" would read 1088 bytes from 32).
MALFORMED = {
    "S_REPLY one byte short": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519[:-1]) + SIGNATURE,
    "S_REPLY one byte long": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519 + b"\0") + SIGNATURE,
    "only the X25519 key": ssh_string(GOOD_X25519) + SIGNATURE,
    "S_REPLY length past the end": struct.pack(">I", 5000) + os.urandom(CIPHERTEXT),
    "no signature": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519),
    "signature length past the end": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519)
    + struct.pack(">I", 200) + bytes(10),
    "data after the signature": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519) + SIGNATURE
    + b"\0",
    "all-zero X25519 secret": ssh_string(os.urandom(CIPHERTEXT) + bytes(X25519)) + SIGNATURE,
    # Well formed: ML-KEM decapsulates any ciphertext (to a secret the server
    # does not know), so the forged signature is what fails.
    "forged signature": ssh_string(os.urandom(CIPHERTEXT) + GOOD_X25519) + SIGNATURE,
}


def hostile_reply_run(home, reply, run=None):
    server = HybridReplyServer(reply)
    args = command_line(server.port, "u", "pw", "l", "/r", "get")
    result = (run or run_kestrix)(args, home)
    server.stop()
    return server, result


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_hybrid_reply_is_refused(home, host_key_blob, name):
    reply = b"\x1f" + ssh_string(host_key_blob) + MALFORMED[name]
    server, run = hostile_reply_run(home, reply)
    # The client sent one string: its ML-KEM-768 key and its X25519 key.
    assert server.client_init[1:5] == struct.pack(">I", 1184 + 32)
    assert len(server.client_init) == 1 + 4 + 1184 + 32
    assert run.status == 255, run.stderr
    assert run.stderr.startswith(HANDSHAKE_FAILED), run.stderr


def test_host_key_cut_short_is_refused(home):
    _, run = hostile_reply_run(home, b"\x1f" + struct.pack(">I", 100) + bytes(20))
    assert run.status == 255, run.stderr
    assert run.stderr.startswith(HANDSHAKE_FAILED), run.stderr


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="valgrind cannot run a sanitizer build; that build checks itself")
@pytest.mark.parametrize("name", ["only the X25519 key", "all-zero X25519 secret",
                                  "forged signature"])
def test_refused_reply_under_valgrind(home, host_key_blob, name):
    reply = b"\x1f" + ssh_string(host_key_blob) + MALFORMED[name]

    def run(args, home):
        status, out, err = under_valgrind(args, home)
        return Run(status, out.encode(), err.encode())
    _, result = hostile_reply_run(home, reply, run)
    assert result.status == 255, result.stderr
