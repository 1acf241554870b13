"""What a new user reaches for first: --help and --version, ~ in paths, local
failures named before anything is connected, -passfile, and key logins that
send no password."""

import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, command_line, kestrix_env, run_kestrix
from scripted_server import Script
from test_authentication import make_key
from test_logins import authorize

LOGGED_IN = 4  # the remote file is missing: the open after a login fails
NO_PASSWORD = "Not logged in: no password was given (-p or -passfile)\n"
PATCHES = Path(__file__).resolve().parents[2] / "scripts" / "patches"


def usage_text(home) -> str:
    """The usage as a bad command line prints it, after its one complaint."""
    run = run_kestrix(["-x:1"], home)
    assert run.status == 1
    return run.stdout.split("\n", 1)[1]


# ---------------------------------------------------------------- help, version


@pytest.mark.parametrize("flag", ["--help", "-help"])
def test_help_prints_the_usage_on_standard_output(home, flag):
    run = run_kestrix([flag], home)
    assert (run.status, run.stderr) == (0, "")
    assert run.stdout == usage_text(home)
    assert "-passfile:" in run.stdout and "--version" in run.stdout


def test_version_names_the_build_and_its_libraries(home):
    run = run_kestrix(["--version"], home)
    assert (run.status, run.stderr) == (0, "")
    version = (Path(KESTRIX).parent / "version").read_text().strip()
    patches = len(list(PATCHES.glob("libssh2-*.patch")))
    assert re.fullmatch(
        rf"kestrix {re.escape(version)}\n"
        rf"libssh2 1\.1[1-9]\.\d+ with {patches} kestrix patches\n"
        r"OpenSSL 3\.\d+\.\d+\n"
        r"zlib \d+\.\d+(\.\d+)*\n", run.stdout), run.stdout


@pytest.mark.parametrize("args, first", [
    (["--help", "--version"], "Unrecognized option: -help\nUnrecognized option: -version\n"),
    (["--version", "-h:127.0.0.1"], "Unrecognized option: -version\n"),
    (["-h:127.0.0.1", "-help"], "Unrecognized option: help\n"),
])
def test_help_and_version_only_alone(home, args, first):
    run = run_kestrix(args, home)
    assert run.status == 1
    assert run.stdout == first + usage_text(home)


# ---------------------------------------------------------------- ~ both ways


def test_tilde_is_the_local_home_and_the_remote_login_folder(home, sshd_factory):
    sshd = sshd_factory.start(password=True)
    data = os.urandom(300000)
    (home / "up.bin").write_bytes(data)

    def copy(local, remote, action):
        run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, local, remote,
                                       action), home)
        assert run.status == 0, run.stderr

    copy("~/up.bin", "~/in-home.bin", "put")
    assert (sshd.account_home / "in-home.bin").read_bytes() == data
    copy("~/up.bin", "~", "put")  # the login folder takes the file under its own name
    assert (sshd.account_home / "up.bin").read_bytes() == data
    copy("~/down.bin", "~/in-home.bin", "get")
    assert (home / "down.bin").read_bytes() == data
    copy("~", "~//in-home.bin", "get")  # a folder target: under the remote name
    assert (home / "in-home.bin").read_bytes() == data
    assert not (home / "~").exists() and not (sshd.account_home / "~").exists()


# ---------------------------------------------------------------- local failures first


@pytest.fixture
def listener():
    """A port that must see no connection."""
    server = socket.create_server(("127.0.0.1", 0))
    server.setblocking(False)
    yield server
    server.close()


def assert_no_connection(listener):
    with pytest.raises(BlockingIOError):
        listener.accept()[0].close()


@pytest.fixture
def shared_folder():
    """A folder any account can reach, for the runs made as nobody."""
    folder = Path(tempfile.mkdtemp(prefix="kx-local-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def as_nobody():
    """Root reads and writes anything: the permission cases run as nobody."""
    if os.geteuid() != 0:
        return None
    nobody = pwd.getpwnam("nobody")
    return lambda: (os.setgid(nobody.pw_gid), os.setuid(nobody.pw_uid))


def local_case(folder, name):
    """The local path of each case and the reason the system gives for it."""
    (folder / "file").write_text("x")
    (folder / "locked").write_text("x")
    (folder / "locked").chmod(0)
    (folder / "shut").mkdir(mode=0o555)
    (folder / "dir").mkdir()
    os.mkfifo(folder / "fifo")
    return {
        "put-missing": ("put", folder / "none.bin", "No such file or directory"),
        "put-missing-folder": ("put", folder / "none" / "x.bin", "No such file or directory"),
        "put-unreadable": ("put", folder / "locked", "Permission denied"),
        "put-folder": ("put", folder / "dir", "Is a directory"),
        "put-fifo": ("put", folder / "fifo", "Not a regular file"),
        "put-under-a-file": ("put", folder / "file" / "x.bin", "Not a directory"),
        "get-missing-folder": ("get", folder / "none" / "x.bin", "No such file or directory"),
        "get-unwritable-folder": ("get", folder / "shut" / "x.bin", "Permission denied"),
        "get-unwritable-folder-target": ("get", folder / "shut", "Permission denied"),
        "get-under-a-file": ("get", folder / "file" / "x.bin", "Not a directory"),
    }[name]


@pytest.mark.parametrize("name", [
    "put-missing", "put-missing-folder", "put-unreadable", "put-folder", "put-fifo",
    "put-under-a-file", "get-missing-folder", "get-unwritable-folder",
    "get-unwritable-folder-target", "get-under-a-file"])
def test_a_local_failure_is_named_before_connecting(shared_folder, listener, name):
    action, local, reason = local_case(shared_folder, name)
    port = listener.getsockname()[1]
    proc = subprocess.run([KESTRIX, *command_line(port, "u", "pw", local, "r.bin", action)],
                          capture_output=True, env=kestrix_env(shared_folder), cwd=shared_folder,
                          timeout=60, preexec_fn=as_nobody())
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert proc.stderr.decode() == f"Unable to open local file {local}: {reason}\n"
    assert_no_connection(listener)


# ---------------------------------------------------------------- -passfile


def test_the_password_file_logs_in(home, sshd_factory):
    sshd = sshd_factory.start(password=True)
    passfile = home / "pw"
    passfile.write_text(f"{sshd.password}\r\nsecond line\n")
    passfile.chmod(0o600)
    run = run_kestrix(["-h:127.0.0.1", f"-port:{sshd.port}", f"-u:{sshd.user}",
                       "-passfile:~/pw", "-f:got.bin", "-r:missing.bin", "-a:get"], home)
    assert run.status == LOGGED_IN, run.stderr
    assert "Accepted password" in sshd.log.read_text()
    assert sshd.password not in run.stdout + run.stderr


def password_file_case(folder, name):
    path = folder / name
    if name == "mode-0644":
        path.write_text("secret\n")
        path.chmod(0o644)
        return path, ("group or others may use it (mode 0644); it must be for its owner only "
                      "(chmod 600)")
    if name == "mode-0604":
        path.write_text("secret\n")
        path.chmod(0o604)
        return path, ("group or others may use it (mode 0604); it must be for its owner only "
                      "(chmod 600)")
    if name == "folder":
        path.mkdir()
        return path, "it is a folder"
    if name == "fifo":
        os.mkfifo(path, 0o600)
        return path, "it is not a regular file (a device, pipe or socket)"
    return path, "no such file"


@pytest.mark.parametrize("name", ["mode-0644", "mode-0604", "folder", "fifo", "missing"])
def test_an_unfit_password_file_is_refused_before_connecting(home, listener, name):
    path, problem = password_file_case(home, name)
    port = listener.getsockname()[1]
    run = run_kestrix(["-h:127.0.0.1", f"-port:{port}", "-u:u", f"-passfile:{path}",
                       "-f:l.bin", "-r:r.bin", "-a:get"], home, timeout=60)
    assert run.status == 1
    assert run.stderr == f"Invalid password file for -passfile: {path}: {problem}\n"
    assert "secret" not in run.stdout + run.stderr
    assert_no_connection(listener)


def test_a_password_and_a_password_file_together_are_refused(home, listener):
    passfile = home / "pw"
    passfile.write_text("secret\n")
    passfile.chmod(0o600)
    port = listener.getsockname()[1]
    run = run_kestrix(command_line(port, "u", "pw", "l.bin", "r.bin", "get",
                                   f"-passfile:{passfile}"), home)
    assert run.status == 1
    assert run.stdout.startswith("Invalid value for -passfile: -p gives the password already; "
                                 "use one of them\nUsage: ")
    assert_no_connection(listener)


# ---------------------------------------------------------------- key logins without -p


def key_login(sshd, home, *extra) -> Run:
    return run_kestrix(["-h:127.0.0.1", f"-port:{sshd.port}", f"-u:{sshd.user}",
                        "-f:got.bin", "-r:missing.bin", "-a:get", *extra], home)


def password_attempts(sshd) -> list:
    return re.findall(r"method password|Failed password|Accepted password",
                      sshd.log.read_text())


@pytest.mark.parametrize("extra", [["-i:~/.ssh/work_key"], ["-auth:publickey"]],
                         ids=["i", "auth"])
def test_a_key_login_needs_no_password_and_sends_none(home, sshd_factory, extra):
    sshd = sshd_factory.start(password=True, log_level="DEBUG1")
    key = make_key(home, "ed25519", name="work_key" if extra[0].startswith("-i") else None)
    authorize(sshd, key)
    run = key_login(sshd, home, *extra)
    assert "Authentication methods: publickey,password\n" in run.stdout
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN
    assert "Accepted publickey" in sshd.log.read_text()
    assert password_attempts(sshd) == []


def test_a_password_only_server_says_no_password_was_given(home, sshd_factory):
    sshd = sshd_factory.start(password=True, kbdint=True, pubkey=False, log_level="DEBUG1")
    run = key_login(sshd, home, "-auth:publickey")
    assert run.status == 3
    assert run.stderr.endswith(
        f"{NO_PASSWORD}Reason: the server offers only password,keyboard-interactive\n"
        "all done\n")
    assert password_attempts(sshd) == []


def test_a_second_step_that_needs_a_password_is_not_tried_without_one(home, sshd_factory):
    sshd = sshd_factory.start(password=True, log_level="DEBUG1",
                              extra="AuthenticationMethods publickey,password")
    authorize(sshd, make_key(home, "ed25519"))
    run = key_login(sshd, home, "-i:~/.ssh/id_ed25519")
    assert "the server also requires password\n" in run.stdout, run.stderr
    assert run.status == 3
    assert run.stderr.endswith(
        f"{NO_PASSWORD}Reason: the server also requires password\nall done\n")
    assert password_attempts(sshd) == []


def test_without_a_password_a_server_offering_neither_is_not_told_about_one(scripted, home):
    server = scripted(Script(password="pw", auth_methods_sent=b"hostbased"))
    run = run_kestrix(["-h:127.0.0.1", f"-port:{server.port}", "-u:u", "-auth:publickey",
                       "-f:got.bin", "-r:missing.bin", "-a:get"], home)
    assert run.status == 3
    assert "The login method asked for is not offered.\n" in run.stderr
    assert NO_PASSWORD not in run.stderr
