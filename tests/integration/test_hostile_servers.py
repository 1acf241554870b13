"""Servers that misbehave at each stage: kestrix must end clearly, never hang
(where the protocol lets it know), and never pass a failure for success."""

import os
import pty
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix
from scripted_server import Script

BOUND = 20  # seconds within which every run must end


class FakeServer:
    """A plain TCP server on 127.0.0.1 that runs `behave(conn)` per connection."""

    def __init__(self, behave):
        self._behave = behave
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with conn:
            self._behave(conn)

    def close(self):
        self._listener.close()


@pytest.fixture
def fake():
    servers = []

    def start(behave):
        server = FakeServer(behave)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        line += chunk
    return line


def close_at_once(conn):
    pass


def send_garbage(conn):
    conn.sendall(os.urandom(3000))


def stop_in_key_exchange(conn):
    conn.sendall(b"SSH-2.0-Fake_1.0\r\n")
    read_line(conn)
    conn.recv(65536)  # the client's KEXINIT
    conn.sendall(struct.pack(">I", 1000) + b"\x05\x14" + b"partial")  # then nothing more


def login(port, home):
    return run_kestrix(command_line(port, "u", "pw", "local", "/remote", "get"), home,
                       timeout=BOUND)


@pytest.mark.parametrize("behave", [close_at_once, send_garbage, stop_in_key_exchange])
def test_handshake_failures_end_with_255(fake, home, behave):
    server = fake(behave)
    run = login(server.port, home)
    assert run.status == 255
    assert run.stdout == "Not enabling compression.\n"
    assert re.fullmatch(r"Failure establishing SSH session: -\d+\nReason: .+\n", run.stderr)


def refuse(words, read_first):
    """OpenSSH's answer to a source it penalises or one over MaxStartups."""
    def behave(conn):
        if read_first:
            read_line(conn)
        conn.sendall(words + b"\r\n")
    return behave


@pytest.mark.parametrize("read_first", [False, True], ids=["at-once", "after-version"])
def test_refusal_text_is_the_reason(fake, home, read_first):
    server = fake(refuse(b"Not allowed at this time", read_first))
    run = login(server.port, home)
    assert run.status == 255
    assert re.fullmatch(r"Failure establishing SSH session: -\d+\n"
                        r"Reason: the server refused the connection: Not allowed at this time\n",
                        run.stderr)


def test_refusal_text_is_escaped_on_a_terminal(fake, home):
    server = fake(refuse(b"Not allowed\x1b]0;owned\x07 now", True))
    controller, terminal = pty.openpty()
    proc = subprocess.run([KESTRIX, *command_line(server.port, "u", "pw", "l", "/r", "get")],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=terminal,
                          env=kestrix_env(home), cwd=home, timeout=BOUND)
    os.close(terminal)
    screen = os.read(controller, 65536)
    os.close(controller)
    assert proc.returncode == 255
    assert (b"Reason: the server refused the connection: Not allowed\\033]0;owned\\007 now\r\n"
            in screen)


class KeyExchangeCut:
    """Forwards one connection to `port` until the server's key exchange reply
    (with its host key and signature) has passed, then cuts it: the client
    holds the server's host key but never gets new keys."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.target = port
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target))
        threading.Thread(target=self.upstream, args=(client, server), daemon=True).start()
        with client, server:
            stream = server.makefile("rb")
            line = b""
            while not line.startswith(b"SSH-"):
                line = stream.readline()
                client.sendall(line)
            while True:  # packets in the clear until new keys: length, padding, type
                head = stream.read(4)
                body = stream.read(struct.unpack(">I", head)[0])
                client.sendall(head + body)
                if body[1] in (31, 33):  # KEX_ECDH_REPLY or KEX_DH_GEX_REPLY
                    break
            for s in (client, server):
                s.shutdown(socket.SHUT_RDWR)

    @staticmethod
    def upstream(client, server):
        try:
            while data := client.recv(65536):
                server.sendall(data)
        except OSError:
            pass


def test_key_exchange_cut_after_the_host_key(scripted, home):
    # The leak checker of the sanitizer build sees the host key if it is kept.
    proxy = KeyExchangeCut(scripted(Script(password="pw")).port)
    run = login(proxy.port, home)
    assert run.status == 255, run.stderr
    assert re.fullmatch(r"Failure establishing SSH session: -\d+\nReason: .+\n", run.stderr)


def test_silent_server_after_banner_is_stopped_without_misleading_output(fake, home):
    release = threading.Event()

    def banner_then_silence(conn):
        conn.sendall(b"SSH-2.0-Fake_1.0\r\n")
        release.wait(BOUND)

    server = fake(banner_then_silence)
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, "u", "pw", "l", "/r", "get")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=kestrix_env(home), cwd=home)
    time.sleep(3)
    assert proc.poll() is None  # still waiting for the key exchange, within the answer limit
    proc.terminate()
    out, err = proc.communicate(timeout=BOUND)
    release.set()
    assert proc.returncode == -signal.SIGTERM  # ended by the test, not on its own
    assert out in (b"", b"Not enabling compression.\n")  # buffered output may be lost
    assert err == b""  # no fingerprint, no "all done"


def test_connection_closed_after_login(scripted, home):
    server = scripted(Script(password="pw", close_after_auth=True))
    run = login(server.port, home)
    # The login completed before the server dropped the connection, so it is
    # the SFTP start that fails.
    assert run.status == 4, run.stderr
    assert "Unable to init SFTP session\nReason: " in run.stderr
    assert "Transferred" not in run.stdout


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


MALFORMED_OPEN_REPLIES = {
    # A HANDLE reply whose handle is longer than its packet.
    "handle-overruns-packet": sftp_packet(102, b"{id}" + struct.pack(">I", 1000000) + b"abc"),
    # A HANDLE reply that ends before its handle's length.
    "truncated-handle": sftp_packet(102, b"{id}" + b"\0\0"),
    # A STATUS reply that ends before its status code.
    "truncated-status": sftp_packet(101, b"{id}" + b"\0"),
    # A packet claiming to be larger than any SFTP packet may be.
    "absurd-length": struct.pack(">IB", 0xFFFFFFF0, 102) + b"x" * 64,
    # A packet of length zero, yet followed by a type and a request id.
    "empty-packet": struct.pack(">I", 0) + b"\x66{id}",
}


@pytest.mark.parametrize("reply", MALFORMED_OPEN_REPLIES.values(),
                         ids=MALFORMED_OPEN_REPLIES.keys())
def test_malformed_sftp_open_reply(scripted, home, reply):
    server = scripted(Script(password="pw", sftp_open_reply=reply))
    run = login(server.port, home)
    if "libssh2_sftp_open() succeeded" in run.stderr:
        # libssh2 cuts an overlong handle to what the packet holds; the
        # server refuses the stats and the read with it.
        assert run.status == 5
        assert ("libssh2_sftp_open() succeeded.\nSize unknown: the server refused FSTAT and "
                "STAT of /remote: Failure (SFTP status 4)") in run.stderr
        assert "libssh2_sftp_read with code -31\n" in run.stdout
    else:
        assert run.status in (4, 255)
        assert "Transferred" not in run.stdout


def test_keyboard_interactive_with_thousands_of_prompts(scripted, home):
    prompts = [(f"Prompt {i}: ", False) for i in range(5000)]
    server = scripted(Script(kbdint_rounds=[("", "", prompts)]))
    run = login(server.port, home)
    assert "\tAuthentication by keyboard-interactive failed!\n" in run.stdout
    assert run.status == 3


def test_keyboard_interactive_with_a_huge_prompt(scripted, home):
    server = scripted(Script(kbdint_rounds=[("n" * 70000, "i" * 70000, [("p" * 70000, False)])]))
    run = login(server.port, home)
    assert "\tAuthentication by keyboard-interactive failed!\n" in run.stdout
    assert run.status == 3
