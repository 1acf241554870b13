"""SFTP servers behind a real sshd that stop answering while its keepalives go
on, answer what was never asked, or end mid-copy: each copy ends on its own,
soon, with its status and a reason that says what happened."""

# Timing-sensitive: runs must end within seconds of a 3-second limit.

import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, command_line, kestrix_env

LIMIT = 3  # seconds, through the test-only limit
MiB = 1024 * 1024
NO_ANSWER = f"Reason: no answer from the server for {LIMIT} seconds\n"
STRAY = "Reason: the server answered no outstanding SFTP request\n"
CLOSED = "Reason: the server closed the SFTP channel\n"


def responder_sshd(sshd_factory, size, mode, limit=0):
    """An sshd whose SFTP server is sftp_responder.py, sending keepalives
    every second."""
    script = sshd_factory.base / "sftp_responder.py"
    shutil.copy(Path(__file__).with_name("sftp_responder.py"), script)
    script.chmod(0o644)
    command = f"/usr/bin/python3 {script} {size} {mode} {limit}"
    return sshd_factory.start(password=True,
                              extra=f"ClientAliveInterval 1\nForceCommand {command}")


def run(sshd, home, local, action, limit=None, measure=False, timeout=LIMIT + 20):
    """A run against the responder; returns it, its length in seconds and its
    peak resident memory in KiB (when measured)."""
    env = kestrix_env(home)
    if limit:
        env["KESTRIX_TEST_TIMEOUT_SECONDS"] = str(limit)
    peak_file = home / "peak"
    prefix = ["/usr/bin/time", "-f", "%M", "-o", str(peak_file)] if measure else []
    start = time.monotonic()
    proc = subprocess.run([*prefix, KESTRIX, *command_line(sshd.port, sshd.user, sshd.password,
                                                            local, "/served", action)],
                          capture_output=True, env=env, cwd=home, timeout=timeout)
    seconds = time.monotonic() - start
    peak = int(peak_file.read_text().split()[-1]) if measure else 0
    return Run(proc.returncode, proc.stdout, proc.stderr), seconds, peak


def served(size):
    """The responder's file of SIZE bytes."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def source_file(tmp_path, size):
    path = tmp_path / "source.bin"
    path.write_bytes(os.urandom(size))
    return path


@pytest.mark.parametrize("size, mode, after, failed_at", [
    # The window of writes in flight (32 MiB) fills: a write call waits.
    (40 * MiB, "silent-writes", 0, "libssh2_sftp_write failed with code -9\n"),
    (40 * MiB, "silent-writes", MiB, "libssh2_sftp_write failed with code -9\n"),
    # Everything is sent at once: the close waits for the answers.
    (100000, "silent-writes", 0, "Unable to close file with SFTP\n"),
    # The server stops reading: the channel window closes while sending.
    (16 * MiB, "stops-reading", MiB, "libssh2_sftp_write failed with code -9\n"),
], ids=["at-once", "after-1MiB", "at-close", "stops-reading"])
def test_stuck_upload_ends_after_the_limit_despite_keepalives(sshd_factory, home, tmp_path,
                                                             size, mode, after, failed_at):
    sshd = responder_sshd(sshd_factory, 0, mode, after)
    result, seconds, _ = run(sshd, home, source_file(tmp_path, size), "put", limit=LIMIT)
    assert result.status == 5, result.stdout + result.stderr
    assert failed_at in result.stdout + result.stderr
    assert NO_ANSWER in result.stderr
    assert result.stderr.endswith("all done\n")
    assert seconds < LIMIT + 5


def test_a_download_does_not_wait_for_the_close_an_upload_does(sshd_factory, home, tmp_path):
    # A download's data all came before its close: the close's answer
    # changes nothing and is not waited for. An upload's close answers
    # whether the server stored the file, so its silence fails the copy.
    limit = 15
    sshd = responder_sshd(sshd_factory, 3 * MiB, "silent-close")
    result, seconds, _ = run(sshd, home, tmp_path / "got.bin", "get", limit=limit)
    assert result.status == 0, result.stdout + result.stderr
    assert "no answer" not in result.stderr
    assert seconds < limit
    assert (tmp_path / "got.bin").read_bytes() == served(3 * MiB)
    result, seconds, _ = run(sshd, home, source_file(tmp_path, MiB), "put", limit=LIMIT)
    assert result.status == 5, result.stdout + result.stderr
    assert "Unable to close file with SFTP\n" in result.stderr
    assert NO_ANSWER in result.stderr


@pytest.mark.parametrize("mode, reason", [
    ("silent-close", NO_ANSWER),
    ("refuses-close", "Reason: /served: Failure (SFTP status 4)\n"),
])
@pytest.mark.parametrize("size", [0, 100000])
def test_an_upload_whose_close_fails_fails(sshd_factory, home, tmp_path, mode, reason, size):
    # Even with no write outstanding (an empty file), only the close's answer
    # says whether the server stored the file.
    sshd = responder_sshd(sshd_factory, 0, mode)
    result, _, _ = run(sshd, home, source_file(tmp_path, size), "put", limit=LIMIT)
    assert result.status == 5, result.stdout + result.stderr
    assert "Unable to close file with SFTP\n" + reason in result.stderr


@pytest.mark.parametrize("mode, cap, size", [
    # Reads are asked 30000 bytes at a time; this server answers 20000.
    ("short-reads", 20000, 3 * MiB + 5),
    # The end falls in the first gap: the next read finds the end of the
    # file, which is not where the data ended.
    ("short-reads", 20000, 25000),
    # Below the 512 bytes that later reads shrink to at least.
    ("short-reads", 300, 256 * 1024 + 5),
    # A server stating its limits is asked 64 KiB; this one answers 32768.
    ("states-limits", 0, 3 * MiB + 5),
], ids=["20000", "end-in-gap", "300", "limits-stated"])
def test_reads_answered_short_are_asked_again(sshd_factory, home, tmp_path, mode, cap, size):
    # SFTP lets a server answer a read with less than was asked: the rest is
    # asked for again, and the copy is exact.
    sshd = responder_sshd(sshd_factory, size, mode, cap)
    result, _, _ = run(sshd, home, tmp_path / "got.bin", "get")
    assert result.status == 0, result.stdout + result.stderr
    assert (tmp_path / "got.bin").read_bytes() == served(size)


def test_slow_answers_are_not_silence(sshd_factory, home, tmp_path):
    # Twenty writes in flight, answered a quarter second apart: the close
    # waits for them (5 s) far longer than the limit of two seconds, yet each
    # answer comes within it. The limit also bounds the handshake, which a
    # sanitizer build on a busy machine has been seen to take over a second.
    sshd = responder_sshd(sshd_factory, 0, "slow-answers")
    result, seconds, _ = run(sshd, home, source_file(tmp_path, 20 * 32500), "put", limit=2)
    assert result.status == 0, result.stdout + result.stderr
    assert seconds > 4


def test_the_responder_serves_a_plain_copy(sshd_factory, home, tmp_path):
    sshd = responder_sshd(sshd_factory, 3 * MiB + 5, "answers")
    result, _, _ = run(sshd, home, tmp_path / "got.bin", "get")
    assert result.status == 0, result.stderr
    assert (tmp_path / "got.bin").read_bytes() == served(3 * MiB + 5)
    result, _, _ = run(sshd, home, source_file(tmp_path, 3 * MiB), "put")
    assert result.status == 0, result.stderr


# A copy with an answer to every request needs about 10 MB (more on the
# sanitizer build); kept answers would add the whole file.
PEAK_KIB = (48 if os.environ.get("KESTRIX_SANITIZED") == "1" else 24) * 1024


@pytest.mark.parametrize("mode, action", [
    ("doubled-reads", "get"),
    # The second answer comes while the first is still queued, before the
    # answer that the copy waits for.
    ("doubled-early", "get"),
    ("stray-data", "get"),
    ("doubled-writes", "put"),
])
def test_answers_to_no_request_end_the_copy(sshd_factory, home, tmp_path, mode, action):
    size = 64 * MiB
    sshd = responder_sshd(sshd_factory, size, mode)
    local = source_file(tmp_path, size) if action == "put" else tmp_path / "got.bin"
    result, _, peak = run(sshd, home, local, action, measure=True, timeout=120)
    assert result.status == 5, result.stdout + result.stderr
    assert STRAY in result.stderr
    assert result.stderr.endswith("all done\n")
    assert peak < PEAK_KIB


@pytest.mark.parametrize("action, after, status, failed_at", [
    ("get", 2 * MiB, 5, "libssh2_sftp_read with code -26\n"),
    ("put", 2 * MiB, 5, "libssh2_sftp_write failed with code -26\n"),
    ("get", None, 4, "Unable to open file with SFTP\n"),
    ("put", None, 4, "Unable to open file with SFTP\n"),
], ids=["get", "put", "get-at-open", "put-at-open"])
def test_sftp_server_killed_ends_the_run_at_once(sshd_factory, home, tmp_path, action, after,
                                                 status, failed_at):
    # The default limit of 120 seconds: the run must not wait for it.
    mode = "exits" if after is not None else "exits-at-open"
    sshd = responder_sshd(sshd_factory, 16 * MiB, mode, after or 0)
    local = source_file(tmp_path, 16 * MiB) if action == "put" else tmp_path / "got.bin"
    result, seconds, _ = run(sshd, home, local, action)
    assert result.status == status, result.stdout + result.stderr
    assert failed_at in result.stdout + result.stderr
    assert CLOSED in result.stderr
    assert result.stderr.endswith("all done\n")
    assert seconds < 5
