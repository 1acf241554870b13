"""-limit:RATE holds a copy to its rate over every stream and connection,
both ways, without looking like a silent server or delaying Ctrl-C; and
-report:json ends every run, success or not, with one line of JSON."""

import json
import os
import signal
import time
from pathlib import Path

import pytest

from conftest import command_line, run_kestrix
from scripted_server import Script
from test_partial_files import signal_once_grown

MiB = 1024 * 1024
KEYS = ["action", "status", "bytes", "seconds", "bytes_per_second", "resumed_at", "streams",
        "connections", "reason"]


def json_report(run) -> dict:
    """The last line of standard output, parsed strictly, with the keys in order."""
    line = run.stdout.splitlines()[-1]
    report = json.loads(line, parse_constant=lambda name: pytest.fail(f"{name} in {line}"))
    assert list(report) == KEYS, line
    return report


def timed_run(args, home):
    start = time.monotonic()
    run = run_kestrix(args, home)
    return run, time.monotonic() - start


@pytest.fixture(scope="module")
def sshd(sshd_factory):
    return sshd_factory.start(password=True)


def sshd_args(sshd, local, name, action, *extra):
    return command_line(sshd.port, sshd.user, sshd.password, local,
                        f"{sshd.account_home}/{name}", action, *extra)


def place_remote(sshd, name, data) -> Path:
    path = Path(sshd.account_home) / name
    path.write_bytes(data)
    if os.geteuid() == 0:
        owner = Path(sshd.account_home).stat()
        os.chown(path, owner.st_uid, owner.st_gid)
    return path


# ---------------------------------------------------------------- -limit


@pytest.mark.parametrize("action, streams, connections", [
    ("get", 1, 1), ("put", 1, 1), ("get", 4, 1), ("put", 4, 2)])
def test_a_limited_copy_keeps_to_its_rate(sshd, home, tmp_path, action, streams, connections):
    data = os.urandom(6 * MiB)
    local = tmp_path / "local.bin"
    if action == "get":
        remote = place_remote(sshd, "limited.bin", data)
    else:
        local.write_bytes(data)
        remote = Path(sshd.account_home) / "limited.bin"
    run, wall = timed_run(sshd_args(sshd, local, "limited.bin", action, "-limit:1M",
                                    f"-streams:{streams}", f"-connections:{connections}",
                                    "-report:json"), home)
    assert run.status == 0, run.stderr
    assert (local if action == "get" else remote).read_bytes() == data
    report = json_report(run)
    assert report["bytes"] == 6 * MiB
    assert (streams == 1) == (report["streams"] == 1)
    assert report["connections"] == connections
    # The budget starts empty: 6 MiB at 1 MiB/s cannot take less than about
    # 6 s, however fast the machine. The lower end is for a loaded machine;
    # an unlimited copy takes a fraction of a second.
    assert wall >= 5.8 and report["seconds"] >= 5.8, report
    assert 0.5 * MiB <= report["bytes_per_second"] <= 1.05 * MiB, report
    human = run.stdout.splitlines()[-3:-1]
    assert human[0] == "Transferred 6.000 MB"
    assert human[1].startswith(f"{action} took ")


@pytest.mark.parametrize("action, streams", [("get", 1), ("put", 4)])
def test_a_copy_held_back_is_not_taken_for_a_silent_server(sshd, home, tmp_path, action,
                                                           streams):
    # At 6 KiB/s a chunk of the usual size (32500 bytes) would wait longer
    # than the four-second answer limit; the limited copy must not fail for it.
    data = os.urandom(48 * 1024)
    local = tmp_path / "local.bin"
    if action == "get":
        place_remote(sshd, "slow.bin", data)
    else:
        local.write_bytes(data)
    run, wall = timed_run(sshd_args(sshd, local, "slow.bin", action, "-limit:6K", "-timeout:4",
                                    f"-streams:{streams}", "-q:1"), home)
    assert run.status == 0, run.stderr
    assert wall >= 7.5
    copied = local if action == "get" else Path(sshd.account_home) / "slow.bin"
    assert copied.read_bytes() == data


@pytest.mark.parametrize("streams", [1, 4])
def test_ctrl_c_ends_a_limited_copy_promptly(sshd, home, tmp_path, streams):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(6 * MiB))
    name = f"interrupted-{streams}.bin"
    partial = Path(sshd.account_home) / f".{name}.kestrix-part"
    start = time.monotonic()
    run = signal_once_grown(sshd_args(sshd, source, name, "put", "-limit:256K",
                                      f"-streams:{streams}"),
                            home, partial, 64 * 1024, signal.SIGINT)
    # The whole copy would take 24 s.
    assert time.monotonic() - start < 10
    assert run.status == -signal.SIGINT
    assert "Partial file kept: " in run.stderr


@pytest.mark.parametrize("value", ["fast", "-5M", "1Q", "0", "0K", "5.5M", " 5M", "M",
                                   "18446744073709551616", "17179869184G"])
def test_a_malformed_limit_is_refused_before_connecting(home, value):
    run = run_kestrix(command_line(1, "u", "pw", "l", "/r", "get", f"-limit:{value}"), home)
    assert run.status == 1
    assert run.stdout.startswith(f"Invalid value for -limit: '{value}' ")
    assert "Usage: kestrix" in run.stdout
    assert run.stderr == ""


# ---------------------------------------------------------------- -report:json


def test_json_reports_a_get_and_a_put(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    data = os.urandom(3 * MiB)
    (Path(server.root) / "r.bin").write_bytes(data)
    got = run_kestrix(command_line(server.port, "u", "pw", "copy.bin", "/r.bin", "get",
                                   "-report:json"), home)
    assert got.status == 0
    report = json_report(got)
    assert report["action"] == "get" and report["status"] == 0 and report["reason"] is None
    assert report["bytes"] == 3 * MiB and report["resumed_at"] == 0
    assert report["streams"] == 1 and report["connections"] == 1
    assert report["seconds"] > 0
    assert report["bytes_per_second"] == pytest.approx(3 * MiB / report["seconds"], rel=0.01)
    # The human report stays, above the JSON line.
    assert got.stdout.splitlines()[-3] == "Transferred 3.000 MB"

    put = run_kestrix(command_line(server.port, "u", "pw", home / "copy.bin", "/up.bin", "put",
                                   "-report:json", "-q:1"), home)
    assert put.status == 0
    # With -q:1 the JSON line is all of standard output.
    assert len(put.stdout.splitlines()) == 1
    report = json_report(put)
    assert report["action"] == "put" and report["bytes"] == 3 * MiB
    assert (Path(server.root) / "up.bin").read_bytes() == data


def test_json_reports_a_resumed_copy(sshd, home, tmp_path):
    data = os.urandom(6 * MiB)
    place_remote(sshd, "resumed.bin", data)
    local = tmp_path / "resumed.bin"
    partial = tmp_path / ".resumed.bin.kestrix-part"
    cut = signal_once_grown(sshd_args(sshd, local, "resumed.bin", "get", "-limit:2M"), home,
                            partial, MiB, signal.SIGTERM)
    assert cut.status == -signal.SIGTERM
    kept = partial.stat().st_size
    run = run_kestrix(sshd_args(sshd, local, "resumed.bin", "get", "-resume:1", "-report:json",
                                "-q:1"), home)
    assert run.status == 0, run.stderr
    assert local.read_bytes() == data
    report = json_report(run)
    assert report["resumed_at"] >= kept > 0
    assert report["bytes"] == 6 * MiB - report["resumed_at"]


@pytest.mark.parametrize("case, status, reason", [
    ("bad value", 1, "invalid command line"),
    ("action", 1, "invalid command line: action must be get or put."),
    ("nobody listening", 255, "connection failed: "),
    ("wrong password", 3, "login failed: "),
    ("missing file", 4, "SFTP failed: /missing\x1b[2J\xff.bin: No such file (SFTP status 2)"),
    ("cut off", 5, "copy incomplete: "),
    ("local file", 2, "cannot open the local file: /no/such/folder/f.bin: No such file or "
                      "directory"),
])
def test_json_reports_every_failure(scripted, home, case, status, reason):
    server = scripted(Script(password="pw", fail_read_after=MiB))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(2 * MiB))
    args = {
        "bad value": ("copy.bin", "/r.bin", "get", "-limit:fast"),
        "action": ("copy.bin", "/r.bin", "GET"),
        "wrong password": ("copy.bin", "/r.bin", "get"),
        "missing file": ("copy.bin", "/missing\x1b[2J\udcff.bin", "get"),
        "cut off": ("copy.bin", "/r.bin", "get"),
        "nobody listening": ("copy.bin", "/r.bin", "get"),
        "local file": ("/no/such/folder/f.bin", "/up.bin", "put"),
    }[case]
    port = {"nobody listening": 1}.get(case, server.port)
    password = "wrong" if case == "wrong password" else "pw"
    run = run_kestrix(command_line(port, "u", password, *args[:3], "-report:json", "-q:1",
                                   *args[3:]), home)
    assert run.status == status
    report = json_report(run)
    assert report["status"] == status
    assert report["action"] == args[2]
    assert isinstance(report["reason"], str)
    # Server text and the command line are in the reason only as valid,
    # escaped text: the terminal sees no control character.
    assert "\x1b" not in run.stdout.splitlines()[-1]
    if reason.endswith(": "):
        assert report["reason"].startswith(reason) and len(report["reason"]) > len(reason)
    else:
        assert report["reason"] == reason.replace("\x1b", "\\033").replace("\xff", "\\377")
