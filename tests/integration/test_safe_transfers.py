"""Transfers that never empty a target for a source that cannot be copied,
keep a private file private, never pass a failed close for success, and never
hang on a silent server."""

# Timing-sensitive: one wait of a 2-second limit is told from two by the run's length.

import ctypes
import os
import re
import socket
import stat
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, banner_then_silence, command_line, kestrix_env, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
REPORT = re.compile(r"^Transferred \d+\.\d{3} MB\n(get|put) took ", re.M)
KEPT = b"keep me"


class Server:
    """A server under test: its folder on this machine and its name for it."""

    def __init__(self, port, user, password, folder, prefix):
        self.port, self.user, self.password = port, user, password
        self.folder = Path(folder)
        self.prefix = prefix

    def remote(self, name):
        return name if name.startswith("/") else f"{self.prefix}/{name}"

    def place(self, name, data=KEPT, mode=0o644):
        """A file in the server's folder, owned by the account the server runs as."""
        path = self.folder / name
        path.write_bytes(data)
        path.chmod(mode)
        if os.geteuid() == 0:
            owner = self.folder.stat()
            os.chown(path, owner.st_uid, owner.st_gid)
        return path

    def run(self, home, local, name, action, timeout=60):
        return run_kestrix(command_line(self.port, self.user, self.password, local,
                                        self.remote(name), action), home, timeout=timeout)


def scripted_server(scripted, **faults):
    server = scripted(Script(password=PASSWORD, **faults))
    return Server(server.port, "tuvik", PASSWORD, server.root, "")


def sshd_server(sshd_factory):
    sshd = sshd_factory.start(password=True)
    return Server(sshd.port, sshd.user, sshd.password, sshd.account_home,
                  str(sshd.account_home))


@pytest.fixture(params=["scripted", "sshd"])
def server(request, scripted):
    if request.param == "scripted":
        return scripted_server(scripted)
    return sshd_server(request.getfixturevalue("sshd_factory"))


def with_umask(mask, action):
    old = os.umask(mask)
    try:
        return action()
    finally:
        os.umask(old)


# ---------------------------------------------------------------- sources


def remote_directory(server, tmp_path):
    (server.folder / "dir").mkdir()
    local = tmp_path / "target"
    local.write_bytes(KEPT)
    local.chmod(0o640)
    return local, "dir", "get", 4, f"Not a regular file on the server: {server.remote('dir')}\n"


def remote_directory_named_with_controls(server, tmp_path):
    (server.folder / "dir\x1b[1m").mkdir()
    local = tmp_path / "target"
    local.write_bytes(KEPT)
    local.chmod(0o640)
    shown = server.remote("dir\\033[1m")
    return local, "dir\x1b[1m", "get", 4, f"Not a regular file on the server: {shown}\n"


def remote_device(server, tmp_path):
    local = tmp_path / "target"
    local.write_bytes(KEPT)
    local.chmod(0o640)
    return local, "/dev/zero", "get", 4, "Not a regular file on the server: /dev/zero\n"


def local_directory(server, tmp_path):
    local = tmp_path / "dir"
    local.mkdir()
    server.place("target")
    return local, "target", "put", 2, f"Unable to open local file {local}: Is a directory\n"


def local_device(server, tmp_path):
    server.place("target")
    return "/dev/zero", "target", "put", 2, \
        "Unable to open local file /dev/zero: Not a regular file\n"


# The remote cases need OpenSSH's server, which opens a directory or a device
# for reading (asyncssh refuses a directory at the open, and serves only its
# own folder); the local ones are refused before the server is asked anything.
@pytest.mark.parametrize("case", [remote_directory, remote_directory_named_with_controls,
                                  remote_device, local_directory, local_device])
def test_a_source_that_is_not_a_regular_file_is_refused_and_the_target_kept(
        request, scripted, home, tmp_path, case):
    if case.__name__.startswith("remote"):
        server = sshd_server(request.getfixturevalue("sshd_factory"))
    else:
        server = scripted_server(scripted)
    local, remote, action, status, line = case(server, tmp_path)
    run = server.run(home, local, remote, action, timeout=30)
    assert run.status == status, run.stderr
    assert line in run.stderr
    assert "Transferred" not in run.stdout
    target = Path(local) if action == "get" else server.folder / remote
    assert target.read_bytes() == KEPT
    if action == "get":
        assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_download_to_a_device_is_allowed(server, home):
    server.place("s.bin", os.urandom(200000))
    run = server.run(home, "/dev/null", "s.bin", "get")
    assert run.status == 0, run.stderr
    assert "libssh2_sftp_read with code 0\n" in run.stdout


# ---------------------------------------------------------------- modes


@pytest.mark.parametrize("remote_mode, umask, expected", [
    (0o600, 0o022, 0o600),
    (0o755, 0o022, 0o755),
    (0o644, 0o077, 0o600),
    (0o4755, 0o022, 0o755),  # no set-user-ID bit from the server
], ids=lambda mode: f"{mode:04o}")
def test_a_new_local_file_gets_the_remote_permission_bits(server, home, tmp_path,
                                                          remote_mode, umask, expected):
    server.place("s.bin", b"secret", remote_mode)
    local = tmp_path / "new.bin"
    run = with_umask(umask, lambda: server.run(home, local, "s.bin", "get"))
    assert run.status == 0, run.stderr
    assert local.read_bytes() == b"secret"
    assert stat.S_IMODE(local.stat().st_mode) == expected


def test_an_existing_local_file_keeps_its_mode(server, home, tmp_path):
    server.place("s.bin", b"new", 0o600)
    local = tmp_path / "old.bin"
    local.write_bytes(b"old contents")
    local.chmod(0o664)
    assert server.run(home, local, "s.bin", "get").status == 0
    assert local.read_bytes() == b"new"
    assert stat.S_IMODE(local.stat().st_mode) == 0o664


def test_without_remote_permission_bits_a_new_local_file_gets_0666_under_the_umask(
        scripted, home, tmp_path):
    server = scripted_server(scripted, fstat_without_permissions=True)
    server.place("s.bin", b"data", 0o600)
    local = tmp_path / "new.bin"
    run = with_umask(0o022, lambda: server.run(home, local, "s.bin", "get"))
    assert run.status == 0, run.stderr
    assert stat.S_IMODE(local.stat().st_mode) == 0o644


# ---------------------------------------------------------------- close


def test_refused_close_of_an_upload_fails_the_copy(scripted, home, tmp_path):
    server = scripted_server(scripted, fail_close=True)
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(100000))
    put = server.run(home, source, "s.bin", "put")
    assert put.status == 5
    assert put.stderr.endswith("libssh2_sftp_open() succeeded.\nUnable to close file with SFTP\n"
                               "Reason: /.s.bin.kestrix-part: Failure (SFTP status 4)\n"
                               # The record of its source met the same refusal.
                               "Partial file kept: /.s.bin.kestrix-part (-resume:1 cannot "
                               "continue it: no identity of its source was recorded)\n"
                               "all done\n")
    assert REPORT.search(put.stdout).group(1) == "put"


# ---------------------------------------------------------------- silence

LIMIT = 2  # seconds, through the test-only limit


def run_limited(server, home, local, remote, action, stdin_steps=()):
    """A run with the short limit; stdin_steps are (delay, text) fed in order.
    Returns the run and its length in seconds."""
    env = dict(kestrix_env(home), KESTRIX_TEST_TIMEOUT_SECONDS=str(LIMIT))
    start = time.monotonic()
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, server.user, server.password,
                                                    local, server.remote(remote), action)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=home)
    for delay, text in stdin_steps:
        time.sleep(delay)
        proc.stdin.write(text)
        proc.stdin.flush()
    out, err = proc.communicate(timeout=60)
    return Run(proc.returncode, out, err), time.monotonic() - start


# Each stage gives the server, the run's status, its failure line, and when
# the server fell silent.
def silent_at_handshake(scripted):
    since = []
    server = Server(banner_then_silence(LIMIT * 5, since), "u", PASSWORD, "/nonexistent", "")
    return server, 255, "Failure establishing SSH session: -9\n", lambda: since[0]


def silent_scripted(scripted, **script):
    server = scripted(Script(password=PASSWORD, **script))
    return (Server(server.port, "tuvik", PASSWORD, server.root, ""),
            lambda: server.record.silent_since)


def silent_at_login(scripted):
    server, since = silent_scripted(scripted, silent_login=True)
    return server, 3, "Authentication by settings.password.c_str() failed.\n", since


def silent_at_open(scripted):
    server, since = silent_scripted(scripted, sftp_open_reply=b"")  # no reply at all
    return server, 4, "Unable to open file with SFTP\n", since


def silent_in_the_copy(scripted):
    server, since = silent_scripted(scripted, silent_after_reads=3)
    server.place("remote.bin", os.urandom(2000000))
    return server, 5, "", since


@pytest.mark.parametrize("stage", [silent_at_handshake, silent_at_login, silent_at_open,
                                   silent_in_the_copy])
def test_a_silent_server_ends_the_run_with_the_stage_status(scripted, home, tmp_path, stage):
    server, status, line, silent_since = stage(scripted)
    run, _ = run_limited(server, home, tmp_path / "local.bin", "remote.bin", "get")
    silent_for = time.monotonic() - silent_since()
    assert run.status == status, run.stderr
    assert line + f"Reason: no answer from the server for {LIMIT} seconds\n" in run.stderr
    # One wait of the limit; the closing calls after it do not wait again, so
    # the run ends well within two limits of the server's silence, however
    # long the steps before it took (measured here: 2.01 to 2.04 s for each
    # stage with a 2-second limit, on a machine with a load of 7; a second
    # wait makes it 4.03 s).
    assert LIMIT - 0.5 < silent_for < 2 * LIMIT, silent_for
    if status == 5:
        assert re.search(r"^libssh2_sftp_read with code -9$", run.stdout, re.M)
        assert REPORT.search(run.stdout)
        assert run.stderr.endswith("all done\n")


def test_time_spent_typing_an_answer_is_not_the_server_being_silent(scripted, home, tmp_path):
    server = scripted(Script(kbdint_rounds=[("", "", [("Code: ", True)])],
                             kbdint_answers=[["4711"]]))
    (Path(server.root) / "s.bin").write_bytes(b"data")
    target = Server(server.port, "tuvik", PASSWORD, server.root, "")
    run, seconds = run_limited(target, home, tmp_path / "s.bin", "s.bin", "get",
                               stdin_steps=[(LIMIT * 2, b"4711\n")])
    assert run.status == 0, run.stderr
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert seconds > LIMIT * 2


def test_the_limit_is_back_to_normal_after_a_slowly_typed_answer(scripted, home, tmp_path):
    """The typing time is added to the limit only for the login: a silent stage
    after it waits the normal limit again, and says so."""
    server = scripted(Script(kbdint_rounds=[("", "", [("Code: ", True)])],
                             kbdint_answers=[["4711"]], sftp_open_reply=b""))
    target = Server(server.port, "tuvik", PASSWORD, server.root, "")
    typing = LIMIT * 2
    run, seconds = run_limited(target, home, tmp_path / "s.bin", "s.bin", "get",
                               stdin_steps=[(typing, b"4711\n")])
    assert run.status == 4, run.stderr
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert (f"Unable to open file with SFTP\nReason: no answer from the server for {LIMIT} "
            "seconds\n") in run.stderr
    assert seconds < typing + 2 * LIMIT


# ---------------------------------------------------------------- the server's words


def test_a_server_that_closes_the_connection_is_quoted(sshd_factory, home, tmp_path):
    sshd = sshd_factory.start(password=True, extra="MaxAuthTries 1")
    run = run_kestrix(command_line(sshd.port, sshd.user, "not the password", tmp_path / "l",
                                   f"{sshd.account_home}/r", "get"), home)
    assert run.status == 3
    assert ("Authentication by settings.password.c_str() failed.\n"
            "Reason: the server closed the connection: Too many authentication failures\n"
            in run.stderr)


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


@pytest.mark.parametrize("reply, reason", [
    (sftp_packet(102, b"{id}\0\0"), "Too small FXP_HANDLE"),
    (sftp_packet(101, b"{id}\0"), "Too small FXP_STATUS"),
], ids=["short-handle", "short-status"])
def test_a_malformed_sftp_reply_is_named_by_the_library_not_as_ok(scripted, home, reply, reason):
    server = scripted(Script(password=PASSWORD, sftp_open_reply=reply))
    target = Server(server.port, "tuvik", PASSWORD, server.root, "")
    run = target.run(home, "local", "/remote", "get")
    assert run.status == 4
    assert f"Unable to open file with SFTP\nReason: {reason}\n" in run.stderr


def socket_options_of(pid, port):
    """SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT of the process's
    connection to `port`, read from a copy of its descriptor (pidfd_getfd)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            fd = libc.syscall(438, pidfd, int(name), 0)  # SYS_pidfd_getfd
            if fd < 0:
                continue
            # Only sockets are kept open as socket objects; every other copy
            # (the pipes of its standard streams above all) is closed at once.
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                os.close(fd)
                continue
            with socket.socket(fileno=fd) as sock:
                try:
                    if (sock.family not in (socket.AF_INET, socket.AF_INET6)
                            or sock.type != socket.SOCK_STREAM or sock.getpeername()[1] != port):
                        continue
                except OSError:
                    continue
                return (sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                        sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                        sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                        sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT))
    finally:
        os.close(pidfd)
    return None


def test_the_connection_has_short_keepalive_probes(scripted, home, tmp_path):
    """While kestrix waits for a typed answer, its idle connection probes after
    20 idle seconds, 4 times 10 seconds apart, so that a vanished server shows
    within about a minute."""
    server = scripted(Script(kbdint_rounds=[("", "", [("Code: ", True)])]))
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, "tuvik", PASSWORD, "l", "/r",
                                                    "get")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=kestrix_env(home), cwd=home)
    try:
        options = None
        deadline = time.monotonic() + 10
        while options != (1, 20, 10, 4) and time.monotonic() < deadline:
            time.sleep(0.2)
            options = socket_options_of(proc.pid, server.port)
        assert options == (1, 20, 10, 4)
    finally:
        proc.kill()
        proc.communicate()
