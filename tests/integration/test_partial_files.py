"""A copy is written under a partial name and replaces its target only once
complete: a failed or interrupted run keeps the old target and leaves a
partial file that -resume:1 continues."""

import hashlib
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import asyncssh
import pytest

from conftest import KESTRIX, Run, command_line, kestrix_env, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
OLD = b"the old version, kept"
KEPT_LINE = re.compile(r"^Partial file kept: (.+) \(run again with -resume:1 to continue\)$", re.M)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def partial_of(path: Path) -> Path:
    return path.with_name(f".{path.name}.kestrix-part")


def record_of(partial: Path) -> Path:
    return partial.with_name(f"{partial.name}.source")


class Server:
    """A server under test: its folder here, and its name for that folder."""

    def __init__(self, port, user, password, folder, prefix, record=None):
        self.port, self.user, self.password = port, user, password
        self.folder, self.prefix, self.record = Path(folder), prefix, record

    def remote(self, name):
        return f"{self.prefix}/{name}"

    def place(self, name, data, mode=0o644):
        path = self.folder / name
        path.write_bytes(data)
        path.chmod(mode)
        if os.geteuid() == 0:
            owner = self.folder.stat()
            os.chown(path, owner.st_uid, owner.st_gid)
        return path

    def args(self, local, name, action, *extra):
        return command_line(self.port, self.user, self.password, local, self.remote(name),
                            action, *extra)

    def run(self, home, local, name, action, *extra):
        return run_kestrix(self.args(local, name, action, *extra), home)


def scripted_server(scripted, **script):
    server = scripted(Script(password=PASSWORD, **script))
    return Server(server.port, "tuvik", PASSWORD, server.root, "", server.record)


@pytest.fixture(params=["scripted", "sshd"])
def server(request, scripted):
    if request.param == "scripted":
        return scripted_server(scripted)
    sshd = request.getfixturevalue("sshd_factory").start(password=True)
    return Server(sshd.port, sshd.user, sshd.password, sshd.account_home,
                  str(sshd.account_home))


def source_and_target(server, tmp_path, action, data, old=OLD):
    """(source, target) paths for a copy in that direction, the target holding old."""
    local, remote = tmp_path / "local.bin", server.folder / "remote.bin"
    if action == "get":
        server.place("remote.bin", data)
        local.write_bytes(old)
        return remote, local
    local.write_bytes(data)
    server.place("remote.bin", old)
    return local, remote


def with_umask(mask, action):
    old = os.umask(mask)
    try:
        return action()
    finally:
        os.umask(old)


# ---------------------------------------------------------------- command line


@pytest.mark.parametrize("option, line", [
    ("-resume:yes", "Invalid value for -resume: it must be 0 or 1\n"),
    ("-inplace:", "Invalid value for -inplace: it must be 0 or 1\n"),
])
def test_a_bad_switch_value_ends_with_1_before_connecting(home, option, line):
    # Nothing listens on port 1: a connection attempt would say so on stderr.
    run = run_kestrix(command_line(1, "u", "p", "l", "/r", "get", option), home)
    assert run.status == 1
    assert run.stdout.startswith(line + "Usage: kestrix ")
    assert run.stderr == ""


# ---------------------------------------------------------------- complete copies


@pytest.mark.parametrize("mode", [0o640, 0o755])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_complete_copy_replaces_the_target_and_leaves_no_partial(server, home, tmp_path,
                                                                   action, mode):
    data = os.urandom(3 * 1024 * 1024 + 5)
    source, target = source_and_target(server, tmp_path, action, data)
    target.chmod(mode)
    # A second name of the old file: a copy through a partial file leaves it
    # as it was, one written in place would change it too.
    old_name = target.with_name("old-name.bin")
    old_name.unlink(missing_ok=True)
    os.link(target, old_name)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action)
    assert run.status == 0, run.stderr
    assert target.read_bytes() == data
    assert old_name.read_bytes() == OLD
    assert stat.S_IMODE(target.stat().st_mode) == mode  # the replaced target's bits
    assert not partial_of(target).exists()
    assert "Resumed" not in run.stdout


def test_a_partial_download_is_private_and_the_target_not_yet_made(scripted, home, tmp_path):
    server = scripted_server(scripted, fail_read_after=100000)
    server.place("remote.bin", os.urandom(400000), 0o644)
    local = tmp_path / "local.bin"
    run = server.run(home, local, "remote.bin", "get")
    assert run.status == 5
    assert stat.S_IMODE(partial_of(local).stat().st_mode) == 0o600
    assert not local.exists()
    assert KEPT_LINE.search(run.stderr).group(1) == str(partial_of(local))


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_an_existing_target_keeps_its_bits_and_a_new_one_gets_the_remote_bits(
        server, home, tmp_path, umask):
    server.place("remote.bin", b"new data", 0o664)
    existing, new = tmp_path / "existing.bin", tmp_path / "new.bin"
    existing.write_bytes(OLD)
    existing.chmod(0o606)
    for local in (existing, new):
        run = with_umask(umask, lambda: server.run(home, local, "remote.bin", "get"))
        assert run.status == 0, run.stderr
        assert local.read_bytes() == b"new data"
    assert stat.S_IMODE(existing.stat().st_mode) == 0o606
    assert stat.S_IMODE(new.stat().st_mode) == 0o664 & ~umask


# ---------------------------------------------------------------- interrupted


def no_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT's default dumps one


def signal_once_grown(args, home, watched: Path, at, number):
    """Starts kestrix with these arguments, sends the signal once `watched`
    holds `at` bytes, and returns the run."""
    return signal_once(args, home, lambda: watched.exists() and watched.stat().st_size >= at,
                       number)


def once_grown(args, home, watched: Path, at, act):
    """Starts kestrix with these arguments, calls act(proc) once `watched`
    holds `at` bytes, and returns the run."""
    return once_ready(args, home, lambda: watched.exists() and watched.stat().st_size >= at, act)


def signal_once(args, home, ready, number):
    """Starts kestrix with these arguments, sends the signal once ready()
    holds, and returns the run."""
    return once_ready(args, home, ready, lambda proc: proc.send_signal(number))


def once_ready(args, home, ready, act):
    """Starts kestrix with these arguments, calls act(proc) once ready()
    holds (looked at for a minute at most), and returns the run."""
    proc = subprocess.Popen([KESTRIX, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=kestrix_env(home), cwd=home, preexec_fn=no_core_dumps)
    outputs = {}
    readers = [threading.Thread(target=lambda k=k, f=f: outputs.__setitem__(k, f.read()))
               for k, f in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if ready():
            act(proc)
            break
        time.sleep(0.002)
    proc.wait(timeout=60)
    for reader in readers:
        reader.join()
    return Run(proc.returncode, outputs["out"], outputs["err"])


def interrupt_at_half(server, home, local, action, watched: Path, size, number):
    """Starts a slow copy (small chunks), sends the signal once `watched` holds
    half of size, and returns the run."""
    return signal_once_grown(server.args(local, "remote.bin", action, "-b:1000"), home,
                             watched, size // 2, number)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                    signal.SIGQUIT], ids=["INT", "TERM", "HUP", "QUIT"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_an_interrupted_copy_keeps_the_target_and_resumes_to_an_identical_copy(
        scripted, home, tmp_path, action, number):
    server = scripted_server(scripted)
    size = 12 * 1024 * 1024
    data = os.urandom(size)
    source, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    run = interrupt_at_half(server, home, tmp_path / "local.bin", action, partial, size, number)
    assert run.status == -number, run.stderr
    assert target.read_bytes() == OLD
    left = partial.stat().st_size
    assert size // 2 <= left < size
    shown = server.remote(partial.name) if action == "put" else str(partial)
    assert KEPT_LINE.search(run.stderr).group(1) == shown
    assert "Transferred" not in run.stdout

    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1")
    assert resumed.status == 0, resumed.stderr
    assert digest(target.read_bytes()) == digest(data)
    assert not partial.exists()
    at = int(re.search(r"^Resumed at (\d+) bytes$", resumed.stdout, re.M).group(1))
    # A server may still store writes that were on their way when the run
    # ended, so the partial can have grown since.
    assert left <= at < size
    moved = float(re.search(r"^Transferred (\d+\.\d{3}) MB$", resumed.stdout, re.M).group(1))
    assert moved == pytest.approx((size - at) / 1048576, abs=0.001)


# ---------------------------------------------------------------- resume


@pytest.mark.parametrize("planted", [1000001, 6000], ids=["shorter", "longer"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_resume_does_not_continue_a_partial_file_from_elsewhere(server, home, tmp_path, action,
                                                               planted):
    # The user's own file at the partial name, but no record of its source:
    # the right size and even the right bytes prove nothing.
    data = os.urandom(2 * 1024 * 1024 + 77)
    _, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    left = (data + os.urandom(planted))[:planted]
    if action == "put":
        server.place(partial.name, left, 0o600)
    else:
        partial.write_bytes(left)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(data)
    shown = server.remote(partial.name) if action == "put" else str(partial)
    assert (f"Not resuming from {shown}: it is not a partial copy of this source; copying "
            "from the start\n") in run.stderr
    assert "Resumed" not in run.stdout
    assert not partial.exists()


def test_resume_of_a_download_without_partial_does_not_continue_a_shorter_target(server, home,
                                                                                 tmp_path):
    data = os.urandom(300000)
    server.place("remote.bin", data)
    local = tmp_path / "local.bin"
    local.write_bytes(os.urandom(123456))  # an older, unrelated file of that name
    run = server.run(home, local, "remote.bin", "get", "-resume:1")
    assert run.status == 0, run.stderr
    assert local.read_bytes() == data
    assert (f"Nothing to resume: no partial file {partial_of(local)}; copying from the "
            "start\n") in run.stderr
    assert "Resumed" not in run.stdout


@pytest.mark.parametrize("action", ["get", "put"])
def test_without_resume_a_stale_partial_file_is_started_afresh(server, home, tmp_path, action):
    data = os.urandom(100000)
    _, target = source_and_target(server, tmp_path, action, data)
    stale = b"garbage from another run" * 10000
    if action == "put":
        server.place(partial_of(target).name, stale)
    else:
        partial_of(target).write_bytes(stale)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action)
    assert run.status == 0, run.stderr
    assert target.read_bytes() == data
    assert not partial_of(target).exists()


# ---------------------------------------------------------------- failures


def refused_write(scripted, tmp_path):
    return scripted_server(scripted, fail_write_after=100000), "put", 4 * 1024 * 1024


def refused_read(scripted, tmp_path):
    return scripted_server(scripted, fail_read_after=200000), "get", 1000000


def refused_rename(scripted, tmp_path):
    return scripted_server(scripted, refuse_rename=True), "put", 300000


@pytest.mark.parametrize("case", [refused_write, refused_read])
def test_a_failed_copy_keeps_the_old_target_and_names_the_partial(scripted, home, tmp_path,
                                                                  case):
    server, action, size = case(scripted, tmp_path)
    data = os.urandom(size)
    _, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action)
    assert run.status == 5, run.stderr
    assert target.read_bytes() == OLD
    partial = partial_of(target)
    shown = server.remote(partial.name) if action == "put" else str(partial)
    assert KEPT_LINE.search(run.stderr).group(1) == shown


def test_a_refused_rename_says_the_partial_holds_the_whole_upload(scripted, home, tmp_path):
    # A resume would meet the same refusal, so it is not offered; writing the
    # target itself is, and works.
    server, action, size = refused_rename(scripted, tmp_path)
    data = os.urandom(size)
    _, target = source_and_target(server, tmp_path, action, data)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action)
    assert run.status == 5, run.stderr
    partial = partial_of(target)
    assert ("Unable to rename /.remote.bin.kestrix-part to /remote.bin with SFTP\n"
            "Reason: /.remote.bin.kestrix-part: Permission denied (SFTP status 3)\n"
            "The whole file is kept in /.remote.bin.kestrix-part: it could not be renamed "
            "(-inplace:1 writes the target itself, with no partial file)\n") in run.stderr
    assert "-resume:1" not in run.stderr
    assert target.read_bytes() == OLD
    assert partial.read_bytes() == data
    assert record_of(partial).exists()
    again = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-inplace:1")
    assert again.status == 0, again.stderr
    assert target.read_bytes() == data
    # The advised run leaves nothing of the refused one behind.
    assert ("Partial file removed: /.remote.bin.kestrix-part (/remote.bin is complete)\n"
            in again.stderr)
    assert not partial.exists() and not record_of(partial).exists()


@pytest.mark.parametrize("mode, removed", [(0o600, True), (0o620, False)])
@pytest.mark.parametrize("action", ["get", "put"])
def test_an_in_place_copy_removes_only_ones_own_partial_of_its_target(server, home, tmp_path,
                                                                      action, mode, removed):
    """Trusted as for a resume: a partial file others may write to is not
    this account's own, and stays."""
    data = os.urandom(300000)
    _, target = source_and_target(server, tmp_path, action, data)
    partial = partial_of(target)
    for path in partial, record_of(partial):
        if action == "put":
            server.place(path.name, b"an earlier run's bytes", mode)
        else:
            path.write_bytes(b"an earlier run's bytes")
            path.chmod(mode)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-inplace:1")
    assert run.status == 0, run.stderr
    assert target.read_bytes() == data
    assert partial.exists() != removed and record_of(partial).exists() != removed
    shown = (server.remote(partial.name), server.remote("remote.bin")) if action == "put" \
        else (partial, target)
    line = f"Partial file removed: {shown[0]} ({shown[1]} is complete)\n"
    assert (line in run.stderr) == removed, run.stderr
    for path in partial, record_of(partial):  # sshd's folder serves the next tests
        path.unlink(missing_ok=True)


def test_files_a_server_will_not_remove_are_named(sshd_factory, home, tmp_path):
    sshd = sshd_factory.start(password=True, extra=(
        "ForceCommand /usr/lib/openssh/sftp-server -P remove"))
    folder = sshd.account_home / tmp_path.name
    folder.mkdir()
    shutil.chown(folder, sshd.user, sshd.user)
    server = Server(sshd.port, sshd.user, sshd.password, folder, str(folder))
    source = tmp_path / "local.bin"
    source.write_bytes(os.urandom(300000))
    partial = partial_of(folder / "remote.bin")
    refused = "(the server refused to remove it: Permission denied)\n"

    run = server.run(home, source, "remote.bin", "put")
    assert run.status == 0, run.stderr
    assert (server.folder / "remote.bin").read_bytes() == source.read_bytes()
    assert record_of(partial).exists()
    assert f"Left behind: {server.remote(record_of(partial).name)} {refused}" in run.stderr

    server.place(partial.name, b"an earlier run's bytes", 0o600)
    again = server.run(home, source, "remote.bin", "put", "-inplace:1")
    assert again.status == 0, again.stderr
    assert f"Left behind: {server.remote(partial.name)} {refused}" in again.stderr
    assert "Partial file removed" not in again.stderr
    # Each file the runs meant to remove is named, the owner probe among them.
    named = re.findall(r"^Left behind: (.+) \(", run.stderr + again.stderr, re.M)
    assert sorted(named) == sorted(str(path) for path in folder.iterdir()
                                   if path.name != "remote.bin")
    assert any(".probe-" in name for name in named)


@pytest.mark.parametrize("folder, why", [("none", "the folder {} does not exist on the server"),
                                         ("file", "{} is not a folder on the server")])
@pytest.mark.parametrize("options", [[], ["-inplace:1"], ["-resume:1"]])
def test_an_upload_into_a_missing_folder_names_the_folder(server, home, tmp_path, folder, why,
                                                          options):
    source = tmp_path / "local.bin"
    source.write_bytes(b"data")
    server.place("file", b"not a folder")
    missing = server.run(home, source, f"{folder}/x.bin", "put", *options)
    assert missing.status == 4, missing.stderr
    assert ("Unable to open file with SFTP\n"
            f"Reason: {why.format(server.remote(folder))}\n") in missing.stderr
    assert "kestrix-part:" not in missing.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_a_full_local_disk_keeps_the_old_target_and_frees_the_disk(scripted, home, tmp_path):
    server = scripted_server(scripted)
    server.place("remote.bin", os.urandom(3 * 1024 * 1024))
    disk = tmp_path / "disk"
    disk.mkdir()
    # A 2 MiB file system in a mount namespace of this run alone, gone with
    # it: the old target and the list of its files are copied out before.
    after = tmp_path / "after"
    listing = tmp_path / "listing"
    script = (f'mount -t tmpfs -o size=2m tmpfs "{disk}" && printf "%s" "$0" > "{disk}/t" && '
              f'{{ "$@"; status=$?; cp "{disk}/t" "{after}"; ls -A "{disk}" > "{listing}"; '
              'exit $status; }')
    run = subprocess.run(["unshare", "-m", "sh", "-c", script, OLD.decode(), KESTRIX,
                          *server.args(disk / "t", "remote.bin", "get")],
                         capture_output=True, env=kestrix_env(home), cwd=home, timeout=120)
    assert run.returncode == 5, run.stderr
    stderr = run.stderr.decode()
    # A partial file kept there would leave the disk full for everything else.
    assert (f"writing local file {disk}/.t.kestrix-part: No space left on device\n"
            f"Partial file removed: {disk}/.t.kestrix-part (the disk is full; {disk}/t is as it "
            "was)\n") in stderr
    assert not KEPT_LINE.search(stderr)
    assert after.read_bytes() == OLD
    assert listing.read_text() == "t\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace needs root")
def test_a_refused_local_rename_says_the_partial_holds_the_whole_download(scripted, home,
                                                                          tmp_path):
    # A target that is a mount point cannot be renamed over (EBUSY), however
    # often the run is repeated: a resume is not offered.
    server = scripted_server(scripted)
    data = os.urandom(300000)
    server.place("remote.bin", data)
    folder = tmp_path / "folder"
    folder.mkdir()
    target = folder / "t"
    target.write_bytes(OLD)
    script = f'mount --bind "{target}" "{target}" && exec "$@"'
    run = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", KESTRIX,
                          *server.args(target, "remote.bin", "get")],
                         capture_output=True, env=kestrix_env(home), cwd=home, timeout=120)
    assert run.returncode == 5, run.stderr
    partial = partial_of(target)
    assert (f"Unable to rename {partial} to {target}: Device or resource busy\n"
            f"The whole file is kept in {partial}: it could not be renamed\n"
            ).encode() in run.stderr
    assert b"-resume:1" not in run.stderr
    assert partial.read_bytes() == data
    assert target.read_bytes() == OLD


# ---------------------------------------------------------------- in place


def test_without_posix_rename_an_existing_target_is_written_in_place(scripted, home,
                                                                     tmp_path):
    server = scripted_server(scripted, posix_rename=False)
    source = tmp_path / "local.bin"
    source.write_bytes(b"new contents")
    server.place("old.bin", OLD)
    run = server.run(home, source, "old.bin", "put")
    assert run.status == 0, run.stderr
    assert ("The server cannot replace a file in one step (no posix-rename@openssh.com): "
            f"writing {server.remote('old.bin')} in place\n") in run.stderr
    assert (server.folder / "old.bin").read_bytes() == b"new contents"
    # A new target needs no replacing: the plain rename puts it in place.
    run = server.run(home, source, "new.bin", "put")
    assert run.status == 0, run.stderr
    assert "in place" not in run.stderr
    assert (server.folder / "new.bin").read_bytes() == b"new contents"
    assert [path for path, _, _ in server.record.open_attrs] == [
        b"/old.bin", b"/.new.bin.kestrix-part", b"/.new.bin.kestrix-part.source"]


@pytest.mark.skipif(os.geteuid() != 0, reason="a folder the account cannot write needs root")
def test_an_upload_into_a_folder_without_room_for_a_partial_is_written_in_place(
        sshd_factory, home, tmp_path):
    sshd = sshd_factory.start(password=True)
    server = Server(sshd.port, sshd.user, sshd.password, sshd.account_home,
                    str(sshd.account_home))
    locked = sshd.account_home / "locked"
    locked.mkdir(mode=0o755)  # root's: the account may write the file, not beside it
    target = server.place("locked/file", OLD, 0o644)
    source = tmp_path / "local.bin"
    source.write_bytes(b"new contents")
    run = server.run(home, source, "locked/file", "put")
    assert run.status == 0, run.stderr
    assert (f"Writing {server.remote('locked/file')} in place: cannot create "
            f"{server.remote('locked/.file.kestrix-part')}\n") in run.stderr
    assert target.read_bytes() == b"new contents"


@pytest.mark.parametrize("action", ["get", "put"])
def test_the_in_place_option_writes_into_the_target(scripted, home, tmp_path, action):
    server = scripted_server(scripted, fail_write_after=100000, fail_read_after=100000)
    _, target = source_and_target(server, tmp_path, action, os.urandom(4 * 1024 * 1024))
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-inplace:1")
    assert run.status == 5
    assert target.read_bytes() != OLD  # emptied and partly written, as asked
    assert not partial_of(target).exists()
    assert not KEPT_LINE.search(run.stderr)


def test_a_fifo_target_is_written_in_place(server, home, tmp_path):
    data = os.urandom(500000)
    server.place("remote.bin", data)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    run = server.run(home, fifo, "remote.bin", "get")
    reader.join(timeout=60)
    assert run.status == 0, run.stderr
    assert received == [data]
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert not partial_of(fifo).exists()


def test_dev_null_target_is_written_in_place(server, home):
    server.place("remote.bin", os.urandom(200000))
    run = server.run(home, "/dev/null", "remote.bin", "get")
    assert run.status == 0, run.stderr
    assert not Path("/dev/.null.kestrix-part").exists()


def test_a_symlinked_target_keeps_the_link_and_replaces_the_file_it_names(server, home,
                                                                          tmp_path):
    server.place("remote.bin", b"new data")
    real = tmp_path / "real"
    real.mkdir()
    (real / "file").write_bytes(OLD)
    (real / "file").chmod(0o640)
    link = tmp_path / "link"
    link.symlink_to(real / "file")
    run = server.run(home, link, "remote.bin", "get")
    assert run.status == 0, run.stderr
    assert link.is_symlink()
    assert (real / "file").read_bytes() == b"new data"
    assert stat.S_IMODE((real / "file").stat().st_mode) == 0o640
    assert not partial_of(link).exists() and not partial_of(real / "file").exists()


def test_an_upload_to_a_remote_link_writes_the_file_it_names_in_place(server, home, tmp_path):
    # A rename would replace the link with a file: the upload goes through it.
    data = os.urandom(200000)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    real = server.place("real.bin", OLD, 0o640)
    link = server.folder / "remote.bin"
    link.unlink(missing_ok=True)
    link.symlink_to(real)
    run = server.run(home, source, "remote.bin", "put")
    assert run.status == 0, run.stderr
    assert link.is_symlink() and link.readlink() == real
    assert real.read_bytes() == data
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert not partial_of(link).exists()


# ---------------------------------------------------------------- closed output


@pytest.mark.parametrize("closed", ["stdout", "stderr"])
def test_a_closed_output_loses_only_its_lines(server, home, tmp_path, closed):
    # The reader is gone before kestrix starts, so every write there fails,
    # the first one before the copy (stderr) or at a buffer's end (stdout): a
    # size that outlasts `head` is not needed to meet the fault.
    data = os.urandom(32 * 1024 * 1024)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    read_end, write_end = os.pipe()
    os.close(read_end)
    streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, closed: write_end}
    proc = subprocess.run([KESTRIX, *server.args(source, "remote.bin", "put")],
                          env=kestrix_env(home), cwd=home, timeout=120, **streams)
    os.close(write_end)
    assert proc.returncode == 0
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)


def test_head_on_a_large_upload_ends_0_with_the_whole_file(server, home, tmp_path):
    data = os.urandom(32 * 1024 * 1024)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    args = " ".join(f"'{a}'" for a in [KESTRIX, *server.args(source, "remote.bin", "put")])
    proc = subprocess.run(["bash", "-c", f"set -o pipefail; {args} 2>&1 | head -n 1"],
                          env=kestrix_env(home), cwd=home, timeout=120, capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)


# ---------------------------------------------------------------- FSTAT


@pytest.mark.parametrize("refusal", [asyncssh.SFTPOpUnsupported, asyncssh.SFTPFailure,
                                     asyncssh.SFTPPermissionDenied],
                         ids=["unsupported", "failure", "permission-denied"])
def test_a_download_falls_back_to_stat_where_fstat_is_refused(scripted, home, tmp_path, refusal):
    server = scripted_server(scripted, fstat_refusal=refusal)
    data = os.urandom(100000)
    server.place("remote.bin", data, 0o640)
    local = tmp_path / "local.bin"
    run = with_umask(0o022, lambda: server.run(home, local, "remote.bin", "get"))
    assert run.status == 0, run.stderr
    assert local.read_bytes() == data
    assert stat.S_IMODE(local.stat().st_mode) == 0o640
