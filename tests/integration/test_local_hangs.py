"""Nothing local hangs a run: an ssh-agent that hangs up, never answers or
sends an impossible length is skipped within the answer limit, and the login
goes on with the key file."""

import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, command_line, kestrix_env
from test_authentication import make_key
from test_memory import VALGRIND, VALGRIND_OPENSSL_CAPS

LIMIT = 2
LOGGED_IN = 4  # the remote file is missing: the open after a login fails


def fingerprint(public_key_file) -> str:
    return subprocess.run(["ssh-keygen", "-l", "-f", str(public_key_file)], check=True,
                          capture_output=True, text=True).stdout.split()[1]


class FakeAgent:
    """An ssh-agent on a Unix socket that lists one key and misbehaves, as
    `how`, when asked at `stage` ("list" or "sign")."""

    def __init__(self, base: Path, blob: bytes, stage: str, how: str):
        self.socket = base / "agent.sock"
        self.blob, self.stage, self.how = blob, stage, how
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.socket))
        self.listener.listen()
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        self.held.append(conn)
        try:
            while True:
                head = self._read(conn, 4)
                request = self._read(conn, struct.unpack(">I", head)[0])
                stage = {11: "list", 13: "sign"}.get(request[0])
                if stage == self.stage:
                    self._misbehave(conn)
                    return
                if stage == "list":
                    comment = b"fake"
                    body = (bytes([12]) + struct.pack(">I", 1) +
                            struct.pack(">I", len(self.blob)) + self.blob +
                            struct.pack(">I", len(comment)) + comment)
                else:
                    body = bytes([5])  # SSH_AGENT_FAILURE
                conn.sendall(struct.pack(">I", len(body)) + body)
        except (OSError, struct.error, IndexError):
            conn.close()

    @staticmethod
    def _read(conn, size):
        data = b""
        while len(data) < size:
            chunk = conn.recv(size - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _misbehave(self, conn):
        if self.how == "hangs up":
            conn.close()
        elif self.how == "hangs up mid-answer":
            conn.sendall(struct.pack(">I", 100) + b"\x0c" * 10)
            conn.close()
        elif self.how == "huge length":
            conn.sendall(struct.pack(">I", 0xFFFFFFF0))
        # "never answers": the connection is held open, silent.

    def stop(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def agent_base():
    # A short folder of its own: socket paths are limited to about 100 bytes.
    base = Path(tempfile.mkdtemp(prefix="kx-fake-agent-"))
    yield base
    shutil.rmtree(base, ignore_errors=True)


SKIPPED_LIST = {
    "hangs up": "gave no list of keys: the agent closed the connection",
    "hangs up mid-answer": "gave no list of keys: the agent closed the connection",
    "never answers": "gave no list of keys: the agent did not answer in time",
    "huge length": "gave no list of keys: the agent's answer is too long",
}


def log_in_past(agent_base, home, sshd_factory, stage, how, limit, checker=()):
    """A key login with the file key while the agent misbehaves; returns the
    run, its length in seconds and the key's .pub file."""
    sshd = sshd_factory.start(password=False)
    key = make_key(home, "ed25519", name="file_key")
    pub = key.with_name(key.name + ".pub")
    sshd.authorized_keys.write_text(pub.read_text())
    blob = base64.b64decode(pub.read_text().split()[1])
    agent = FakeAgent(agent_base, blob, stage, how)
    env = {**kestrix_env(home), **VALGRIND_OPENSSL_CAPS, "SSH_AUTH_SOCK": str(agent.socket)}
    start = time.monotonic()
    try:
        proc = subprocess.run([*checker, KESTRIX,
                               *command_line(sshd.port, sshd.user, "x", "l", "/missing", "get",
                                             f"-i:{key}", f"-timeout:{limit}")],
                              capture_output=True, env=env, cwd=home, timeout=120,
                              stdin=subprocess.DEVNULL)
    finally:
        agent.stop()
    return Run(proc.returncode, proc.stdout, proc.stderr), time.monotonic() - start, pub


def skipped_line(stage, how, pub):
    skipped = (SKIPPED_LIST[how] if stage == "list" else
               f"could not sign with the agent's key fake (ssh-ed25519 {fingerprint(pub)})")
    return f"Skipped: the ssh-agent {skipped}\n"


@pytest.mark.parametrize("stage", ["list", "sign"])
@pytest.mark.parametrize("how", list(SKIPPED_LIST))
def test_a_failing_agent_is_skipped_and_the_key_file_logs_in(home, sshd_factory, agent_base,
                                                             stage, how):
    run, seconds, pub = log_in_past(agent_base, home, sshd_factory, stage, how, LIMIT)
    assert run.status == LOGGED_IN, run.stderr
    assert "\tAuthentication by public key succeeded.\n" in run.stdout
    assert skipped_line(stage, how, pub) in run.stderr
    assert run.stderr.count("Skipped: ") == 1
    assert seconds < LIMIT + 4
    if how == "never answers":
        assert seconds >= LIMIT - 0.5  # it was waited for, up to the limit


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="valgrind cannot run a sanitizer build; that build checks itself")
@pytest.mark.parametrize("stage, how", [("list", "hangs up mid-answer"),
                                        ("sign", "hangs up mid-answer"),
                                        ("list", "huge length")])
def test_a_failing_agent_under_valgrind(home, sshd_factory, agent_base, stage, how):
    # A longer limit: valgrind's slowness must not be taken for the server's.
    run, _, pub = log_in_past(agent_base, home, sshd_factory, stage, how, 30, VALGRIND)
    assert run.status == LOGGED_IN, run.stderr
    assert skipped_line(stage, how, pub) in run.stderr
