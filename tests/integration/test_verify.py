"""-verify:1 compares a SHA-256 of the whole source with one of the whole
copy before the copy takes the target's place, and a source that changes
while it is copied fails the copy: an old target is never replaced by a file
that is no copy of any version of its source."""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import command_line, free_port, run_kestrix
from test_dropbear import dropbear  # noqa: F401 (a fixture)
from test_partial_files import OLD, once_grown, partial_of, signal_once_grown
from test_unanswering_sftp import responder_sshd, served

MiB = 1024 * 1024
FAKE_HASH = "0" * 64


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def verified_line(data: bytes, source="sha256sum") -> str:
    return f"Verified: SHA-256 {sha256(data)} of both ends (the server's from {source})\n"


def owned_by_account(sshd_factory, path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    shutil.chown(path, sshd_factory.user, sshd_factory.user)
    return path


def copy_with_verify(port, sshd_factory, home, tmp_path, name, data, action, *extra):
    """Copies `data` under `name` each way with -verify:1; returns the run
    and the target."""
    remote = sshd_factory.account_home / name
    local = tmp_path / name
    source, target = (local, remote) if action == "put" else (remote, local)
    owned_by_account(sshd_factory, source, data)
    run = run_kestrix(command_line(port, sshd_factory.user, sshd_factory.password, local,
                                   remote, action, "-verify:1", *extra), home)
    return run, target


def no_partial_left(target: Path):
    partial = partial_of(target)
    return not partial.exists() and not partial.with_name(partial.name + ".source").exists()


@pytest.fixture
def shell_sshd(sshd_factory):
    return sshd_factory.start(password=True)


@pytest.mark.parametrize("streams", [1, 4])
@pytest.mark.parametrize("size", [0, 1, 9 * MiB + 12345])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_verified_copy_names_its_sha256(shell_sshd, sshd_factory, home, tmp_path, action,
                                          size, streams):
    data = os.urandom(size)
    run, target = copy_with_verify(shell_sshd.port, sshd_factory, home, tmp_path, "f.bin", data,
                                   action, f"-streams:{streams}")
    assert run.status == 0, run.stdout + run.stderr
    assert verified_line(data) in run.stdout
    assert target.read_bytes() == data
    assert no_partial_left(target)


@pytest.mark.parametrize("streams", [1, 4])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_resumed_copy_is_verified_whole(shell_sshd, sshd_factory, home, tmp_path, action,
                                          streams):
    data = os.urandom(24 * MiB)
    remote = sshd_factory.account_home / "big.bin"
    local = tmp_path / "big.bin"
    source, target = (local, remote) if action == "put" else (remote, local)
    owned_by_account(sshd_factory, source, data)
    args = command_line(shell_sshd.port, sshd_factory.user, sshd_factory.password, local,
                        remote, action)
    cut = signal_once_grown([*args, "-b:1000"], home, partial_of(target), 4 * MiB,
                            signal.SIGTERM)
    assert cut.status == -signal.SIGTERM, cut.stderr
    run = run_kestrix([*args, "-resume:1", "-verify:1", f"-streams:{streams}"], home)
    assert run.status == 0, run.stdout + run.stderr
    assert re.search(r"^Resumed at [1-9]\d* bytes$", run.stdout, re.M)
    assert verified_line(data) in run.stdout
    assert target.read_bytes() == data


@pytest.mark.parametrize("action", ["get", "put"])
def test_dropbear_verifies_with_its_shell(dropbear, sshd_factory, home, tmp_path,  # noqa: F811
                                          action):
    data = os.urandom(3 * MiB + 5)
    run, target = copy_with_verify(dropbear, sshd_factory, home, tmp_path, "d.bin", data, action)
    assert run.status == 0, run.stdout + run.stderr
    assert verified_line(data) in run.stdout
    assert target.read_bytes() == data


PROFTPD = "/usr/sbin/proftpd"
NOBODY = 65534


@pytest.fixture
def proftpd():
    """ProFTPD's mod_sftp on a free port, with one account of its own
    (mod_auth_file) whose files belong to nobody; yields (port, home)."""
    if not os.access(PROFTPD, os.X_OK) or os.geteuid() != 0:
        pytest.skip("ProFTPD is not installed, or it needs root to start")
    # Its account files are read once it runs as nobody: in a folder
    # nobody may enter.
    base = Path(tempfile.mkdtemp(prefix="kestrix-proftpd-"))
    base.chmod(0o755)
    home = base / "home"
    home.mkdir()
    os.chown(home, NOBODY, NOBODY)
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "",
                    "-f", str(base / "host_key")], check=True)
    hashed = subprocess.run(["openssl", "passwd", "-6", "pw"], capture_output=True, text=True,
                            check=True).stdout.strip()
    (base / "passwd").write_text(f"kx:{hashed}:{NOBODY}:{NOBODY}::{home}:/bin/sh\n")
    (base / "group").write_text(f"nogroup:x:{NOBODY}:\n")
    for private in ("passwd", "group"):
        (base / private).chmod(0o600)
    port = free_port()
    (base / "proftpd.conf").write_text(f"""\
ServerType standalone
Port 0
PidFile {base}/pid
ScoreboardFile {base}/scoreboard
DelayTable none
WtmpLog off
UseIPv6 off
User nobody
Group nogroup
LoadModule mod_sftp.c
<VirtualHost 127.0.0.1>
  Port {port}
  SFTPEngine on
  SFTPLog {base}/sftp.log
  SFTPHostKey {base}/host_key
  SFTPAuthMethods password
  AuthOrder mod_auth_file.c
  AuthUserFile {base}/passwd
  AuthGroupFile {base}/group
  RequireValidShell off
  DefaultRoot ~
</VirtualHost>
""")
    proc = subprocess.Popen([PROFTPD, "-n", "-q", "-c", str(base / "proftpd.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(base / "proftpd.log", "wb"))
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"ProFTPD did not start: {(base / 'proftpd.log').read_text()}")
            time.sleep(0.05)
    yield port, home
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("action", ["get", "put"])
def test_proftpd_hashes_with_check_file_handle(proftpd, home, tmp_path, action):
    port, account_home = proftpd
    data = os.urandom(2 * MiB + 3)
    local = tmp_path / "p.bin"
    source, target = (local, account_home / "p.bin") if action == "put" else \
        (account_home / "p.bin", local)
    source.write_bytes(data)
    os.chown(source, NOBODY, NOBODY)
    run = run_kestrix(command_line(port, "kx", "pw", local, "p.bin", action, "-verify:1"), home)
    assert run.status == 0, run.stdout + run.stderr
    assert verified_line(data, "check-file-handle") in run.stdout
    assert target.read_bytes() == data


# Each would read as more than one file name, or as an option, or run a
# command, if a shell read it.
HOSTILE_NAMES = ["with space", "it's \"quoted\"", "a;touch pwned", "$(touch pwned)",
                 "`touch pwned`", "-leading", "new\nline", "trailing\n"]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_hostile_remote_name_is_hashed_as_that_one_file(shell_sshd, sshd_factory, home,
                                                          tmp_path, action, name):
    # Files a misread name would hash instead.
    for decoy in ("with", "space", "a", "it", "-", "new", "line", "trailing"):
        owned_by_account(sshd_factory, sshd_factory.account_home / decoy, b"decoy")
    data = os.urandom(100000)
    run, target = copy_with_verify(shell_sshd.port, sshd_factory, home, tmp_path, name, data,
                                   action)
    assert run.status == 0, run.stdout + run.stderr
    assert verified_line(data) in run.stdout
    assert target.read_bytes() == data
    assert not (sshd_factory.account_home / "pwned").exists()


def lying_sshd(sshd_factory, script):
    """A shell account whose PATH finds a sha256sum of this script first."""
    folder = sshd_factory.base / f"fakebin-{len(sshd_factory.procs)}"
    folder.mkdir()
    fake = folder / "sha256sum"
    fake.write_text("#!/bin/sh\n" + script)
    fake.chmod(0o755)
    return sshd_factory.start(password=True, extra=f"SetEnv PATH={folder}:/usr/bin:/bin")


@pytest.mark.parametrize("script, status, line", [
    (f"cat >/dev/null; echo '{FAKE_HASH}  -'\n", 5, "Verification failed: SHA-256 of "),
    ("cat >/dev/null\n", 0, "Not verified: sha256sum printed no SHA-256 of the file"),
    ("/usr/bin/sha256sum | tee /dev/stderr\n/usr/bin/sha256sum </dev/null\n", 0,
     "Not verified: sha256sum printed no SHA-256 of the file"),
    ("/usr/bin/sha256sum; /usr/bin/sha256sum </dev/null\n", 0,
     "Not verified: sha256sum printed no SHA-256 of the file"),
    ("cat >/dev/null; exec yes\n", 0, "Not verified: sha256sum printed no SHA-256 of the file"),
], ids=["another-hash", "nothing", "two-lines", "two-hashes", "endless"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_lying_hash_command_never_verifies(sshd_factory, home, tmp_path, action, script,
                                             status, line):
    sshd = lying_sshd(sshd_factory, script)
    data = os.urandom(200000)
    target = (tmp_path if action == "get" else sshd_factory.account_home) / "t.bin"
    owned_by_account(sshd_factory, target, OLD)
    run, target = copy_with_verify(sshd.port, sshd_factory, home, tmp_path, "t.bin", data,
                                   action)
    assert "Verified" not in run.stdout
    assert run.status == status, run.stdout + run.stderr
    assert line in run.stderr
    assert target.read_bytes() == (OLD if status else data)
    assert no_partial_left(target)
    if status:
        assert f"Partial file removed: {partial_of(target)} (it is not a copy of the source; " \
            in run.stderr


def test_without_sha256sum_shasum_hashes(sshd_factory, home, tmp_path):
    sshd = lying_sshd(sshd_factory, "echo 'sha256sum: not found' >&2; exit 127\n")
    data = os.urandom(1000)
    run, _ = copy_with_verify(sshd.port, sshd_factory, home, tmp_path, "m.bin", data, "put")
    assert run.status == 0, run.stdout + run.stderr
    assert verified_line(data, "shasum -a 256") in run.stdout


@pytest.mark.parametrize("action", ["get", "put"])
def test_an_sftp_only_account_is_not_verified(sshd_factory, home, tmp_path, action):
    sshd = sshd_factory.start(password=True, extra="ForceCommand internal-sftp")
    data = os.urandom(50000)
    run, target = copy_with_verify(sshd.port, sshd_factory, home, tmp_path, "s.bin", data, action)
    assert run.status == 0, run.stdout + run.stderr
    assert re.search(r"^Not verified: ", run.stderr, re.M)
    assert "Verified" not in run.stdout
    assert target.read_bytes() == data


def test_the_servers_hash_time_has_a_line_of_its_own(shell_sshd, sshd_factory, home, tmp_path):
    data = os.urandom(1000)
    run, _ = copy_with_verify(shell_sshd.port, sshd_factory, home, tmp_path, "v.bin", data,
                              "get", "-v:1")
    assert run.status == 0, run.stdout + run.stderr
    assert re.search(r"^Server's hash: \d+\.\d{3} seconds \(sha256sum\)$", run.stderr, re.M)


@pytest.mark.parametrize("mode, line", [
    ("check-file", "Verified: SHA-256 {sha256} of both ends (the server's from "
                   "check-file-handle)\n"),
    ("check-file-md5", "Verified: MD5 {md5} of both ends (the server's from check-file-handle)\n"),
])
def test_check_file_handle_gives_the_servers_hash(sshd_factory, home, tmp_path, mode, line):
    size = 300000
    sshd = responder_sshd(sshd_factory, size, mode)
    local = tmp_path / "c.bin"
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, local, "/served", "get",
                                   "-verify:1"), home)
    data = served(size)
    assert run.status == 0, run.stdout + run.stderr
    assert line.format(sha256=sha256(data), md5=hashlib.md5(data).hexdigest()) in run.stdout
    assert local.read_bytes() == data


def test_a_check_file_hash_that_differs_fails_the_copy(sshd_factory, home, tmp_path):
    sshd = responder_sshd(sshd_factory, 300000, "check-file-lies")
    local = owned_by_account(sshd_factory, tmp_path / "c.bin", OLD)
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, local, "/served", "get",
                                   "-verify:1"), home)
    assert run.status == 5, run.stdout + run.stderr
    assert "Verification failed: SHA-256 of " in run.stderr
    assert "the server's (check-file-handle) of /served is " in run.stderr
    assert local.read_bytes() == OLD
    assert no_partial_left(local)


# ---------------------------------------------------------------- a changing source


def test_a_remote_source_replaced_during_a_download_fails_it(sshd_factory, home, tmp_path):
    sshd = responder_sshd(sshd_factory, 300000, "replaced")
    local = owned_by_account(sshd_factory, tmp_path / "r.bin", OLD)
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, local, "/served", "get"),
                      home)
    assert run.status == 5, run.stdout + run.stderr
    assert ("The source changed during the copy: /served: its modification time changed\n"
            in run.stderr)
    assert local.read_bytes() == OLD
    assert no_partial_left(local)
    assert "Partial file kept" not in run.stderr


def append_to(source: Path):
    def act(_proc):
        with open(source, "ab") as out:
            out.write(b"written while it was copied")
    return act


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_source_written_during_the_copy_fails_it(shell_sshd, sshd_factory, home, tmp_path,
                                                   action):
    size = 24 * MiB
    remote = sshd_factory.account_home / "w.bin"
    local = tmp_path / "w.bin"
    source, target = (local, remote) if action == "put" else (remote, local)
    owned_by_account(sshd_factory, source, os.urandom(size))
    owned_by_account(sshd_factory, target, OLD)
    args = command_line(shell_sshd.port, sshd_factory.user, sshd_factory.password, local, remote,
                        action, "-b:1000")
    run = once_grown(args, home, partial_of(target), 4 * MiB, append_to(source))
    assert run.status == 5, run.stdout + run.stderr
    assert re.search(rf"^The source changed during the copy: {re.escape(str(source))}: its size "
                     rf"went from {size} to \d+ bytes$", run.stderr, re.M)
    assert target.read_bytes() == OLD
    assert no_partial_left(target)
