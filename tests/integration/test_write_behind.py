"""Uploads whose writes run ahead of the server's answers: a failure in any
write, found by a later write call or only by the close, still ends the copy
with status 5; answers out of order still give an exact copy."""

import hashlib
import os
import re

import pytest

from conftest import command_line, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
WRITE_FAILED = re.compile(r"^libssh2_sftp_write failed with code -\d+\n", re.M)
REFUSED = "Reason: /.up.bin.kestrix-part: Failure (SFTP status 4)\n"
CLOSE_FAILED = "Unable to close file with SFTP\n" + REFUSED
REPORT = re.compile(r"^Transferred \d+\.\d{3} MB\nput took ", re.M)


def put(scripted, home, tmp_path, size, **script):
    server = scripted(Script(password=PASSWORD, **script))
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(size))
    run = run_kestrix(command_line(server.port, "tuvik", PASSWORD, source, "/up.bin", "put"),
                      home)
    return run, source, server


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("size, failing", [
    (1000000, dict(fail_write_after=1000000 - 20000)),  # every write in the last 20 kB
    (1000000, dict(fail_write_at=1000000 - 1)),         # only the last write
    (3 * 1024 * 1024 + 7, dict(fail_write_at=3 * 1024 * 1024 - 5000)),
])
def test_failure_late_in_the_file_ends_with_status_5(scripted, home, tmp_path, size, failing):
    run, _, _ = put(scripted, home, tmp_path, size, **failing)
    assert run.status == 5, run.stdout + run.stderr
    # Found by a later write call or by the close; said once, with the reason.
    found_by_write = bool(WRITE_FAILED.search(run.stdout))
    assert found_by_write != (CLOSE_FAILED in run.stderr)
    assert REFUSED in run.stderr
    assert REPORT.search(run.stdout)
    assert run.stderr.endswith("all done\n")


def test_failure_found_only_by_the_close(scripted, home, tmp_path):
    # All answers are held until the close: no write call can see the failure.
    run, _, _ = put(scripted, home, tmp_path, 200000, fail_write_at=200000 - 10000,
                    write_answers_reversed=1000)
    assert run.status == 5
    assert not WRITE_FAILED.search(run.stdout)
    assert run.stderr.endswith("libssh2_sftp_open() succeeded.\n" + CLOSE_FAILED +
                               "Partial file kept: /.up.bin.kestrix-part (run again with "
                               "-resume:1 to continue)\nall done\n")


def test_failure_early_is_found_by_a_later_write_call(scripted, home, tmp_path):
    # Larger than the window, so the writes must wait for answers on the way.
    run, _, _ = put(scripted, home, tmp_path, 6 * 1024 * 1024, fail_write_at=100,
                    write_answers_reversed=8)
    assert run.status == 5
    assert WRITE_FAILED.search(run.stdout)
    assert CLOSE_FAILED not in run.stderr
    assert REFUSED in run.stderr


@pytest.mark.parametrize("batch", [2, 7, 64])
def test_answers_out_of_order_give_an_exact_copy(scripted, home, tmp_path, batch):
    run, source, server = put(scripted, home, tmp_path, 5 * 1024 * 1024 + 4321,
                              write_answers_reversed=batch)
    assert run.status == 0, run.stdout + run.stderr
    assert sha256(source) == sha256(tmp_path / server.root / "up.bin")
    # One write call per chunk, each taking all of it.
    calls = re.findall(r"^libssh2_sftp_write (\d+) sent (\d+) bytes$", run.stdout, re.M)
    assert calls == [(str(100 * (i + 1)), "32500") for i in range((5 * 1024 * 1024) // 32500 // 100)]


def test_one_failed_answer_among_many_in_flight(scripted, home, tmp_path):
    run, _, _ = put(scripted, home, tmp_path, 5 * 1024 * 1024, fail_write_at=2 * 1024 * 1024,
                    write_answers_reversed=16)
    assert run.status == 5
    assert REFUSED in run.stderr
