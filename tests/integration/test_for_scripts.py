"""What scripts and cron rely on: -q:1, -hostkey:strict, -timeout:N,
-preserve:1 and folder targets, against the scripted server and OpenSSH's
sshd; bad values end before anything is connected."""

import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, command_line, kestrix_env, run_kestrix, run_on_terminal
from scripted_server import Script

MiB = 1024 * 1024
REPORT = [re.compile(r"Transferred \d+\.\d{3} MB"),
          re.compile(r"(get|put) took \d+\.\d{3} seconds = (\d+\.\d\d|inf) MB/sec")]


def timed(args, home, env_extra=None, timeout=60):
    env = kestrix_env(home)
    env.update(env_extra or {})
    start = time.monotonic()
    proc = subprocess.run([KESTRIX, *args], capture_output=True, env=env, cwd=home,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    return Run(proc.returncode, proc.stdout, proc.stderr), time.monotonic() - start


def assert_report_only(out: str):
    lines = out.splitlines()
    assert len(lines) == 2, out
    for line, pattern in zip(lines, REPORT):
        assert pattern.fullmatch(line), line


def added_line(server, home):
    fingerprint = server.host_key.get_fingerprint("sha256")
    return (f"Permanently added '[127.0.0.1]:{server.port}' (ssh-ed25519 {fingerprint}) to "
            f"{home / '.ssh' / 'known_hosts'}\n")


# ---------------------------------------------------------------- bad values


class Listener:
    """A port that records whether anyone connected."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.3)
        self.port = self.sock.getsockname()[1]

    def connected(self) -> bool:
        try:
            self.sock.accept()[0].close()
            return True
        except socket.timeout:
            return False


@pytest.mark.parametrize("option, line", [
    ("-q:2", "Invalid value for -q: it must be 0 or 1\n"),
    ("-preserve:yes", "Invalid value for -preserve: it must be 0 or 1\n"),
    ("-hostkey:yes", "Invalid value for -hostkey: 'yes' (use strict or new)\n"),
    ("-timeout:0", "Invalid value for -timeout: '0' (use whole seconds from 1 to 86400)\n"),
    ("-timeout:2.5", "Invalid value for -timeout: '2.5' (use whole seconds from 1 to 86400)\n"),
    ("-i:/dev/zero", "Invalid key file for -i: /dev/zero: it is not a regular file "
                     "(a device, pipe or socket)\n"),
    ("-i:{home}/fifo", "Invalid key file for -i: {home}/fifo: it is not a regular file "
                       "(a device, pipe or socket)\n"),
    ("-i:{home}", "Invalid key file for -i: {home}: it is a folder\n"),
])
def test_bad_values_end_with_one_line_before_connecting(home, option, line):
    os.mkfifo(home / "fifo")  # no writer: opening it for reading would block
    listener = Listener()
    run, seconds = timed(command_line(listener.port, "u", "pw", "l", "/r", "get",
                                      option.format(home=home)), home, timeout=20)
    assert run.status == 1
    assert line.format(home=home) in run.stdout + run.stderr
    assert seconds < 5
    assert not listener.connected()


# ---------------------------------------------------------------- -q:1


def test_quiet_get_and_put_print_the_report_and_what_a_user_must_see(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(3 * MiB))
    got = run_kestrix(command_line(server.port, "u", "pw", "copy.bin", "/r.bin", "get", "-q:1"),
                      home)
    assert got.status == 0
    assert_report_only(got.stdout)
    assert got.stderr == added_line(server, home)  # first contact: the key was recorded

    source = tmp_path / "up.bin"
    source.write_bytes(os.urandom(8 * MiB))  # over 100 write calls, each a line without -q
    put = run_kestrix(command_line(server.port, "u", "pw", source, "/up.bin", "put", "-q:1"),
                      home)
    assert put.status == 0
    assert_report_only(put.stdout)
    assert put.stderr == ""
    assert (Path(server.root) / "up.bin").read_bytes() == source.read_bytes()

    loud = run_kestrix(command_line(server.port, "u", "pw", source, "/up.bin", "put"), home)
    assert "libssh2_sftp_write 100 sent" in loud.stdout
    assert "Fingerprint: " in loud.stderr and "all done\n" in loud.stderr


def test_quiet_on_a_terminal_draws_no_meter(scripted, home):
    server = scripted(Script(password="pw"))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(16 * MiB))
    run_kestrix(command_line(server.port, "u", "pw", "first.bin", "/r.bin", "get"), home)
    status, screen, _ = run_on_terminal(
        command_line(server.port, "u", "pw", "copy.bin", "/r.bin", "get", "-q:1"), home)
    assert status == 0
    assert_report_only(screen.replace("\r\n", "\n"))


@pytest.mark.parametrize("streams", ["-streams:1", "-streams:2"])
def test_quiet_failures_keep_every_error_and_its_reason(scripted, home, tmp_path, streams):
    server = scripted(Script(password="pw", fail_write_after=MiB))
    missing = run_kestrix(command_line(server.port, "u", "pw", "copy.bin", "/missing.bin",
                                       "get", "-q:1"), home)
    assert missing.status == 4
    assert missing.stdout == ""
    assert missing.stderr.splitlines()[1:] == ["Unable to open file with SFTP",
                                               "Reason: /missing.bin: No such file (SFTP status 2)"]

    source = tmp_path / "up.bin"
    source.write_bytes(os.urandom(9 * MiB))  # pieces for two streams
    cut = run_kestrix(command_line(server.port, "u", "pw", source, "/up.bin", "put", "-q:1",
                                   streams), home)
    assert cut.status == 5
    lines = cut.stdout.splitlines()
    assert lines[0] == "libssh2_sftp_write failed with code -31"
    assert_report_only("\n".join(lines[1:]))
    assert cut.stderr.splitlines() == [
        "Reason: /.up.bin.kestrix-part: Failure (SFTP status 4)",
        "Partial file kept: /.up.bin.kestrix-part (run again with -resume:1 to continue)"]

    wrong = run_kestrix(command_line(server.port, "u", "nope", "copy.bin", "/r", "get", "-q:1"),
                        home)
    assert wrong.status == 3
    assert wrong.stdout == ""
    assert wrong.stderr.splitlines() == ["Authentication by settings.password.c_str() failed.",
                                         "Reason: Authentication failed (username/password)"]


# ---------------------------------------------------------------- -hostkey:strict


def scan(port):
    return subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"],
                          capture_output=True, text=True, check=True).stdout


def sha256_of(pub: Path) -> str:
    return subprocess.run(["ssh-keygen", "-l", "-f", str(pub)], capture_output=True, text=True,
                          check=True).stdout.split()[1]


@pytest.fixture(scope="module")
def debug_sshd(sshd_factory):
    """Logs every login request, so that none can go unseen."""
    return sshd_factory.start(password=False, log_level="DEBUG1")


def login_requests(sshd) -> int:
    return sshd.log.read_text(errors="replace").count("userauth-request for user")


CONNECTION_END = re.compile(r"^.*(Received disconnect from|Connection closed by|"
                            r"Disconnected from) ", re.M)


def wait_for_connection_end(sshd, ends_before):
    """sshd logs a connection's end after all its login requests: waits
    (for a bound) until one more has ended."""
    deadline = time.monotonic() + 20
    while len(CONNECTION_END.findall(sshd.log.read_text(errors="replace"))) <= ends_before:
        assert time.monotonic() < deadline, sshd.log.read_text(errors="replace")[-2000:]
        time.sleep(0.02)


# The account has no key here: a login that is tried is refused (status 3).
@pytest.mark.parametrize("stored, status", [("none", 255), ("own", 3), ("other", 255)])
def test_strict_host_keys_log_in_only_to_a_known_key(home, debug_sshd, sshd_factory, stored,
                                                     status):
    sshd = debug_sshd
    known_hosts = home / ".ssh" / "known_hosts"
    if stored != "none":
        known_hosts.parent.mkdir(mode=0o700)
        line = scan(sshd.port)
        if stored == "other":
            other = sshd_factory.host_key_file("ecdsa").with_suffix(".pub").read_text().split()
            line = f"[127.0.0.1]:{sshd.port} {other[0]} {other[1]}\n"
        known_hosts.write_text(line)
    before = known_hosts.read_text() if known_hosts.exists() else None
    requests = login_requests(sshd)
    ends = len(CONNECTION_END.findall(sshd.log.read_text(errors="replace")))
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/missing", "get",
                                   "-hostkey:strict"), home)
    wait_for_connection_end(sshd, ends)
    assert run.status == status, run.stderr
    assert (login_requests(sshd) > requests) == (status == 3)
    assert (known_hosts.read_text() if known_hosts.exists() else None) == before
    if stored == "none":
        fingerprint = sha256_of(sshd.host_key_pub)
        assert (f"Host key verification failed: 127.0.0.1 (port {sshd.port}) is not a known "
                f"host, and -hostkey:strict trusts only known ones.\n"
                f"The server offered ssh-ed25519 key {fingerprint}. Nothing was sent.\n"
                in run.stderr)
        # The line shown is the one to add: with it the host is known.
        lines = run.stderr.splitlines()
        assert lines[3].startswith(f"If that fingerprint is the server's, add this line to "
                                   f"{known_hosts} (or run once with -hostkey:new):")
        shown = lines[4]
        assert shown.split()[:2] == [f"[127.0.0.1]:{sshd.port}", "ssh-ed25519"]
        known_hosts.parent.mkdir(mode=0o700)
        known_hosts.write_text(shown + "\n")
        again = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/missing", "get",
                                         "-hostkey:strict"), home)
        assert again.status == 3, again.stderr
    if stored == "other":
        assert "has changed" in run.stderr


def test_new_host_keys_are_recorded_by_default_and_with_hostkey_new(home, scripted):
    server = scripted(Script(password="pw"))
    run = run_kestrix(command_line(server.port, "u", "pw", "l", "/missing", "get",
                                   "-hostkey:new"), home)
    assert run.status == 4
    assert added_line(server, home) in run.stderr


# ---------------------------------------------------------------- -timeout:N


def silent_listener():
    """Accepts and never speaks; serves until the test ends."""
    listener = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    threading.Thread(target=serve, daemon=True).start()
    return listener


def test_timeout_bounds_a_server_that_never_speaks(home):
    listener = silent_listener()
    try:
        run, seconds = timed(command_line(listener.getsockname()[1], "u", "pw", "l", "/r", "get",
                                          "-timeout:2"), home)
    finally:
        listener.close()
    assert run.status == 255
    assert "Reason: no answer from the server for 2 seconds\n" in run.stderr
    assert 1.5 < seconds < 6


@pytest.mark.parametrize("streams", ["-streams:1", "-streams:2"])
def test_timeout_bounds_a_server_that_stops_answering_mid_copy(scripted, home, streams):
    server = scripted(Script(password="pw", silent_after_reads=4))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(8 * MiB))
    # The test-only limit is longer: the option wins.
    run, seconds = timed(command_line(server.port, "u", "pw", "copy.bin", "/r.bin", "get",
                                      "-timeout:2", streams), home,
                         {"KESTRIX_TEST_TIMEOUT_SECONDS": "60"})
    assert run.status == 5
    assert "Reason: no answer from the server for 2 seconds\n" in run.stderr
    assert seconds < 8


# ---------------------------------------------------------------- -preserve:1


OLD_ACCESS, OLD_MODIFY = 1_000_000_000, 1_200_000_000


def test_preserve_keeps_the_times_both_ways_on_sshd(home, sshd_factory, tmp_path):
    sshd = sshd_factory.start(password=True)
    remote = sshd.account_home / "kept.bin"
    remote.write_bytes(os.urandom(MiB))
    os.utime(remote, (OLD_ACCESS, OLD_MODIFY))
    got = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "copy.bin", str(remote),
                                   "get", "-preserve:1"), home)
    assert got.status == 0, got.stderr
    copy = home / "copy.bin"
    assert (copy.stat().st_atime, copy.stat().st_mtime) == (OLD_ACCESS, OLD_MODIFY)

    source = tmp_path / "up.bin"
    source.write_bytes(os.urandom(MiB))
    os.utime(source, (OLD_ACCESS + 7, OLD_MODIFY + 7))
    target = sshd.account_home / "up.bin"
    put = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, source, str(target),
                                   "put", "-preserve:1"), home)
    assert put.status == 0, put.stderr
    assert (target.stat().st_atime, target.stat().st_mtime) == (OLD_ACCESS + 7, OLD_MODIFY + 7)

    plain = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, source, str(target),
                                     "put"), home)
    assert plain.status == 0
    assert abs(target.stat().st_mtime - time.time()) < 60  # without -preserve, as before


def test_a_refused_setstat_is_one_line_not_a_failure(scripted, home, tmp_path):
    server = scripted(Script(password="pw", refuse_setstat=True))
    source = tmp_path / "up.bin"
    source.write_bytes(b"data")
    run = run_kestrix(command_line(server.port, "u", "pw", source, "/up.bin", "put",
                                   "-preserve:1", "-q:1"), home)
    assert run.status == 0
    assert run.stderr.splitlines()[1:] == [
        "Times not kept on /up.bin: the server refused them: Permission denied (SFTP status 3)"]
    assert (Path(server.root) / "up.bin").read_bytes() == b"data"


# ---------------------------------------------------------------- folder targets


@pytest.mark.parametrize("streams", ["-streams:1", "-streams:2"])
@pytest.mark.parametrize("named", ["folder", "folder/", "link"])
def test_a_folder_target_takes_the_file_under_its_own_name(scripted, home, tmp_path, named,
                                                           streams):
    data = os.urandom(9 * MiB)  # two streams' worth both ways
    server = scripted(Script(password="pw"))
    root = Path(server.root)
    (root / "sub").mkdir()
    (root / "sub" / "r.bin").write_bytes(data)
    for side in (home, root):
        (side / "folder").mkdir()
        if named == "link":  # a link to a folder is a folder here, as for sftp
            (side / "link").symlink_to("folder")
    got = run_kestrix(command_line(server.port, "u", "pw", named, "/sub/r.bin", "get", streams),
                      home)
    assert got.status == 0, got.stderr
    assert (home / "folder" / "r.bin").read_bytes() == data

    source = tmp_path / "local.bin"
    source.write_bytes(data[::-1])
    put = run_kestrix(command_line(server.port, "u", "pw", source, "/" + named, "put", streams),
                      home)
    assert put.status == 0, put.stderr
    assert (root / "folder" / "local.bin").read_bytes() == data[::-1]
    assert sorted(p.name for p in (root / "folder").iterdir()) == ["local.bin"]


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_copy_into_a_folder_resumes_there(scripted, home, tmp_path, action):
    data = os.urandom(4 * MiB)
    cut = scripted(Script(password="pw", drop_after=MiB))
    whole = scripted(Script(password="pw"))
    if action == "get":
        for server in (cut, whole):
            (Path(server.root) / "r.bin").write_bytes(data)
        (home / "dl").mkdir()
        local, remote, partial = "dl", "/r.bin", lambda s: home / "dl" / ".r.bin.kestrix-part"
        target = lambda s: home / "dl" / "r.bin"
    else:
        source = tmp_path / "r.bin"
        source.write_bytes(data)
        for server in (cut, whole):
            (Path(server.root) / "up").mkdir()
        local, remote = source, "/up"
        partial = lambda s: Path(s.root) / "up" / ".r.bin.kestrix-part"
        target = lambda s: Path(s.root) / "up" / "r.bin"

    first = run_kestrix(command_line(cut.port, "u", "pw", local, remote, action), home)
    assert first.status == 5
    kept = partial(cut).read_bytes()
    assert 0 < len(kept) < len(data)
    if action == "put":  # the second server continues what the first was left with
        for left in (Path(cut.root) / "up").glob(".r.bin.kestrix-part*"):  # and its record
            (Path(whole.root) / "up" / left.name).write_bytes(left.read_bytes())
    second = run_kestrix(command_line(whole.port, "u", "pw", local, remote, action,
                                      "-resume:1"), home)
    assert second.status == 0, second.stderr
    assert f"Resumed at {len(kept)} bytes\n" in second.stdout
    assert target(whole).read_bytes() == data
    assert not partial(whole).exists()
