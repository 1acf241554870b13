"""Several streams and connections against other servers than OpenSSH's:
Erlang/OTP's SFTP server (which empties a file opened for writing without
reading) and ProFTPD's mod_sftp (which caps its channels), both ways exact by
sha256, and an interrupted upload resumed exactly."""

import os
import re
import signal

import asyncssh
import pytest

from conftest import run_kestrix
from scripted_server import Script
from test_streams import (KEPT_LINE, MIB, PASSWORD, STREAM_LINE, Server, digest, interrupt_when,
                          partial_of, scripted_server)


@pytest.fixture(scope="module")
def data():
    return os.urandom(24 * MIB + 1)


def erlang_server(erlang_sftpd):
    port, folder = erlang_sftpd
    return Server(port, "tuvik", "pw", folder, str(folder))


def copy_both_ways(server, home, tmp_path, data, *options):
    """Uploads `data` to a new remote file and downloads it again, each with
    the options; returns both runs."""
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    remote = server.folder / "remote.bin"
    remote.unlink(missing_ok=True)
    put = server.run(home, local, "remote.bin", "put", *options)
    assert put.status == 0, put.stderr
    assert digest(remote.read_bytes()) == digest(data), f"put {options}"
    back = tmp_path / "back.bin"
    back.unlink(missing_ok=True)
    get = server.run(home, back, "remote.bin", "get", *options)
    assert get.status == 0, get.stderr
    assert digest(back.read_bytes()) == digest(data), f"get {options}"
    return put, get


# ---------------------------------------------------------------- Erlang/OTP

@pytest.mark.parametrize("options", [["-streams:2"], ["-streams:4"], ["-streams:8"],
                                     ["-connections:2"], ["-streams:4", "-preserve:1"]],
                         ids=lambda options: " ".join(options))
def test_erlang_copies_exactly_over_streams(erlang_sftpd, home, tmp_path, data, options):
    copy_both_ways(erlang_server(erlang_sftpd), home, tmp_path, data, *options, "-v:1")


def test_erlang_resumes_a_cut_upload_over_four_streams_exactly(erlang_sftpd, home, tmp_path,
                                                               data):
    # Its server answers a SETSTAT of the size with OK and keeps the file as
    # it was: the partial file cannot be cut back to its unbroken prefix, so
    # the resume starts afresh rather than take a gap for copied bytes.
    server = erlang_server(erlang_sftpd)
    (tmp_path / "local.bin").write_bytes(data)
    target = server.folder / "remote.bin"
    partial = partial_of(target)
    run = interrupt_when(server, home, "put", partial, 8 * MIB)
    assert run.status == -signal.SIGINT, run.stderr
    assert (f"Partial file kept: {partial} (its pieces could not be put in order: -resume:1 "
            "will copy it afresh)\n") in run.stderr
    assert not KEPT_LINE.search(run.stderr)

    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", "put", "-resume:1",
                         "-streams:4")
    assert resumed.status == 0, resumed.stderr
    assert "Resumed at" not in resumed.stdout
    assert digest(target.read_bytes()) == digest(data)
    assert not partial.exists()


# ---------------------------------------------------------------- a server that empties

class EmptyOnReopen:
    """Empties the partial file each time it is opened once more (after the
    copy's own open), for reading and writing alike: worse than Erlang's,
    which spares READ|WRITE."""

    def __init__(self):
        self.opens = 0

    def __call__(self, server, path, pflags, attrs):
        if path.endswith(b".kestrix-part"):
            self.opens += 1
            if self.opens > 1:
                os.truncate(server.map_path(path), 0)


CUT_SHORT = re.compile(r"^Copying over 1 stream: the server cut the file short when it was "
                       r"opened again \((\d+) bytes written, 0 left; copying on from there\)$",
                       re.M)


def test_a_server_that_empties_a_file_opened_again_gets_one_stream_and_an_exact_copy(
        scripted, home, tmp_path, data):
    # Answers come late, so that the first stream has confirmed bytes by the
    # time a further handle is opened.
    script = Script(password=PASSWORD, on_sftp_open=EmptyOnReopen(), answer_delay=0.02)
    server = scripted_server(scripted, script)
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    run = server.run(home, local, "remote.bin", "put", "-streams:8")
    assert run.status == 0, run.stderr
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)
    assert len(CUT_SHORT.findall(run.stderr)) == 1, run.stderr
    assert int(CUT_SHORT.search(run.stderr).group(1)) > 0


def test_a_resume_on_a_server_that_empties_a_file_opened_again_copies_from_the_start(
        scripted, home, tmp_path, data):
    script = Script(password=PASSWORD)
    server = scripted_server(scripted, script)
    (tmp_path / "local.bin").write_bytes(data)
    partial = partial_of(server.folder / "remote.bin")
    cut = interrupt_when(server, home, "put", partial, 8 * MIB)
    assert KEPT_LINE.search(cut.stderr), cut.stderr
    script.on_sftp_open = EmptyOnReopen()
    run = server.run(home, tmp_path / "local.bin", "remote.bin", "put", "-resume:1",
                     "-streams:4")
    assert run.status == 0, run.stderr
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)
    assert len(CUT_SHORT.findall(run.stderr)) == 1, run.stderr
    assert "Resumed at" not in run.stdout


# ---------------------------------------------------------------- ProFTPD

def proftpd_server(proftpd, extra=""):
    port, folder = proftpd.start(extra)
    return Server(port, "tuvik", "pw", folder, str(folder))


@pytest.mark.parametrize("options", [["-streams:2"], ["-streams:4"], ["-streams:8"],
                                     ["-connections:2"]],
                         ids=lambda options: " ".join(options))
def test_proftpd_copies_exactly_over_streams(proftpd, home, tmp_path, data, options):
    copy_both_ways(proftpd_server(proftpd), home, tmp_path, data, *options, "-v:1")


def test_proftpd_gets_the_ten_channels_it_allows_a_connection(proftpd, home, tmp_path):
    # The 11th channel asked of stock ProFTPD closes the connection.
    server = proftpd_server(proftpd)
    data = os.urandom(40 * MIB + 3)
    put, _ = copy_both_ways(server, home, tmp_path, data, "-streams:16", "-timeout:5", "-v:1")
    assert put.stderr.count("Copying over") == 1, put.stderr
    assert ("Copying over 10 streams: ProFTPD's mod_sftp allows 10 channels per connection\n"
            in put.stderr)
    assert len(STREAM_LINE.findall(put.stderr)) <= 10


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("action", ["put", "get"])
def test_proftpd_that_closes_the_connection_past_its_channels_copies_over_a_new_one(
        proftpd, home, tmp_path, data, action, channels):
    # Every channel is opened before any data goes, so the connection it
    # closes loses nothing; the copy is made again over the channels it took.
    server = proftpd_server(proftpd, f"SFTPMaxChannels {channels}")
    local, remote = tmp_path / "local.bin", server.folder / "remote.bin"
    (local if action == "put" else remote).write_bytes(data)
    if action == "get":
        os.chown(remote, proftpd.uid, proftpd.gid)
    run = run_kestrix(server.args(local, "remote.bin", action, "-streams:4", "-timeout:5"),
                      home, timeout=60)
    assert run.status == 0, run.stderr
    assert digest((remote if action == "put" else local).read_bytes()) == digest(data)
    plural = "" if channels == 1 else "s"
    assert re.findall(r"^Copying over .*$", run.stderr, re.M) == [
        f"Copying over {channels} stream{plural}: the server refused another channel "
        "(Unable to startup channel)"]
    assert (f"Connecting again: the server closed the connection when asked for another "
            f"channel; copying over {channels} stream{plural}\n") in run.stderr
    assert sorted(p.name for p in server.folder.iterdir()) == ["remote.bin"]
    assert not partial_of(local).exists()


def test_a_login_that_asked_is_not_made_again_and_the_run_names_the_streams_that_worked(
        scripted, home, tmp_path, data):
    script = Script(kbdint_rounds=[("", "", [("Password: ", False)])],
                    kbdint_answers=[[PASSWORD]], server_version="mod_sftp",
                    channels_then_close=2)
    server = scripted_server(scripted, script)
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    run = run_kestrix(server.args(local, "remote.bin", "put", "-streams:4"), home,
                      stdin=PASSWORD.encode() + b"\n")
    assert run.status == 5, run.stderr
    assert ("Not copied: the server closed the connection when asked for another channel "
            "(-streams:2 worked; not connecting again: the login asked at the console "
            "(keyboard-interactive), which is not asked again)\n") in run.stderr
    assert not (server.folder / "remote.bin").exists()
    again = run_kestrix(server.args(local, "remote.bin", "put", "-streams:2"), home,
                        stdin=PASSWORD.encode() + b"\n")
    assert again.status == 0, again.stderr
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)
