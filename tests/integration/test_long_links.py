"""Copies over a long link: a download keeps more in flight once the link
shows it holds more, but not much more than the link holds nor more than
32 MiB, and a small file asks for no more than before; an upload keeps as
much unanswered as the server's window allows. Every copy exact."""

import hashlib
import math
import os
import re
from pathlib import Path

import pytest

from conftest import command_line, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
MIB = 1024 * 1024


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def get(scripted, home, tmp_path, size, *extra, **script):
    server = scripted(Script(password=PASSWORD, **script))
    remote = Path(server.root) / "file.bin"
    remote.write_bytes(os.urandom(size))
    run = run_kestrix(command_line(server.port, "tuvik", PASSWORD, tmp_path / "back.bin",
                                   "/file.bin", "get", *extra), home)
    assert run.status == 0, run.stdout + run.stderr
    assert sha256(tmp_path / "back.bin") == sha256(remote)
    return server.record, run


def test_download_window_grows_with_a_long_link(scripted, home, tmp_path):
    # Answers 200 ms late: the read-ahead's start (2 MiB at most) would keep
    # no more than that on its way.
    record, _ = get(scripted, home, tmp_path, 24 * MIB + 999, answer_delay=0.2)
    assert record.most_bytes_delayed > 4 * MIB


def test_download_window_stays_near_what_the_link_holds(scripted, home, tmp_path):
    # Answers leave a 4 MiB/s queue and arrive 0.4 s later: the link holds
    # 1.6 MiB. More in flight only waits in the queue, so the deepest the
    # pipeline runs stays within about twice that (an estimator that kept
    # growing with the queue reached 4 times it), yet above the start's 2 MiB.
    rate, delay = 4 * MIB, 0.4
    record, run = get(scripted, home, tmp_path, 24 * MIB + 999, "-v:1",
                      answer_delay=delay, answer_rate=rate)
    deepest = re.search(r"Requests in flight: at most \d+, (\d+) bytes", run.stderr)
    assert deepest, run.stderr
    assert 2 * MIB < int(deepest.group(1)) <= 2.75 * rate * delay
    assert record.most_bytes_delayed <= 2.75 * rate * delay


def test_download_window_stops_at_32_mib(scripted, home, tmp_path):
    # A second's round trip and no rate limit: the link would hold far more
    # than the cap.
    record, run = get(scripted, home, tmp_path, 96 * MIB, "-v:1", answer_delay=1.0)
    deepest = re.search(r"Requests in flight: at most \d+, (\d+) bytes", run.stderr)
    assert deepest, run.stderr
    assert 16 * MIB < int(deepest.group(1)) <= 32 * MIB
    assert record.most_bytes_delayed <= 33 * MIB  # the answers' own headers on top


def test_small_file_over_a_long_link_asks_for_no_more(scripted, home, tmp_path):
    # The read-ahead's start: 4 times the 64 KiB buffer in requests of 30000
    # bytes, and one more after the short first answer; the estimate of the
    # link adds nothing before answers come.
    record, _ = get(scripted, home, tmp_path, 4096, answer_delay=0.2)
    assert len(record.read_lengths) <= math.ceil(4 * 65536 / 30000) + 1


@pytest.mark.parametrize("window, batch, size", [
    # Answers 160 at a time (5.2 MB): an upload that stopped at 2 MiB
    # unanswered would wait for ever.
    (64 * MIB, 160, 8 * MIB + 77),
    # dropbear's window, narrower than one write request: answers 8 at a
    # time; an upload that waited for the window to hold a whole request
    # waited for every answer, and here for ever.
    (24576, 8, 2 * MIB + 5),
])
def test_upload_as_deep_as_the_server_window(scripted, home, tmp_path, window, batch, size):
    server = scripted(Script(password=PASSWORD, window=window, write_answers_reversed=batch))
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(size))
    run = run_kestrix(command_line(server.port, "tuvik", PASSWORD, source, "/up.bin", "put",
                                   "-timeout:10"), home, timeout=60)
    assert run.status == 0, run.stdout + run.stderr
    assert sha256(source) == sha256(Path(server.root) / "up.bin")
