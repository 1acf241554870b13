"""Downloads and uploads over SFTP, the report, and transfers that fail."""

import hashlib
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
REPORT = re.compile(r"Transferred (\d+\.\d{3}) MB\n(get|put) took \d+\.\d{3} seconds = "
                    r"(\d+\.\d{2}|inf|-?nan) MB/sec\n")


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Target:
    """One server under test: where its files live and how kestrix reaches it."""

    def __init__(self, port, user, password, remote_dir, remote_prefix):
        self.port, self.user, self.password = port, user, password
        self.remote_dir = remote_dir        # local path of the server's folder
        self.remote_prefix = remote_prefix  # how kestrix names that folder

    def remote(self, name):
        return f"{self.remote_prefix}/{name}"

    def run(self, home, local, name, action, *extra):
        return run_kestrix(command_line(self.port, self.user, self.password, local,
                                        self.remote(name), action, *extra), home)


@pytest.fixture
def scripted_target(scripted):
    def make(script=None):
        server = scripted(script or Script(password=PASSWORD))
        return server, Target(server.port, "tuvik", PASSWORD, Path(server.root), "")
    return make


@pytest.fixture(params=["scripted", "sshd"])
def target(request, scripted_target):
    if request.param == "scripted":
        return scripted_target()[1]
    sshd = request.getfixturevalue("sshd_factory").start(password=True)
    return Target(sshd.port, sshd.user, sshd.password, sshd.account_home,
                  str(sshd.account_home))


def chown_like_server(target, path):
    """Files the test puts in the sshd account's folder must belong to it."""
    if os.geteuid() == 0:
        owner = target.remote_dir.stat()
        os.chown(path, owner.st_uid, owner.st_gid)


def test_put_then_get_copies_bytes_exactly(target, home, tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 * 1024 * 1024 + 123))
    source.chmod(0o640)
    put = target.run(home, source, "copy.bin", "put")
    assert put.status == 0, put.stderr
    assert put.stdout.startswith("Not enabling compression.\nAuthentication methods: ")
    assert "Using output buffer size of 32500 bytes\n" in put.stdout
    assert REPORT.search(put.stdout).groups()[:2] == ("3.000", "put")
    assert put.stderr.endswith("libssh2_sftp_init()!\nlibssh2_sftp_open()!\n"
                               "libssh2_sftp_open() succeeded.\nall done\n")
    uploaded = target.remote_dir / "copy.bin"
    assert digest(uploaded) == digest(source)
    assert stat.S_IMODE(uploaded.stat().st_mode) & 0o002 == 0

    back = tmp_path / "back.bin"
    get = target.run(home, back, "copy.bin", "get")
    assert get.status == 0, get.stderr
    assert "libssh2_sftp_read with code 0\n" in get.stdout
    assert REPORT.search(get.stdout).groups()[:2] == ("3.000", "get")
    assert digest(back) == digest(source)


def test_shorter_copy_replaces_a_longer_target_in_both_directions(target, home, tmp_path):
    short = tmp_path / "short.txt"
    short.write_bytes(b"new")
    longer = target.remote_dir / "target.txt"
    longer.write_bytes(b"old old old old")
    chown_like_server(target, longer)
    assert target.run(home, short, "target.txt", "put").status == 0
    assert longer.read_bytes() == b"new"

    local = tmp_path / "local.txt"
    local.write_bytes(b"a much longer local file")
    assert target.run(home, local, "target.txt", "get").status == 0
    assert local.read_bytes() == b"new"


def test_empty_file_upload(target, home, tmp_path):
    empty = tmp_path / "empty"
    empty.touch()
    run = target.run(home, empty, "empty", "put")
    assert run.status == 0
    assert "Using output buffer size of 32500 bytes\n" in run.stdout
    assert REPORT.search(run.stdout).group(1, 3) == ("0.000", "0.00")
    assert (target.remote_dir / "empty").read_bytes() == b""


def test_missing_remote_file_on_get_creates_nothing(target, home, tmp_path):
    local = tmp_path / "never.bin"
    run = target.run(home, local, "absent.bin", "get")
    assert run.status == 4
    assert run.stderr.endswith("libssh2_sftp_open()!\nUnable to open file with SFTP\n"
                               f"Reason: {target.remote('absent.bin')}: No such file (SFTP "
                               "status 2)\nall done\n")
    assert not local.exists()
    assert "Transferred" not in run.stdout


def test_missing_local_file_on_put_touches_nothing_remote(target, home, tmp_path):
    existing = target.remote_dir / "keep.bin"
    existing.write_bytes(b"keep me")
    chown_like_server(target, existing)
    for name in ["keep.bin", "new.bin"]:
        run = target.run(home, tmp_path / "no-such-file", name, "put")
        assert run.status == 2
        assert run.stderr == (f"Unable to open local file {tmp_path}/no-such-file: "
                              "No such file or directory\n")
    assert existing.read_bytes() == b"keep me"
    assert not (target.remote_dir / "new.bin").exists()


def test_unknown_action(target, home, tmp_path):
    present = target.remote_dir / "present.bin"
    present.write_bytes(b"x")
    chown_like_server(target, present)
    # Refused with the command line, whether or not the remote file exists.
    for name in ("present.bin", "absent.bin"):
        run = target.run(home, tmp_path / "out", name, "GET")
        assert run.status == 1
        assert run.stdout == "action must be get or put.\n"
        assert run.stderr == ""
    assert not (tmp_path / "out").exists()


def test_remote_path_with_colons(target, home, tmp_path):
    source = tmp_path / "s"
    source.write_bytes(b"colon")
    assert target.run(home, source, "a:b:c.txt", "put").status == 0
    assert (target.remote_dir / "a:b:c.txt").read_bytes() == b"colon"


def test_upload_reports_every_hundredth_write_call(scripted_target, home, tmp_path):
    _, target = scripted_target()
    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(8 * 1024 * 1024))
    run = target.run(home, source, "big.bin", "put")
    assert run.status == 0
    lines = re.findall(r"^libssh2_sftp_write (\d+) sent (\d+) bytes$", run.stdout, re.M)
    assert len(lines) >= (8 * 1024 * 1024 // 32500) // 100
    assert [int(n) for n, _ in lines] == [100 * (i + 1) for i in range(len(lines))]
    assert all(0 < int(sent) <= 32500 for _, sent in lines)
    assert digest(target.remote_dir / "big.bin") == digest(source)


def test_buffer_size_lowers_the_chunks(scripted_target, home, tmp_path):
    server, target = scripted_target()
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(100000))
    run = target.run(home, source, "s.bin", "put", "-b:4096")
    assert "Using output buffer size of 4096 bytes\n" in run.stdout
    assert digest(target.remote_dir / "s.bin") == digest(source)
    # What reached the server: no WRITE larger than the buffer. The first
    # WRITE is the partial file's record of its source.
    record, *data = server.record.write_lengths
    assert record == len(f"kestrix-source 1\nsize 100000\nmtime {int(source.stat().st_mtime)}."
                         "000000000\n")
    assert sum(data) == 100000
    assert max(data) <= 4096
    back = tmp_path / "back.bin"
    assert target.run(home, back, "s.bin", "get", "-b:1000").status == 0
    assert digest(back) == digest(source)
    # The library may split a read of the program further, never merge reads.
    assert server.record.read_lengths and max(server.record.read_lengths) <= 1000


def test_new_remote_file_gets_the_local_permission_bits(scripted_target, home, tmp_path):
    server, target = scripted_target()
    source = tmp_path / "private.bin"
    source.write_bytes(b"secret")
    source.chmod(0o600)
    assert target.run(home, source, "private.bin", "put").status == 0
    assert stat.S_IMODE(server.record.open_attrs[-1][2]) == 0o600
    assert stat.S_IMODE((target.remote_dir / "private.bin").stat().st_mode) == 0o600


# ---------------------------------------------------------------- faults


def test_refused_write_ends_the_upload_with_status_5(scripted_target, home, tmp_path):
    _, target = scripted_target(Script(password=PASSWORD, fail_write_after=100000))
    # Larger than the 2 MiB that writes may run ahead, so a write call meets
    # the refusal (a refusal met only by the close is in test_write_behind.py).
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(4 * 1024 * 1024))
    run = target.run(home, source, "s.bin", "put")
    assert run.status == 5
    assert re.search(r"^libssh2_sftp_write failed with code -\d+\n", run.stdout, re.M)
    assert REPORT.search(run.stdout)
    assert run.stderr.endswith("all done\n")


def test_refused_read_ends_the_download_with_status_5(scripted_target, home, tmp_path):
    server, target = scripted_target(Script(password=PASSWORD, fail_read_after=200000))
    (target.remote_dir / "s.bin").write_bytes(os.urandom(1000000))
    run = target.run(home, tmp_path / "out.bin", "s.bin", "get")
    assert run.status == 5
    assert re.search(r"^libssh2_sftp_read with code -\d+\n", run.stdout, re.M)
    assert REPORT.search(run.stdout)


@pytest.mark.parametrize("action", ["get", "put"])
def test_dropped_connection_never_passes_for_success(scripted_target, home, tmp_path, action):
    _, target = scripted_target(Script(password=PASSWORD, drop_after=300000))
    data = os.urandom(2000000)
    local = tmp_path / "local.bin"
    if action == "put":
        local.write_bytes(data)
    else:
        (target.remote_dir / "remote.bin").write_bytes(data)
    run = target.run(home, local, "remote.bin", action)
    assert run.status in (5, 255)
    assert run.stderr.endswith("all done\n")


def test_local_read_error_ends_the_upload_with_status_5(scripted_target, home):
    # A regular file that opens but cannot be read: kestrix's own memory at
    # offset 0, which is never mapped.
    _, target = scripted_target()
    run = target.run(home, "/proc/self/mem", "s.bin", "put")
    assert run.status == 5
    assert "reading local file /proc/self/mem: Input/output error\n" in run.stderr
    assert REPORT.search(run.stdout)


@pytest.fixture
def failing_close(tmp_path):
    """A library that makes close() of files named like $FAILING_CLOSE_NAME fail."""
    library = tmp_path / "failing_close.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library),
                    str(Path(__file__).parent / "fixtures" / "failing_close.c"), "-ldl"],
                   check=True)
    return library


def test_failed_local_close_fails_the_download(scripted_target, home, tmp_path, failing_close):
    """The last error a file system reports may come only at close (NFS and
    FUSE write back then): the download is not complete."""
    server, target = scripted_target()
    (target.remote_dir / "s.bin").write_bytes(os.urandom(300000))
    env = dict(kestrix_env(home), LD_PRELOAD=str(failing_close),
               FAILING_CLOSE_NAME="closing-fails",
               # The sanitizer runtime must otherwise come first in the library list.
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    local = tmp_path / "closing-fails.bin"
    proc = subprocess.run([KESTRIX, *command_line(server.port, target.user, target.password,
                                                  local, target.remote("s.bin"), "get")],
                          capture_output=True, env=env, cwd=home, timeout=60)
    assert proc.returncode == 5, proc.stderr.decode()
    assert (f"writing local file {tmp_path}/.closing-fails.bin.kestrix-part: Input/output "
            "error\n") in proc.stderr.decode()


def test_full_local_disk_on_get(scripted_target, home):
    _, target = scripted_target()
    (target.remote_dir / "s.bin").write_bytes(os.urandom(300000))
    run = target.run(home, "/dev/full", "s.bin", "get")
    assert run.status == 5
    assert "writing local file /dev/full: No space left on device\n" in run.stderr
