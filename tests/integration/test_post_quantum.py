"""The post-quantum key exchange mlkem768x25519-sha256: against OpenSSH 10's
sshd (an independent ML-KEM), and replies a hostile server shapes wrong."""

import hashlib
import os
import socket
import struct
import threading

import pytest
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import mlkem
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


SERVER_VERSION = b"SSH-2.0-HybridReply"
HOST_KEY = ed25519.Ed25519PrivateKey.generate()
HOST_KEY_BLOB = ssh_string(b"ssh-ed25519") + ssh_string(
    HOST_KEY.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def x25519_key_ending_in_zero():
    """A key pair whose public key's last byte is 0: a client that took the
    byte after a reply cut one short (a length's high byte, 0) would read
    the same key."""
    while True:
        key = x25519.X25519PrivateKey.generate()
        public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        if public[-1] == 0:
            return key, public


class Exchange:
    """The server's half of one hybrid key exchange, done right: its ML-KEM
    ciphertext and X25519 key, and the signature of the exchange hash over
    whatever S_REPLY a reply carries."""

    def __init__(self, client_version, client_kexinit, client_init):
        self.transcript = b"".join(ssh_string(part) for part in (
            client_version, SERVER_VERSION, client_kexinit, server_kexinit(), HOST_KEY_BLOB))
        self.client_init = client_init
        self.ciphertext_secret, self.ciphertext = mlkem.encapsulate(client_init[:1184])
        key, self.x25519 = x25519_key_ending_in_zero()
        self.x25519_secret = key.exchange(x25519.X25519PublicKey.from_public_bytes(
            client_init[1184:]))
        self.well_formed = self.ciphertext + self.x25519

    def signed(self, s_reply, x25519_secret=None):
        """The signature of H for this S_REPLY; the X25519 secret as a client
        that accepted it would compute it."""
        shared = hashlib.sha256(self.ciphertext_secret +
                                (self.x25519_secret if x25519_secret is None
                                 else x25519_secret)).digest()
        exchange_hash = hashlib.sha256(self.transcript + ssh_string(self.client_init) +
                                       ssh_string(s_reply) + ssh_string(shared)).digest()
        return ssh_string(ssh_string(b"ssh-ed25519") +
                          ssh_string(HOST_KEY.sign(exchange_hash)))


class HybridReplyServer:
    """Speaks the clear-text start of SSH up to the client's HYBRID_INIT, then
    answers with the HYBRID_REPLY payload that `reply` (bytes, or a function
    of the Exchange) gives, and notes whether the client took it (its
    NEWKEYS)."""

    def __init__(self, reply):
        self.reply = reply
        self.client_init = None
        self.accepted = False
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
                conn.sendall(SERVER_VERSION + b"\r\n" + packet(server_kexinit()))
                client_version = stream.readline().rstrip(b"\r\n")
                while (kexinit := self._read_packet(stream))[0] != 20:
                    pass
                while (payload := self._read_packet(stream))[0] != 30:
                    pass
                self.client_init = payload
                reply = self.reply
                if callable(reply):
                    exchange = Exchange(client_version, kexinit, ssh_string_value(payload[1:]))
                    reply = b"\x1f" + ssh_string(HOST_KEY_BLOB) + reply(exchange)
                conn.sendall(packet(reply))
                while (payload := self._read_packet(stream))[0] != 21:
                    pass
                self.accepted = True
            except (OSError, struct.error, IndexError):
                pass

    def stop(self):
        self.thread.join(timeout=30)
        self.listener.close()


def ssh_string_value(data: bytes) -> bytes:
    length = struct.unpack_from(">I", data)[0]
    return data[4:4 + length]


CIPHERTEXT, X25519 = 1088, 32
FORGED_SIGNATURE = ssh_string(ssh_string(b"ssh-ed25519") + ssh_string(bytes(64)))

# name -> HYBRID_REPLY after K_S, made from the exchange; each must end the
# handshake before the client takes the reply (sends NEWKEYS). Where the
# client could read the reply, the signature is valid for what it would
# read, so that only the check the row is for refuses it. A length left
# unchecked where no signature can help shows as a read past the packet
# under the sanitizer build and valgrind ("only the X25519 key" would read
# 1088 bytes from 32).
MALFORMED = {
    "S_REPLY one byte short": lambda ex: ssh_string(ex.well_formed[:-1])
    + ex.signed(ex.well_formed[:-1]),
    "S_REPLY one byte long": lambda ex: ssh_string(ex.well_formed + b"\0")
    + ex.signed(ex.well_formed + b"\0"),
    "only the X25519 key": lambda ex: ssh_string(ex.x25519) + FORGED_SIGNATURE,
    "S_REPLY length past the end": lambda ex: struct.pack(">I", 5000) + ex.ciphertext,
    "no signature": lambda ex: ssh_string(ex.well_formed),
    "signature length past the end": lambda ex: ssh_string(ex.well_formed)
    + struct.pack(">I", 200) + bytes(10),
    "data after the signature": lambda ex: ssh_string(ex.well_formed)
    + ex.signed(ex.well_formed) + b"\0",
    # X25519 of a point of low order (0) is all zeros.
    "all-zero X25519 secret": lambda ex: ssh_string(ex.ciphertext + bytes(X25519))
    + ex.signed(ex.ciphertext + bytes(X25519), bytes(X25519)),
    "forged signature": lambda ex: ssh_string(ex.well_formed) + FORGED_SIGNATURE,
}


def hostile_reply_run(home, reply, run=None):
    server = HybridReplyServer(reply)
    args = command_line(server.port, "u", "pw", "l", "/r", "get")
    result = (run or run_kestrix)(args, home)
    server.stop()
    return server, result


def test_the_well_formed_reply_is_taken(home):
    # What the malformed replies are made from: with its signature the
    # client takes it (and fails later, as this server says no more).
    server, run = hostile_reply_run(
        home, lambda ex: ssh_string(ex.well_formed) + ex.signed(ex.well_formed))
    assert server.accepted, run.stderr


@pytest.mark.parametrize("name", MALFORMED)
def test_malformed_hybrid_reply_is_refused(home, name):
    server, run = hostile_reply_run(home, MALFORMED[name])
    # The client sent one string: its ML-KEM-768 key and its X25519 key.
    assert server.client_init[1:5] == struct.pack(">I", 1184 + 32)
    assert len(server.client_init) == 1 + 4 + 1184 + 32
    assert not server.accepted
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
def test_refused_reply_under_valgrind(home, name):
    def run(args, home):
        status, out, err = under_valgrind(args, home)
        return Run(status, out.encode(), err.encode())
    server, result = hostile_reply_run(home, MALFORMED[name], run)
    assert not server.accepted
    assert result.status == 255, result.stderr
