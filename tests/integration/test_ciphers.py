"""Each cipher kestrix offers, forced on the server: files arrive intact both ways,
across many re-keys, and a packet damaged on the way ends the copy; the same
under valgrind, which checks our patched libssh2 cipher code."""

import hashlib
import os
import shutil
import socket
import threading

import pytest

from conftest import command_line, run_kestrix
from test_memory import under_valgrind

# Each cipher with the MAC it is tried with; the AEAD ciphers bring their own.
# The AES-CTR rows cover both packet layouts: MAC after encryption (etm), whose
# length stays in the clear, and the older MAC over the plain text.
CIPHERS = [
    ("chacha20-poly1305@openssh.com", None),
    ("aes128-gcm@openssh.com", None),
    ("aes256-gcm@openssh.com", None),
    ("aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
    ("aes256-ctr", "hmac-sha2-512"),
]
# Empty, one byte, odd sizes that end mid-packet and mid-block, and several
# MiB: many full packets.
SIZES = [0, 1, 100007, 5 * 1024 * 1024 + 13]


def server_lines(cipher, mac, *more):
    return "\n".join([f"Ciphers {cipher}", *([f"MACs {mac}"] if mac else []), *more])


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def round_trip(sshd, home, tmp_path, size, run=run_kestrix):
    """Puts a random file of `size` bytes, gets it back, and checks both copies."""
    source = tmp_path / f"source-{size}"
    source.write_bytes(os.urandom(size))
    remote = sshd.account_home / f"cipher-{size}"
    back = tmp_path / f"back-{size}"
    for local, action in ((source, "put"), (back, "get")):
        result = run(command_line(sshd.port, sshd.user, sshd.password, local, remote, action),
                     home)
        assert result.status == 0, result.stderr
    assert sha256(remote) == sha256(source)
    assert sha256(back) == sha256(source)
    remote.unlink()


@pytest.mark.parametrize("cipher,mac", CIPHERS, ids=[c for c, _ in CIPHERS])
def test_cipher_round_trip(sshd_factory, home, tmp_path, cipher, mac):
    sshd = sshd_factory.start(password=True, extra=server_lines(cipher, mac))
    for size in SIZES:
        round_trip(sshd, home, tmp_path, size)


@pytest.mark.parametrize("cipher,mac", CIPHERS[:2] + CIPHERS[3:4],
                         ids=[c for c, _ in CIPHERS[:2] + CIPHERS[3:4]])
def test_many_rekeys_mid_copy(sshd_factory, home, tmp_path, cipher, mac):
    # New keys every MiB: the cipher contexts are replaced a few times during
    # each direction of the copy.
    sshd = sshd_factory.start(password=True, extra=server_lines(cipher, mac, "RekeyLimit 1M"),
                              log_level="DEBUG1")
    round_trip(sshd, home, tmp_path, 6 * 1024 * 1024 + 5)
    assert sshd.log.read_text().count("SSH2_MSG_NEWKEYS received") >= 8


class FlippingProxy:
    """Forwards one TCP connection to `port`, flipping one bit of the server's
    stream at byte `at`."""

    def __init__(self, port, at):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target, self.at = port, at
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target))
        threading.Thread(target=self.pump, args=(client, server, None), daemon=True).start()
        self.pump(server, client, self.at)

    @staticmethod
    def pump(source, sink, flip_at):
        seen = 0
        try:
            while data := source.recv(65536):
                if flip_at is not None and seen <= flip_at < seen + len(data):
                    data = bytearray(data)
                    data[flip_at - seen] ^= 0x10
                seen += len(data)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def damaged_get(sshd, home, tmp_path, run=run_kestrix):
    remote = sshd.account_home / "damaged.bin"
    remote.write_bytes(os.urandom(2 * 1024 * 1024))
    os.chmod(remote, 0o644)
    # Well past the handshake and login, inside the file's data.
    proxy = FlippingProxy(sshd.port, at=1024 * 1024 + 12345)
    local = tmp_path / "damaged.bin"
    result = run(command_line(proxy.port, sshd.user, sshd.password, local, remote, "get"), home)
    assert result.status == 5, result.stderr
    assert not local.exists() or local.read_bytes() != remote.read_bytes()


@pytest.mark.parametrize("cipher,mac", CIPHERS, ids=[c for c, _ in CIPHERS])
def test_damaged_packet_ends_the_copy(sshd_factory, home, tmp_path, cipher, mac):
    damaged_get(sshd_factory.start(password=True, extra=server_lines(cipher, mac)), home,
                tmp_path, lambda args, home: run_kestrix(args, home, timeout=60))


class Valgrind:
    def __init__(self, args, home):
        self.status, _, self.stderr = under_valgrind(args, home)


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="valgrind cannot run a sanitizer build; that build checks itself")
@pytest.mark.skipif(not shutil.which("valgrind"), reason="valgrind is not installed")
@pytest.mark.parametrize("cipher,mac", CIPHERS, ids=[c for c, _ in CIPHERS])
def test_under_valgrind(sshd_factory, home, tmp_path, cipher, mac):
    sshd = sshd_factory.start(password=True, extra=server_lines(cipher, mac))
    round_trip(sshd, home, tmp_path, 300007, Valgrind)
    damaged_get(sshd, home, tmp_path, Valgrind)
