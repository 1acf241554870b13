"""A copy over several streams that stops (a signal, a refused write, a
server that hangs up) ends within two seconds whatever the server does, and
leaves a partial file that -resume:1 continues or copies afresh, exactly."""

# Timing-sensitive: each stop must end the run within 2 seconds.

import hashlib
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
MIB = 1024 * 1024
BOUND = 2.0  # seconds from the stop to the end of the run
AFRESH = "(its pieces could not be put in order: -resume:1 will copy it afresh)\n"
RESUMABLE = "(run again with -resume:1 to continue)\n"
UNRECORDED = "(-resume:1 cannot continue it: no identity of its source was recorded)\n"


class Watched:
    """kestrix running, with each line of standard error and when it came."""

    def __init__(self, args, home):
        self.proc = subprocess.Popen([KESTRIX, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=kestrix_env(home), cwd=home)
        self.lines = []
        self.out = b""
        self._readers = [threading.Thread(target=self._read_err),
                         threading.Thread(target=self._read_out)]
        for reader in self._readers:
            reader.start()

    def _read_err(self):
        for line in self.proc.stderr:
            self.lines.append((time.monotonic(), line.decode(errors="replace")))

    def _read_out(self):
        self.out = self.proc.stdout.read()

    def when(self, start):
        """When a line of standard error starting so came, within 60 s."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for at, line in list(self.lines):
                if line.startswith(start):
                    return at
            time.sleep(0.01)
        pytest.fail(f"no line {start!r}: {self.stderr}")

    def end(self):
        """The status and when the run ended."""
        status = self.proc.wait(timeout=180)
        ended = time.monotonic()
        for reader in self._readers:
            reader.join()
        return status, ended

    @property
    def stderr(self):
        return "".join(line for _, line in self.lines)


def upload(server, home, tmp_path, *extra):
    local = tmp_path / "local.bin"
    return Watched(command_line(server.port, "tuvik", PASSWORD, local, "/remote.bin", "put",
                                *extra), home)


def wait_until(condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def check_left_and_resume(server, home, tmp_path, data, stderr):
    """The partial file holds an unbroken prefix with its record, or its
    record is emptied (or was never written); either way a resume makes the
    file exact."""
    root = Path(server.root)
    partial, record = root / ".remote.bin.kestrix-part", root / ".remote.bin.kestrix-part.source"
    assert (root / "remote.bin").read_bytes() == b"old"
    resumable = RESUMABLE in stderr
    if resumable:
        left = partial.read_bytes()
        assert left == data[:len(left)]
    elif AFRESH in stderr:
        assert record.read_bytes() == b""
    resumed = run_kestrix(command_line(server.port, "tuvik", PASSWORD, tmp_path / "local.bin",
                                       "/remote.bin", "put", "-resume:1", "-streams:4"), home)
    assert resumed.status == 0, resumed.stderr
    assert ("Resumed at" in resumed.stdout) == resumable, resumed.stdout
    assert hashlib.sha256((root / "remote.bin").read_bytes()).digest() == \
        hashlib.sha256(data).digest()


def prepared(scripted, tmp_path, script, size):
    server = scripted(script)
    data = os.urandom(size)
    (tmp_path / "local.bin").write_bytes(data)
    (Path(server.root) / "remote.bin").write_bytes(b"old")
    return server, data


@pytest.mark.parametrize("numbers", [
    [signal.SIGINT], [signal.SIGINT, signal.SIGINT], [signal.SIGTERM], [signal.SIGHUP],
], ids=["INT", "INT-twice", "TERM", "HUP"])
@pytest.mark.parametrize("connections", [1, 2])
def test_a_signal_ends_the_copy_promptly_on_a_server_that_stopped_answering(
        scripted, home, tmp_path, numbers, connections):
    # The server takes 200 writes, then neither reads nor answers; the limit
    # is far longer than the stop may take.
    script = Script(password=PASSWORD, silent_after_writes=200)
    server, data = prepared(scripted, tmp_path, script, 48 * MIB)
    run = upload(server, home, tmp_path, "-streams:4", f"-connections:{connections}",
                 "-timeout:40")
    wait_until(lambda: len(server.record.write_lengths) > 200, "the server never stalled")
    stopped = time.monotonic()
    for number in numbers:
        run.proc.send_signal(number)
    status, ended = run.end()
    assert status == -numbers[0], run.stderr
    assert ended - stopped < BOUND, f"{ended - stopped:.2f} s"
    assert run.stderr.endswith(AFRESH), run.stderr
    server.script.silent_after_writes = None
    check_left_and_resume(server, home, tmp_path, data, run.stderr)


def test_the_answer_limit_is_waited_out_once(scripted, home, tmp_path):
    # The limit fails the copy; no close, cut back or shutdown waits again.
    limit = 3
    script = Script(password=PASSWORD, silent_after_writes=200)
    server, data = prepared(scripted, tmp_path, script, 48 * MIB)
    run = upload(server, home, tmp_path, "-streams:4", "-connections:2", f"-timeout:{limit}")
    wait_until(lambda: len(server.record.write_lengths) > 200, "the server never stalled")
    stalled = time.monotonic()
    status, ended = run.end()
    assert status == 5, run.stderr
    assert f"Reason: no answer from the server for {limit} seconds\n" in run.stderr
    assert ended - stalled < limit + BOUND, f"{ended - stalled:.2f} s"
    assert run.stderr.endswith(AFRESH + "all done\n"), run.stderr
    server.script.silent_after_writes = None
    check_left_and_resume(server, home, tmp_path, data, run.stderr)


def test_a_signal_ends_a_download_promptly_on_a_server_that_stopped_answering(
        scripted, home, tmp_path):
    # The local partial file is cut back whatever the server does.
    script = Script(password=PASSWORD, silent_after_reads=200)
    server = scripted(script)
    data = os.urandom(48 * MIB)
    (Path(server.root) / "remote.bin").write_bytes(data)
    local = tmp_path / "local.bin"
    run = Watched(command_line(server.port, "tuvik", PASSWORD, local, "/remote.bin", "get",
                               "-streams:4", "-timeout:40"), home)
    wait_until(lambda: len(server.record.read_lengths) > 200, "the server never stalled")
    stopped = time.monotonic()
    run.proc.send_signal(signal.SIGINT)
    status, ended = run.end()
    assert status == -signal.SIGINT, run.stderr
    assert ended - stopped < BOUND, f"{ended - stopped:.2f} s"
    assert run.stderr.endswith(RESUMABLE), run.stderr
    left = (tmp_path / ".local.bin.kestrix-part").read_bytes()
    assert left == data[:len(left)]
    server.script.silent_after_reads = None
    resumed = run_kestrix(command_line(server.port, "tuvik", PASSWORD, local, "/remote.bin",
                                       "get", "-resume:1", "-streams:4"), home)
    assert resumed.status == 0, resumed.stderr
    assert hashlib.sha256(local.read_bytes()).digest() == hashlib.sha256(data).digest()


@pytest.mark.parametrize("refused, streams, left", [
    # Every channel still answers, the refusing one too: the file is cut back.
    ({"fail_write_at": 9 * MIB + 5}, 2, RESUMABLE),
    ({"fail_write_at": 9 * MIB + 5}, 4, RESUMABLE),
    # Every close is refused, the record's at the start too.
    ({"fail_close": True}, 4, UNRECORDED),
], ids=["write-2", "write-4", "close-4"])
def test_a_refusal_ends_the_copy_promptly(scripted, home, tmp_path, refused, streams, left):
    # The answer limit is the default 120 s: nothing may wait for it.
    script = Script(password=PASSWORD, **refused)
    server, data = prepared(scripted, tmp_path, script, 24 * MIB)
    run = upload(server, home, tmp_path, f"-streams:{streams}")
    refused_at = run.when("Reason: /.remote.bin.kestrix-part: Failure (SFTP status 4)")
    status, ended = run.end()
    assert status == 5, run.stderr
    assert ended - refused_at < BOUND, f"{ended - refused_at:.2f} s"
    assert run.stderr.endswith(left + "all done\n"), run.stderr
    server.script.fail_write_at, server.script.fail_close = None, False
    check_left_and_resume(server, home, tmp_path, data, run.stderr)


@pytest.mark.parametrize("hang_up", [
    # As ProFTPD past its channel limit.
    {"hang_up_at_channel": 2}, {"hang_up_at_channel": 3},
    # After it stopped reading: the client's socket is full mid-packet.
    {"hang_up_at_write": 9 * MIB + 5},
], ids=["at-channel-2", "at-channel-3", "mid-write"])
def test_a_server_that_hangs_up_ends_the_copy_at_once(scripted, home, tmp_path, hang_up):
    # Every stream's connection is gone, and no close or cut back waits for it.
    script = Script(password=PASSWORD, **hang_up)
    server, data = prepared(scripted, tmp_path, script, 48 * MIB)
    run = upload(server, home, tmp_path, "-streams:8", "-timeout:5")
    hung_up = run.when("Reason: ")
    status, ended = run.end()
    assert status == 5, run.stderr
    assert ended - hung_up < BOUND, f"{ended - hung_up:.2f} s"
    assert run.stderr.endswith(AFRESH + "all done\n"), run.stderr
    server.script.hang_up_at_channel = server.script.hang_up_at_write = None
    check_left_and_resume(server, home, tmp_path, data, run.stderr)
