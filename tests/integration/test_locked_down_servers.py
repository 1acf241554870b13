"""Servers set up as production and hosted SFTP servers often are: sftp-server
with lists of refused or allowed requests, internal-sftp in a chroot, forced
commands that print text before or instead of the SFTP server, and
connections that end without a disconnect message."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import (KESTRIX, SSHD, SSHD10, TEST_ACCOUNT, command_line, kestrix_env,
                      run_kestrix, run_on_terminal)
from cutting_proxy import CuttingProxy
from scripted_server import Script

OLD = b"the old target\n"
VERSIONS = ["9.2", "10"]


def programs(version):
    """The sshd of this OpenSSH version and its sftp-server."""
    if version == "9.2":
        return SSHD, "/usr/lib/openssh/sftp-server"
    if not SSHD10 or not os.access(SSHD10, os.X_OK):
        pytest.skip("OpenSSH 10's sshd is not built (run scripts/setup)")
    return SSHD10, str(Path(SSHD10).parents[1] / "libexec" / "sftp-server")


class Server:
    """A running sshd: where its user's files are here, and their remote names."""

    def __init__(self, sshd, folder, prefix):
        self.sshd = sshd
        self.port = sshd.port
        self.folder = Path(folder)
        self.prefix = prefix

    def remote(self, name):
        return f"{self.prefix}/{name}"

    def place(self, name, data=OLD, mode=0o644):
        path = self.folder / name
        path.write_bytes(data)
        path.chmod(mode)
        shutil.chown(path, TEST_ACCOUNT, TEST_ACCOUNT)
        return path

    def args(self, local, name, action, port=None, *extra):
        return command_line(port or self.port, self.sshd.user, self.sshd.password, local,
                            self.remote(name), action, *extra)

    def run(self, home, local, name, action, *extra, port=None):
        return run_kestrix(self.args(local, name, action, port, *extra), home)


@pytest.fixture
def sftp_server(sshd_factory, tmp_path):
    """Factory: an sshd whose SFTP is `sftp-server ARGS` (a forced command,
    since a second Subsystem line is refused), or the given forced command,
    in which {sftp_server} names the version's sftp-server. The test's files
    are in a folder of its own in the account's home, which all tests share."""

    def start(version, args="", command=None):
        sshd, sftp = programs(version)
        forced = (command or "{sftp_server} " + args).format(sftp_server=sftp)
        server = sshd_factory.start(password=True, sshd=sshd, extra=f"ForceCommand {forced}")
        folder = server.account_home / tmp_path.name
        folder.mkdir(exist_ok=True)
        shutil.chown(folder, TEST_ACCOUNT, TEST_ACCOUNT)
        return Server(server, folder, str(folder))

    return start


@pytest.fixture
def chrooted(sshd_factory):
    """Factory: internal-sftp with ARGS in a chroot. sshd wants every folder
    up to the chroot owned by root and writable by no one else, which /tmp is
    not; so it is made under /run. The user writes in its folder upload/."""
    roots, mounts = [], []

    def start(version, args, disk_size=None):
        """disk_size: upload/ is a file system of that size ("1m")."""
        sshd, _ = programs(version)
        root = Path(tempfile.mkdtemp(prefix=f"kestrix-chroot-{TEST_ACCOUNT}-", dir="/run"))
        roots.append(root)
        root.chmod(0o755)
        upload = root / "upload"
        upload.mkdir()
        if disk_size:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={disk_size}", "tmpfs",
                               str(upload)], capture_output=True).returncode != 0:
                pytest.skip("cannot mount a small file system here")
            mounts.append(upload)
        shutil.chown(upload, TEST_ACCOUNT, TEST_ACCOUNT)
        server = sshd_factory.start(password=True, sshd=sshd, extra=(
            f"ChrootDirectory {root}\nForceCommand internal-sftp {args}"))
        return Server(server, upload, "/upload")

    yield start
    for mount in mounts:
        subprocess.run(["umount", str(mount)], check=False)
    for root in roots:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------- modes


def refusing(sftp_server, chrooted, setup, version):
    if setup == "chroot":
        return chrooted(version, "-P setstat,fsetstat")
    return sftp_server(version, setup)


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("setup, refused", [
    ("-P setstat,fsetstat", True),
    ("-P fsetstat", False),  # SETSTAT by name still sets the bits
    ("chroot", True),
])
@pytest.mark.parametrize("target_mode, source_mode, private", [
    (0o640, 0o644, True),
    (0o644, 0o600, False),
    (None, 0o640, False),    # a new target: no bits to set afterwards
], ids=["private-target", "open-target", "new-target"])
def test_an_upload_completes_where_the_server_refuses_to_set_modes(
        sftp_server, chrooted, home, tmp_path, version, setup, refused, target_mode,
        source_mode, private):
    server = refusing(sftp_server, chrooted, setup, version)
    data = os.urandom(300000)
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    source.chmod(source_mode)
    if target_mode is not None:
        server.place("s.bin", mode=target_mode)
    run = server.run(home, source, "s.bin", "put")
    assert run.status == 0, run.stderr
    target = server.folder / "s.bin"
    assert target.read_bytes() == data
    assert not (server.folder / ".s.bin.kestrix-part").exists()
    if target_mode is None or not refused:
        assert "not set" not in run.stderr
        assert stat.S_IMODE(target.stat().st_mode) == (target_mode or source_mode)
        return
    line = (f"Permissions {target_mode:04o} not set: {server.remote('s.bin')}: Permission "
            f"denied (SFTP status 3); it has the server's default for a new file (at most "
            f"{source_mode:04o})")
    if private:
        line += f", not as private as {target_mode:04o}"
    assert line + "\n" in run.stderr
    assert stat.S_IMODE(target.stat().st_mode) == source_mode


# ---------------------------------------------------------------- refusals name their file


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("existing", [False, True], ids=["new-target", "existing-target"])
def test_a_full_remote_disk_names_the_file_and_keeps_the_target(chrooted, home, tmp_path,
                                                                version, existing):
    server = chrooted(version, "", disk_size="1m")
    if existing:
        server.place("s.bin")
    source = tmp_path / "s.bin"
    # Well past the 2 MiB that writes run ahead, so a write call meets the refusal.
    source.write_bytes(os.urandom(8 * 1024 * 1024))
    run = server.run(home, source, "s.bin", "put")
    assert run.status == 5, run.stderr
    assert "libssh2_sftp_write failed with code -31\n" in run.stdout
    assert "Reason: /upload/.s.bin.kestrix-part: Failure (SFTP status 4)\n" in run.stderr
    target = server.folder / "s.bin"
    assert target.read_bytes() == OLD if existing else not target.exists()


def test_a_refused_open_names_the_file(sftp_server, home, tmp_path):
    server = sftp_server("9.2", "-P open")
    run = server.run(home, tmp_path / "l", "r.bin", "get")
    assert run.status == 4
    assert (f"Unable to open file with SFTP\nReason: {server.remote('r.bin')}: Permission "
            "denied (SFTP status 3)\n") in run.stderr


# ---------------------------------------------------------------- FSTAT


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("args, size_known", [
    ("-P fstat", True),
    ("-p open,read,close,stat,lstat,realpath", True),  # an allow list without FSTAT
    ("-P fstat,stat", False),
], ids=["fstat-refused", "fstat-not-allowed", "fstat-and-stat-refused"])
@pytest.mark.parametrize("existing", [False, True], ids=["new-target", "existing-target"])
def test_a_download_completes_where_the_server_refuses_fstat(
        sftp_server, home, tmp_path, version, args, size_known, existing):
    server = sftp_server(version, args)
    data = os.urandom(500000)
    server.place("r.bin", data, 0o640)
    local = tmp_path / "r.bin"
    if existing:
        local.write_bytes(OLD)
    run = server.run(home, local, "r.bin", "get")
    assert run.status == 0, run.stderr
    assert local.read_bytes() == data
    assert "libssh2_sftp_read with code 0\n" in run.stdout
    unknown = (f"Size unknown: the server refused FSTAT and STAT of {server.remote('r.bin')}: "
               "Permission denied (SFTP status 3); copying to the end of the file\n")
    assert (unknown in run.stderr) == (not size_known)


# ---------------------------------------------------------------- text instead of SFTP


TEXT_CASES = {
    # (forced command, the reason's quote); {sftp_server} is the version's.
    "stdout-then-sftp": ("echo Welcome to the file server; exec {sftp_server}",
                         "Welcome to the file server"),
    "stdout-then-exit": ('echo "Account on hold: call the helpdesk"; exit 1',
                         "Account on hold: call the helpdesk"),
    "short-stdout": ("echo Bye; exit 1", "Bye"),
    "two-lines": ("printf 'Closed today\\r\\nCome back tomorrow\\r\\n'; exit 1",
                  "Closed today\\nCome back tomorrow"),
    "long-text": ("printf '%0300d' 0; exit 1", "0" * 200 + "..."),
}


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("case", TEXT_CASES)
@pytest.mark.parametrize("action", ["get", "put"])
def test_text_instead_of_sftp_is_quoted_and_the_target_kept(
        sftp_server, home, tmp_path, version, case, action):
    command, quote = TEXT_CASES[case]
    server = sftp_server(version, command=command)
    local = tmp_path / "local.bin"
    if action == "get":
        local.write_bytes(OLD)
        server.place("remote.bin", b"new contents")
    else:
        local.write_bytes(b"new contents")
        server.place("remote.bin")
    run = server.run(home, local, "remote.bin", action)
    assert run.status == 4, run.stderr
    assert ("libssh2_sftp_init()!\nUnable to init SFTP session\n"
            f'Reason: the server printed text instead of starting SFTP: "{quote}"\n'
            ) in run.stderr
    kept = local if action == "get" else server.folder / "remote.bin"
    assert kept.read_bytes() == OLD
    assert not list(tmp_path.glob(".*kestrix-part")) and not list(
        server.folder.glob(".*kestrix-part"))


@pytest.mark.parametrize("version", VERSIONS)
def test_a_forced_command_that_prints_only_on_standard_error_is_named(sftp_server, home,
                                                                      tmp_path, version):
    """sshd drops a subsystem's standard error, so there is no text to quote."""
    server = sftp_server(version, command='echo "Account on hold" >&2; exit 1')
    run = server.run(home, tmp_path / "l", "r", "get")
    assert run.status == 4
    assert ("Unable to init SFTP session\n"
            "Reason: the server closed the SFTP channel before SFTP started\n") in run.stderr


@pytest.mark.parametrize("out, err, quote", [
    (b"", b"Account on hold: call the helpdesk\r\n", "Account on hold: call the helpdesk"),
    (b"Welcome\n", b"Account on hold\n", "Welcome\\nAccount on hold"),
])
def test_text_on_both_streams_of_a_server_that_sends_it_is_quoted(scripted, home, out, err,
                                                                  quote):
    server = scripted(Script(password="pw", sftp_start_text=(out, err)))
    run = run_kestrix(command_line(server.port, "tuvik", "pw", "l", "/r", "get"), home)
    assert run.status == 4
    assert ("Unable to init SFTP session\n"
            f'Reason: the server printed text instead of starting SFTP: "{quote}"\n'
            ) in run.stderr


@pytest.mark.parametrize("version", VERSIONS)
def test_text_on_standard_error_before_sftp_does_not_stop_the_copy(sftp_server, home,
                                                                   tmp_path, version):
    server = sftp_server(version, command="echo Welcome >&2; exec {sftp_server}")
    data = os.urandom(200000)
    server.place("r.bin", data)
    local = tmp_path / "r.bin"
    assert server.run(home, local, "r.bin", "get").status == 0
    assert local.read_bytes() == data
    put = server.run(home, local, "again.bin", "put")
    assert put.status == 0, put.stderr
    assert (server.folder / "again.bin").read_bytes() == data


def test_the_servers_text_is_made_safe_for_a_terminal(sftp_server, home, tmp_path):
    server = sftp_server("9.2", command="printf 'Hold\\033]0;owned\\007\\033[2J'; exit 1")
    status, screen, _ = run_on_terminal(server.args(tmp_path / "l", "r", "get"), home)
    assert status == 4
    assert ('Reason: the server printed text instead of starting SFTP: '
            '"Hold\\033]0;owned\\007\\033[2J"\r\n') in screen
    assert "\x1b" not in screen


# ---------------------------------------------------------------- lost connections


LOST = {"fin": "the server closed the connection {stage}",
        "rst": "the connection was lost {stage} (Connection reset by peer)"}
SIZE = 4 * 1024 * 1024


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("action", ["get", "put"])
@pytest.mark.parametrize("how", ["fin", "rst"])
@pytest.mark.parametrize("existing", [False, True], ids=["new-target", "existing-target"])
def test_a_connection_cut_during_the_copy_is_named_in_words(
        sftp_server, home, tmp_path, version, action, how, existing):
    server = sftp_server(version)
    data = os.urandom(SIZE)
    local = tmp_path / "local.bin"
    if action == "get":
        server.place("remote.bin", data)
        if existing:
            local.write_bytes(OLD)
        proxy = CuttingProxy(server.port, "down", SIZE // 2, how)
    else:
        local.write_bytes(data)
        if existing:
            server.place("remote.bin")
        proxy = CuttingProxy(server.port, "up", SIZE // 2, how)
    run = server.run(home, local, "remote.bin", action, port=proxy.port)
    assert run.status == 5, run.stderr
    stage = "during the download" if action == "get" else "during the upload"
    assert f"Reason: {LOST[how].format(stage=stage)}\n" in run.stderr, run.stderr
    if action == "get":
        target, partial = local, tmp_path / ".local.bin.kestrix-part"
    else:
        target, partial = server.folder / "remote.bin", server.folder / ".remote.bin.kestrix-part"
    if existing:
        assert target.read_bytes() == OLD
    else:
        assert not target.exists()
    assert partial.exists()
    assert f"Partial file kept: {partial if action == 'get' else server.remote(partial.name)}" \
        in run.stderr


def test_the_librarys_own_text_stays_under_verbose(sftp_server, home, tmp_path):
    server = sftp_server("9.2")
    server.place("remote.bin", os.urandom(SIZE))
    proxy = CuttingProxy(server.port, "down", SIZE // 2, "fin")
    run = server.run(home, tmp_path / "l", "remote.bin", "get", "-v:1", port=proxy.port)
    assert run.status == 5
    line = next(l for l in run.stderr.splitlines() if l.startswith("Reason: "))
    assert line.startswith("Reason: the server closed the connection during the download [libssh2: ")


@pytest.fixture
def expired_account(sshd_factory):
    """The test account, expired for as long as the test runs."""
    subprocess.run(["usermod", "-e", "1", TEST_ACCOUNT], check=True)
    yield
    subprocess.run(["usermod", "-e", "", TEST_ACCOUNT], check=True)


@pytest.mark.parametrize("version", VERSIONS)
def test_an_expired_account_is_named_in_words(sshd_factory, expired_account, home, tmp_path,
                                              version):
    sshd, _ = programs(version)
    server = sshd_factory.start(password=True, sshd=sshd)
    run = run_kestrix(command_line(server.port, server.user, server.password, tmp_path / "l",
                                   "r", "get"), home)
    assert run.status == 3, run.stderr
    assert ("Authentication by settings.password.c_str() failed.\nReason: the server closed the "
            "connection while waiting for the answer to the password\n") in run.stderr


@pytest.mark.parametrize("version", VERSIONS)
def test_login_grace_time_passing_while_an_answer_is_typed_is_named_in_words(
        sshd_factory, home, tmp_path, version):
    sshd, _ = programs(version)
    server = sshd_factory.start(password=False, kbdint=True, pubkey=False, sshd=sshd,
                                extra="LoginGraceTime 1")
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, server.user, "unused", tmp_path / "l",
                                                    "r", "get")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=kestrix_env(home), cwd=home)
    # The answer comes well after the prompt, which is on standard output:
    # OpenSSH 10 was seen to end the login up to about 3 seconds after a
    # grace time of 1.
    out = b""
    while b"Prompt 0 from server" not in out:
        line = proc.stdout.readline()
        assert line, proc.stderr.read()
        out += line
    time.sleep(5)
    proc.stdin.write(server.password.encode() + b"\n")
    proc.stdin.flush()
    err = proc.communicate(timeout=60)[1]
    assert proc.returncode == 3, err
    assert (b"Reason: the server closed the connection during the keyboard-interactive "
            b"login\n") in err
