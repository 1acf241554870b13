"""Transfers that never empty a target for a source that cannot be copied,
keep a private file private, never pass a failed close for success, and never
hang on a silent server."""

import os
import re
import stat
from pathlib import Path

import pytest

from conftest import command_line, run_kestrix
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


def remote_device(server, tmp_path):
    local = tmp_path / "target"
    local.write_bytes(KEPT)
    local.chmod(0o640)
    return local, "/dev/zero", "get", 4, "Not a regular file on the server: /dev/zero\n"


def local_directory(server, tmp_path):
    local = tmp_path / "dir"
    local.mkdir()
    server.place("target")
    return local, "target", "put", 2, "libssh2_sftp_init()!\nopening local file: Not a regular file\n"


def local_device(server, tmp_path):
    server.place("target")
    return "/dev/zero", "target", "put", 2, "opening local file: Not a regular file\n"


# The remote cases need OpenSSH's server, which opens a directory or a device
# for reading (asyncssh refuses a directory at the open, and serves only its
# own folder); the local ones are refused before the server is asked anything.
@pytest.mark.parametrize("case", [remote_directory, remote_device, local_directory, local_device])
def test_a_source_that_is_not_a_regular_file_is_refused_and_the_target_kept(
        request, scripted, home, tmp_path, case):
    if case in (remote_directory, remote_device):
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
                               "Reason: Failure (SFTP status 4)\nall done\n")
    assert REPORT.search(put.stdout).group(1) == "put"
