"""One file over several SFTP channels of one login (-streams:N): exact
copies both ways, what a server refuses, and interrupted copies that resume."""

import hashlib
import os
import re
import signal
import subprocess
import threading
from pathlib import Path

import asyncssh
import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix, run_on_terminal
from scripted_server import Script
from test_partial_files import signal_once, signal_once_grown

PASSWORD = "pw"
OLD = b"the old version, kept"
MIB = 1024 * 1024
KEPT_LINE = re.compile(r"^Partial file kept: (.+) \(run again with -resume:1 to continue\)$", re.M)
STREAM_LINE = re.compile(r"^Stream (\d+): +(\d+) bytes in (\d+) pieces$", re.M)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def partial_of(path: Path) -> Path:
    return path.with_name(f".{path.name}.kestrix-part")


class Server:
    """A server under test: its folder here, and its name for that folder."""

    def __init__(self, port, user, password, folder, prefix):
        self.port, self.user, self.password = port, user, password
        self.folder, self.prefix = Path(folder), prefix

    def place(self, name, data):
        path = self.folder / name
        path.write_bytes(data)
        if os.geteuid() == 0:
            owner = self.folder.stat()
            os.chown(path, owner.st_uid, owner.st_gid)
        return path

    def args(self, local, name, action, *extra):
        return command_line(self.port, self.user, self.password, local,
                            f"{self.prefix}/{name}", action, *extra)

    def run(self, home, local, name, action, *extra):
        return run_kestrix(self.args(local, name, action, *extra), home)


def sshd_server(sshd_factory, extra=""):
    sshd = sshd_factory.start(password=True, extra=extra)
    return Server(sshd.port, sshd.user, sshd.password, sshd.account_home,
                  str(sshd.account_home))


def scripted_server(scripted, script):
    server = scripted(script)
    return Server(server.port, "tuvik", PASSWORD, server.root, "")


def source_and_target(server, tmp_path, action, data):
    """(source, target) for a copy in that direction; the target holds OLD."""
    local, remote = tmp_path / "local.bin", server.folder / "remote.bin"
    if action == "get":
        server.place("remote.bin", data)
        local.write_bytes(OLD)
        return remote, local
    local.write_bytes(data)
    server.place("remote.bin", OLD)
    return local, remote


def stream_bytes(run):
    return {int(n): int(b) for n, b, _ in STREAM_LINE.findall(run.stderr)}


@pytest.fixture(scope="module")
def sizes_data():
    # 0, 1 byte, one chunk of each direction, pieces that do not fill the
    # last one, and 64 MiB.
    sizes = [0, 1, 32500, 65536, 9 * MIB + 12345, 64 * MIB]
    return {size: os.urandom(size) for size in sizes}


# ---------------------------------------------------------------- command line

@pytest.mark.parametrize("value", ["0", "17", "-1", "two", "", "4x", "Auto", "auto1"])
def test_a_bad_streams_value_ends_with_1_before_connecting(home, value):
    # Nothing listens on port 1: a connection attempt would say so on stderr.
    run = run_kestrix(command_line(1, "u", "p", "l", "/r", "get", f"-streams:{value}"), home)
    assert run.status == 1
    assert run.stdout.startswith("Invalid value for -streams: it must be a number from 1 to 16, "
                                 "or auto\nUsage: kestrix ")
    assert run.stderr == ""


# ---------------------------------------------------------------- exact copies

@pytest.mark.parametrize("action", ["get", "put"])
def test_every_count_of_streams_copies_every_size_exactly(sshd_factory, home, tmp_path,
                                                          sizes_data, action):
    server = sshd_server(sshd_factory)
    for size, data in sizes_data.items():
        source, target = source_and_target(server, tmp_path, action, data)
        for streams in (1, 2, 4, 8):
            run = server.run(home, tmp_path / "local.bin", "remote.bin", action,
                             f"-streams:{streams}", "-v:1")
            case = f"{action} {size} bytes over {streams} streams"
            assert run.status == 0, case + run.stderr
            assert digest(target.read_bytes()) == digest(data), case
            assert not partial_of(target).exists(), case
            assert f"Transferred {size / MIB:.3f} MB" in run.stdout, case
            used = stream_bytes(run)
            if streams == 1:
                assert used == {}, case  # one stream: today's output
            else:
                # Channels open while the copy runs: on loopback the last
                # may come too late for a piece (see the paced test below).
                assert sum(used.values()) == size, case
                assert 1 <= len(used) <= streams, case
            target.write_bytes(OLD)


@pytest.mark.parametrize("action", ["get", "put"])
def test_every_stream_carries_part_of_a_copy_that_lasts(scripted, home, tmp_path, action):
    # Paced: one channel alone would take a second, so each further one
    # opens while most of the file is still to come (a download's four
    # ranges, an upload's pieces).
    server = scripted_server(scripted, Script(password=PASSWORD, answer_rate=16 * MIB))
    data = os.urandom(16 * MIB)
    source, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:4", "-v:1")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    used = stream_bytes(run)
    assert len(used) == 4 and all(used.values()), run.stderr
    assert sum(used.values()) == len(data)


@pytest.mark.parametrize("action", ["get", "put"])
def test_auto_keeps_one_stream_where_the_window_does_not_limit(sshd_factory, home, tmp_path,
                                                               action):
    # On loopback the server's window drains within a fraction of a round
    # trip: an upload stays on its first stream, a download never splits.
    server = sshd_server(sshd_factory)
    data = os.urandom(48 * MIB + 5)
    source, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:auto", "-v:1")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    assert stream_bytes(run) == ({1: len(data)} if action == "put" else {}), run.stderr
    assert "Copying over" not in run.stderr


@pytest.mark.parametrize("action", ["get", "put"])
def test_one_stream_prints_what_a_run_without_the_option_prints(sshd_factory, home, tmp_path,
                                                               action):
    server = sshd_server(sshd_factory)
    source_and_target(server, tmp_path, action, os.urandom(12 * MIB))  # three pieces
    timing = re.compile(r"\d+\.\d+ seconds = \S+ MB/sec")
    server.run(home, tmp_path / "local.bin", "remote.bin", action)  # learns the host key
    plain = server.run(home, tmp_path / "local.bin", "remote.bin", action)
    one = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:1")
    assert plain.status == one.status == 0, one.stderr
    assert timing.sub("", one.stdout) == timing.sub("", plain.stdout)
    assert one.stderr == plain.stderr
    # Quiet, several streams print what one does: the report alone.
    quiet = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-q:1")
    four = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-q:1", "-streams:4")
    assert quiet.status == four.status == 0, four.stderr
    assert timing.sub("", four.stdout) == timing.sub("", quiet.stdout)
    assert four.stderr == quiet.stderr == ""


METER = r"\r(\d+\.\d\d) of 24\.00 MB  \d+%  \d+\.\d\d MB/s  [-\d:]+ left"


@pytest.mark.parametrize("action", ["get", "put"])
def test_one_meter_counts_the_whole_file_over_every_stream(sshd_factory, home, tmp_path,
                                                           action):
    server = sshd_server(sshd_factory)
    data = os.urandom(24 * MIB)
    source, target = source_and_target(server, tmp_path, action, data)
    status, screen, out = run_on_terminal(
        server.args(tmp_path / "local.bin", "remote.bin", action, "-streams:4", "-b:8000"),
        home, stdout_on_terminal=False)
    assert status == 0, screen
    assert digest(target.read_bytes()) == digest(data)
    figures = [float(f) for f in re.findall(METER, screen)]
    assert figures and figures == sorted(figures), screen[:400]
    assert len(re.findall(r"\r +\r", screen)) == 1  # blanked once, at the end
    assert re.search(rf"^Transferred 24\.000 MB\n{action} took ", out, re.M), out


# ---------------------------------------------------------------- targets read in order

def not_regular_line(name):
    return f"Copying over 1 stream: {name} is not a regular file\n"


@pytest.mark.parametrize("kind", ["fifo", "pipe", "device"])
def test_a_download_into_what_is_not_a_regular_file_takes_one_stream(sshd_factory, home,
                                                                     tmp_path, kind):
    # Several streams would write their pieces at their places.
    server = sshd_server(sshd_factory)
    data = os.urandom(9 * MIB + 7)
    server.place("remote.bin", data)
    got = {}
    if kind == "fifo":
        target = tmp_path / "fifo"
        os.mkfifo(target)
        reader = threading.Thread(target=lambda: got.setdefault("data", target.read_bytes()))
        reader.start()
        run = server.run(home, target, "remote.bin", "get", "-streams:4")
        reader.join(timeout=60)
        delivered = got["data"]
    else:
        target = "/dev/stdout" if kind == "pipe" else "/dev/null"
        run = server.run(home, target, "remote.bin", "get", "-streams:4", "-q:1")
        # The report follows the file on standard output.
        delivered = run.out[:len(data)] if kind == "pipe" else data
    assert run.status == 0, run.stderr
    assert digest(delivered) == digest(data)
    assert not_regular_line(target) in run.stderr


def test_a_download_onto_a_terminal_takes_one_stream(sshd_factory, home):
    server = sshd_server(sshd_factory)
    text = b"".join(b"line %d of the file\n" % n for n in range(400))
    server.place("remote.txt", text)
    status, screen, _ = run_on_terminal(server.args("/dev/stdout", "remote.txt", "get",
                                                    "-streams:4", "-connections:2"), home)
    assert status == 0, screen
    assert not_regular_line("/dev/stdout").replace("\n", "\r\n") in screen
    assert "line 399 of the file" in screen


# ---------------------------------------------------------------- what a server allows

@pytest.mark.parametrize("action", ["get", "put"])
def test_a_server_that_grants_one_session_gets_one_stream(sshd_factory, home, tmp_path, action):
    server = sshd_server(sshd_factory, extra="MaxSessions 1")
    data = os.urandom(20 * MIB + 7)
    source, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:4", "-v:1")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    assert re.search(r"^Copying over 1 stream: the server refused another channel \(.+\)$",
                     run.stderr, re.M), run.stderr
    assert stream_bytes(run) == {1: len(data)}


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_server_that_will_not_open_the_file_again_gets_one_stream(scripted, home, tmp_path,
                                                                   action):
    opened = []

    def refuse_again(server, path, pflags, attrs):
        if path.endswith((b"remote.bin", b"kestrix-part")):
            if any(p == path for p in opened):
                raise asyncssh.SFTPPermissionDenied("opened once already")
            opened.append(path)

    server = scripted_server(scripted, Script(password=PASSWORD, on_sftp_open=refuse_again))
    data = os.urandom(12 * MIB + 3)
    source, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:4")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    assert ("Copying over 1 stream: the server refused to open the file again "
            "(Permission denied)\n") in run.stderr


def test_an_upload_written_in_place_over_streams_is_exact(scripted, home, tmp_path):
    # Without posix-rename an existing target is written in place: each
    # stream opens the target itself, which only the first truncates.
    server = scripted_server(scripted, Script(password=PASSWORD, posix_rename=False))
    data = os.urandom(10 * MIB + 5)
    source, target = source_and_target(server, tmp_path, "put", data)
    target.write_bytes(os.urandom(16 * MIB))  # longer than the new file
    run = server.run(home, tmp_path / "local.bin", "remote.bin", "put", "-streams:4")
    assert run.status == 0, run.stderr
    assert "writing /remote.bin in place" in run.stderr
    assert digest(target.read_bytes()) == digest(data)


def test_an_upload_whose_record_cannot_be_set_aside_gets_one_stream(scripted, home, tmp_path):
    # The record is emptied by SETSTAT of its size.
    server = scripted_server(scripted, Script(password=PASSWORD, refuse_setstat=True))
    data = os.urandom(12 * MIB + 3)
    source, target = source_and_target(server, tmp_path, "put", data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", "put", "-streams:4")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    assert ("Copying over 1 stream: the server would not let the partial file's record be set "
            "aside (Permission denied)\n") in run.stderr


# ---------------------------------------------------------------- interrupted copies

def interrupt_when(server, home, action, watched: Path, size, number=signal.SIGINT):
    """Starts a slow copy over 4 streams and sends the signal once `watched`
    holds `size` bytes."""
    return signal_once_grown(server.args(home.parent / "local.bin", "remote.bin", action,
                                         "-b:2000", "-streams:4"), home, watched, size, number)


@pytest.mark.parametrize("action", ["get", "put"])
def test_sigint_leaves_an_unbroken_prefix_that_resumes_exactly(sshd_factory, home, tmp_path,
                                                               action):
    server = sshd_server(sshd_factory)
    data = os.urandom(40 * MIB + 99)
    source, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    run = interrupt_when(server, home, action, partial, 10 * MIB)
    assert run.status == -signal.SIGINT, run.stderr
    assert target.read_bytes() == OLD
    left = partial.read_bytes()
    assert 0 < len(left) < len(data)
    assert left == data[:len(left)]  # no gap, nothing past the complete prefix
    assert KEPT_LINE.search(run.stderr), run.stderr

    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1",
                         "-streams:4")
    assert resumed.status == 0, resumed.stderr
    assert int(re.search(r"^Resumed at (\d+) bytes$", resumed.stdout, re.M).group(1)) > 0
    assert digest(target.read_bytes()) == digest(data)
    assert not partial.exists()


# The first piece goes to the copy's own channel, the fourth to a further one.
@pytest.mark.parametrize("at", [2 * MIB + 5, 13 * MIB + 5], ids=["first", "fourth"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_stream_whose_channel_the_server_closes_fails_the_copy_and_keeps_a_prefix(
        scripted, home, tmp_path, action, at):
    script = Script(password=PASSWORD, close_channel_at=at)
    server = scripted_server(scripted, script)
    data = os.urandom(24 * MIB + 1)
    source, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-streams:4")
    assert run.status == 5, run.stderr
    assert target.read_bytes() == OLD
    left = partial.read_bytes()
    assert len(left) <= at
    assert left == data[:len(left)]
    assert KEPT_LINE.search(run.stderr), run.stderr

    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1",
                         "-streams:4")
    assert resumed.status == 0, resumed.stderr
    assert digest(target.read_bytes()) == digest(data)


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="a sanitizer build's memory is not the program's")
@pytest.mark.parametrize("streams", [8, 16])
@pytest.mark.parametrize("action", ["get", "put"])
def test_memory_stays_within_48_mib_for_any_count_of_streams(sshd_factory, home, tmp_path,
                                                             action, streams):
    server = sshd_server(sshd_factory, extra="MaxSessions 16")  # sshd's default is 10
    data = os.urandom(96 * MIB)
    source, target = source_and_target(server, tmp_path, action, data)
    peak_file = tmp_path / "peak"
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(peak_file), KESTRIX,
                           *server.args(tmp_path / "local.bin", "remote.bin", action,
                                        f"-streams:{streams}", "-v:1")],
                          capture_output=True, env=kestrix_env(home), cwd=home, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert digest(target.read_bytes()) == digest(data)
    used = min(streams, 4) if action == "get" else streams
    # Channels open while the copy runs; on loopback the copy may end first.
    assert used // 2 < len(STREAM_LINE.findall(proc.stderr.decode())) <= used
    if used < streams:
        assert b"Copying over 4 streams: a download uses at most 4\n" in proc.stderr
    peak_kib = int(peak_file.read_text().split()[-1])
    print(f"{action} over {streams} streams: peak {peak_kib} KiB")
    assert peak_kib <= 48 * 1024, f"{peak_kib} KiB"


@pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                    reason="a sanitizer build's memory is not the program's")
def test_memory_stays_within_48_mib_when_read_answers_are_held_and_reversed(scripted, home,
                                                                            tmp_path):
    # Each batch of answers is held half a second and sent last first: the
    # library keeps what comes out of order until the read reaches it, up to
    # all its read-ahead, which grows with the copy. 256 MiB lets it grow.
    server = scripted_server(scripted, Script(password=PASSWORD, read_answers_held=0.5))
    data = os.urandom(256 * MIB)
    server.place("remote.bin", data)
    target = tmp_path / "local.bin"
    for options in (["-streams:4"], ["-streams:8"], ["-streams:16"],
                    ["-streams:4", "-connections:2"]):
        peak_file = tmp_path / "peak"
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(peak_file), KESTRIX,
                               *server.args(target, "remote.bin", "get", *options)],
                              capture_output=True, env=kestrix_env(home), cwd=home, timeout=300)
        assert proc.returncode == 0, proc.stderr
        assert digest(target.read_bytes()) == digest(data), options
        peak_kib = int(peak_file.read_text().split()[-1])
        print(f"get {options}: peak {peak_kib} KiB")
        assert peak_kib <= 48 * 1024, f"{options}: {peak_kib} KiB"
        target.unlink()


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_copy_killed_outright_is_started_afresh_by_a_resume(sshd_factory, home, tmp_path,
                                                             action):
    # Nothing could cut the partial file back: its record was emptied for the
    # copy, so the resume does not take what may hold gaps for copied bytes.
    server = sshd_server(sshd_factory)
    data = os.urandom(40 * MIB + 99)
    source, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    run = interrupt_when(server, home, action, partial, 10 * MIB, signal.SIGKILL)
    assert run.status == -signal.SIGKILL
    assert partial.exists() and target.read_bytes() == OLD

    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1",
                         "-streams:4")
    assert resumed.status == 0, resumed.stderr
    assert "Resumed at" not in resumed.stdout
    assert digest(target.read_bytes()) == digest(data)


# Two streams, each held at a point of its own by requests that go
# unanswered: the partial file then holds a gap behind bytes the overlap
# check would take, up to its end. A download's ranges are 0-24 and 24-48 MiB,
# an upload's pieces 4 MiB long.
HELD_AT = {"get": [(4 * MIB, 24 * MIB), (36 * MIB, 48 * MIB)],
           "put": [(4 * MIB, 8 * MIB), (20 * MIB, 48 * MIB)]}
HELD_END = {"get": 36 * MIB, "put": 20 * MIB}


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_copy_killed_with_a_gap_behind_its_end_is_started_afresh(scripted, home, tmp_path,
                                                                   action):
    script = Script(password=PASSWORD, unanswered_at=list(HELD_AT[action]))
    server = scripted_server(scripted, script)
    data = os.urandom(48 * MIB)
    source, target = source_and_target(server, tmp_path, action, data)
    partial, end = partial_of(target), HELD_END[action]

    def gap_behind_copied_bytes():
        if not partial.exists() or partial.stat().st_size < end:
            return False
        with partial.open("rb") as held:
            start = held.read(4 * MIB)
            held.seek(end - MIB)
            last = held.read(MIB)
        return start == data[:4 * MIB] and last == data[end - MIB:end]

    run = signal_once(server.args(tmp_path / "local.bin", "remote.bin", action, "-streams:2"),
                      home, gap_behind_copied_bytes, signal.SIGKILL)
    assert run.status == -signal.SIGKILL, run.stderr
    assert partial.read_bytes()[4 * MIB:8 * MIB] != data[4 * MIB:8 * MIB]  # the gap

    script.unanswered_at.clear()
    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1")
    assert resumed.status == 0, resumed.stderr
    assert "Resumed at" not in resumed.stdout
    assert digest(target.read_bytes()) == digest(data)


# The copy's own handle, the first stream's and a further stream's.
@pytest.mark.parametrize("handle", [1, 2, 3], ids=["copy", "first-stream", "further-stream"])
def test_an_upload_whose_close_fails_on_one_handle_alone_fails(scripted, home, tmp_path, handle):
    # Paced: one channel alone would take a second, so a further stream
    # joins the copy.
    server = scripted_server(scripted, Script(password=PASSWORD, fail_close_of_handle=handle,
                                              answer_rate=12 * MIB))
    data = os.urandom(12 * MIB)
    source, target = source_and_target(server, tmp_path, "put", data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", "put", "-streams:4", "-v:1")
    assert run.status == 5, run.stderr
    assert run.stderr.count("Unable to close file with SFTP\n") == 1, run.stderr
    assert stream_bytes(run).get(2, 0) > 0, run.stderr
    assert target.read_bytes() == OLD
