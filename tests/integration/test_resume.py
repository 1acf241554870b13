"""-resume:1 continues only a partial file of the user's own that holds the
start of this same source. A changed source, a file from elsewhere, and
files another account put at the partial name in a shared folder all end in
an exact copy made from the start: never a file of two sources."""

import os
import pwd
import re
import signal
import stat
import tempfile
import time
from pathlib import Path

import pytest

from conftest import TEST_ACCOUNT, account_tool
from test_partial_files import OLD, Server, digest, partial_of, scripted_server, signal_once_grown

SIZE = 24 * 1024 * 1024
RESUMED = re.compile(r"^Resumed at (\d+) bytes$", re.M)
OTHER_ACCOUNT = f"{TEST_ACCOUNT}other"


def record_of(partial: Path) -> Path:
    return partial.with_name(partial.name + ".source")


def changed_line(shown):
    return (f"Not resuming from {shown}: the source changed since it was made; copying from "
            "the start\n")


@pytest.fixture
def sshd_server(sshd_factory):
    sshd = sshd_factory.start(password=True)
    return Server(sshd.port, sshd.user, sshd.password, sshd.account_home,
                  str(sshd.account_home))


@pytest.fixture(scope="module")
def other_account():
    """A second local account, for files another user puts in a shared folder."""
    if os.geteuid() != 0:
        pytest.skip("a second account needs root")
    account_tool("useradd", "-M", "-s", "/usr/sbin/nologin", OTHER_ACCOUNT)
    try:
        yield pwd.getpwnam(OTHER_ACCOUNT)
    finally:
        account_tool("userdel", OTHER_ACCOUNT, check=False)


def shared_folder(parent: Path) -> Path:
    """A sticky folder every account may write to, as /tmp."""
    folder = Path(tempfile.mkdtemp(prefix="shared-", dir=parent))
    folder.chmod(0o1777)
    return folder


def plant(path: Path, data: bytes, account, mode=0o666):
    path.write_bytes(data)
    os.chown(path, account.pw_uid, account.pw_gid)
    path.chmod(mode)


def state(path: Path):
    """What must not change about a planted file."""
    status = os.lstat(path)
    contents = os.readlink(path) if stat.S_ISLNK(status.st_mode) else (
        None if stat.S_ISDIR(status.st_mode) else path.read_bytes())
    return status.st_mode, status.st_uid, status.st_nlink, contents


def cut_off(server, home, local, name, action, watched: Path, number, at=4 * 1024 * 1024):
    """Starts a copy and sends the signal once `watched` holds `at` bytes."""
    run = signal_once_grown(server.args(local, name, action, "-b:1000"), home, watched, at,
                            number)
    assert run.status == -number, run.stderr
    assert at <= watched.stat().st_size < SIZE
    return run


def ends_of(server, tmp_path, action):
    """(source, target) of a copy of remote.bin in that direction."""
    remote, local = server.folder / "remote.bin", tmp_path / "local.bin"
    return (remote, local) if action == "get" else (local, remote)


def shown_name(server, action, path: Path):
    return server.remote(path.name) if action == "put" else str(path)


# ---------------------------------------------------------------- the source


def unchanged(data, source):
    return data


def rewritten(data, source):
    return os.urandom(len(data))


def rewritten_at_its_start(data, source):
    # The bytes before the cut are the same: only the time can tell.
    return os.urandom(1000) + data[1000:]


def rewritten_keeping_its_time(data, source):
    # Size and time alike: only the bytes before the cut can tell.
    before = source.stat()
    new = os.urandom(len(data))
    source.write_bytes(new)
    os.utime(source, ns=(before.st_atime_ns, before.st_mtime_ns))
    return new


def longer(data, source):
    return data + os.urandom(1000)


def shorter(data, source):
    return data[:3 * 1024 * 1024]


@pytest.mark.parametrize("change", [unchanged, rewritten, rewritten_at_its_start,
                                    rewritten_keeping_its_time, longer, shorter])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_resume_after_a_cut_off_copy_ends_with_the_source_as_it_is_now(
        sshd_server, home, tmp_path, action, change):
    server = sshd_server
    data = os.urandom(SIZE)
    source, target = ends_of(server, tmp_path, action)
    source.write_bytes(data)
    if action == "get":
        server.place("remote.bin", data)
    partial = partial_of(target)
    cut_off(server, home, tmp_path / "local.bin", "remote.bin", action, partial, signal.SIGINT)
    left = partial.stat().st_size

    now = change(data, source)
    if now is not data and change is not rewritten_keeping_its_time:
        time.sleep(1.1)  # a time the server reports in whole seconds
        source.write_bytes(now)
        if action == "get":
            server.place("remote.bin", now)
    run = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1")
    assert run.status == 0, run.stderr
    assert digest(target.read_bytes()) == digest(now)
    assert not partial.exists() and not record_of(partial).exists()
    if change is unchanged:
        assert left <= int(RESUMED.search(run.stdout).group(1)) < SIZE
        assert "Not resuming" not in run.stderr
    else:
        assert changed_line(shown_name(server, action, partial)) in run.stderr
        assert not RESUMED.search(run.stdout)


@pytest.mark.parametrize("action", ["get", "put"])
def test_a_copy_killed_outright_still_resumes_exactly(sshd_server, home, tmp_path, action):
    server = sshd_server
    data = os.urandom(SIZE)
    source, target = ends_of(server, tmp_path, action)
    source.write_bytes(data)
    if action == "get":
        server.place("remote.bin", data)
    partial = partial_of(target)
    run = cut_off(server, home, tmp_path / "local.bin", "remote.bin", action, partial,
                  signal.SIGKILL)
    assert "Partial file kept" not in run.stderr  # nothing could say it
    assert record_of(partial).exists()
    left = partial.stat().st_size
    resumed = server.run(home, tmp_path / "local.bin", "remote.bin", action, "-resume:1")
    assert resumed.status == 0, resumed.stderr
    assert left <= int(RESUMED.search(resumed.stdout).group(1))
    assert digest(target.read_bytes()) == digest(data)


def test_a_source_without_a_time_gives_a_partial_file_no_resume_can_continue(scripted, home,
                                                                             tmp_path):
    server = scripted_server(scripted, fstat_without_permissions=True, fail_read_after=300000)
    data = os.urandom(1000000)
    server.place("remote.bin", data)
    local = tmp_path / "local.bin"
    run = server.run(home, local, "remote.bin", "get")
    assert run.status == 5
    partial = partial_of(local)
    assert (f"Partial file kept: {partial} (-resume:1 cannot continue it: no identity of its "
            "source was recorded)\n") in run.stderr
    assert not record_of(partial).exists()
    server = scripted_server(scripted, fstat_without_permissions=True)
    server.place("remote.bin", data)
    run = server.run(home, local, "remote.bin", "get", "-resume:1")
    assert run.status == 0, run.stderr
    assert (f"Not resuming from {partial}: the source's size and modification time are not "
            "known; copying from the start\n") in run.stderr
    assert local.read_bytes() == data


@pytest.mark.parametrize("streams", ["1", "4"])
def test_a_server_that_reports_no_owners_resumes_in_a_folder_only_its_owner_writes(
        scripted, home, tmp_path, streams):
    # The partial file's own record vouches for it where nobody else may
    # have put a file; in a folder others may write to it is left alone.
    server = scripted_server(scripted, no_owners=True)
    data = os.urandom(SIZE)
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    partial = partial_of(server.folder / "remote.bin")
    run = signal_once_grown(server.args(local, "remote.bin", "put", "-b:1000",
                                        f"-streams:{streams}"), home, partial, 4 * 1024 * 1024,
                            signal.SIGINT)
    assert run.status == -signal.SIGINT, run.stderr
    assert "(run again with -resume:1 to continue)" in run.stderr
    os.chmod(server.folder, 0o777)
    shared = server.run(home, local, "remote.bin", "put", "-resume:1")
    assert shared.status == 0, shared.stderr
    assert (f"Not using {server.remote(partial.name)}: it cannot be told whose file it is\n"
            in shared.stderr)
    assert not RESUMED.search(shared.stdout)
    (server.folder / "remote.bin").unlink()
    os.chmod(server.folder, 0o755)

    resumed = server.run(home, local, "remote.bin", "put", "-resume:1", f"-streams:{streams}")
    assert resumed.status == 0, resumed.stderr
    assert int(RESUMED.search(resumed.stdout).group(1)) > 0
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)
    assert sorted(p.name for p in server.folder.iterdir()) == ["remote.bin"]


UNCLAIMABLE = ("the server does not say whose files are whose, and others may write to "
               "the folder")


@pytest.mark.parametrize("streams", ["1", "4"])
def test_where_no_owner_is_shown_a_shared_folder_keeps_no_partial_file_no_run_could_use(
        scripted, home, tmp_path, streams):
    server = scripted_server(scripted, no_owners=True, fail_write_after=5 * 1024 * 1024)
    os.chmod(server.folder, 0o1777)
    local = tmp_path / "local.bin"
    local.write_bytes(os.urandom(SIZE))
    partial = server.remote(partial_of(server.folder / "remote.bin").name)
    failed = server.run(home, local, "remote.bin", "put", f"-streams:{streams}")
    assert failed.status == 5, failed.stderr
    assert (f"Partial file removed: {partial} (no later run could continue it: {UNCLAIMABLE})\n"
            in failed.stderr)
    assert list(server.folder.iterdir()) == []

    # Cut before the refused write: the line prepared for a signal says so too.
    cut = signal_once_grown(server.args(local, "remote.bin", "put", "-b:1000"), home,
                            partial_of(server.folder / "remote.bin"), 1024 * 1024,
                            signal.SIGINT)
    assert (f"Partial file kept: {partial} (-resume:1 cannot continue it: {UNCLAIMABLE})\n"
            in cut.stderr)


# ---------------------------------------------------------------- shared folders


def planted_by_another_account(folder, partial, other, source_data, source):
    # With a record that matches the source, which only the owner makes it trusted.
    plant(partial, os.urandom(960), other)
    status = source.stat()
    plant(record_of(partial), (f"kestrix-source 1\nsize {len(source_data)}\nmtime "
                               f"{int(status.st_mtime)}.000000000\n").encode(), other)
    return "it belongs to another account", [partial, record_of(partial)]


def planted_by_another_account_of_ones_group(folder, partial, other, source_data, source):
    # The start of this very source, with a matching record: only the owner
    # tells that someone else may have put anything there.
    planted_by_another_account(folder, partial, other, source_data, source)
    partial.write_bytes(source_data[:960])
    for path in (partial, record_of(partial)):
        os.chown(path, other.pw_uid, os.getegid())
        path.chmod(0o640)
    return "it belongs to another account", [partial, record_of(partial)]


def hard_link_to_a_private_file(folder, partial, other, source_data, source):
    private = folder.parent / "private"
    private.write_bytes(b"private data")
    private.chmod(0o600)
    os.link(private, partial)
    return "it has another name (a hard link)", [private]


def symbolic_link_to_a_private_file(folder, partial, other, source_data, source):
    private = folder.parent / "private"
    private.write_bytes(b"private data")
    private.chmod(0o600)
    partial.symlink_to(private)
    return "it is a symbolic link", [private, partial]


def ones_own_file_others_may_write(folder, partial, other, source_data, source):
    partial.write_bytes(source_data[:960])
    partial.chmod(0o620)
    return "others may write to it", [partial]


def a_folder(folder, partial, other, source_data, source):
    partial.mkdir()
    return "it is a folder", [partial]


@pytest.mark.parametrize("resume", ["-resume:1", "-resume:0"])
@pytest.mark.parametrize("planted", [planted_by_another_account,
                                     planted_by_another_account_of_ones_group,
                                     hard_link_to_a_private_file,
                                     symbolic_link_to_a_private_file,
                                     ones_own_file_others_may_write, a_folder])
def test_a_local_partial_name_holding_what_is_not_ones_own_is_left_alone(
        sshd_server, other_account, home, tmp_path, planted, resume):
    server = sshd_server
    data = os.urandom(3 * 1024 * 1024)
    source = server.place("remote.bin", data)
    folder = shared_folder(tmp_path)
    target = folder / "report.bin"
    target.write_bytes(OLD)
    old_target = tmp_path / "old-target"
    os.link(target, old_target)  # shows whether the old file was written in place
    partial = partial_of(target)
    why, watched = planted(folder, partial, other_account, data, source)
    before = [state(path) for path in watched]

    run = server.run(home, target, "remote.bin", "get", resume)
    assert run.status == 0, run.stderr
    assert f"Not using {partial}: {why}\n" in run.stderr
    assert target.read_bytes() == data
    assert old_target.read_bytes() == OLD
    assert [state(path) for path in watched] == before
    assert "Resumed" not in run.stdout
    # The copy went under the next name, which took the target's place.
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        {"report.bin", partial.name, *(p.name for p in watched if p.parent == folder)})


@pytest.mark.parametrize("resume", ["-resume:1", "-resume:0"])
def test_a_remote_partial_file_of_another_account_is_left_alone(sshd_server, other_account,
                                                                home, tmp_path, resume):
    server = sshd_server
    folder = shared_folder(server.folder)
    data = os.urandom(3 * 1024 * 1024)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    partial = folder / ".report.bin.kestrix-part"
    planted_by_another_account(folder, partial, other_account, data, source)
    before = [state(partial), state(record_of(partial))]
    run = server.run(home, source, f"{folder.name}/report.bin", "put", resume)
    assert run.status == 0, run.stderr
    assert (f"Not using {server.remote(folder.name + '/' + partial.name)}: it belongs to "
            "another account\n") in run.stderr
    assert digest((folder / "report.bin").read_bytes()) == digest(data)
    assert [state(partial), state(record_of(partial))] == before
    # Nothing else is left there: not the next partial name, nor the file
    # made to learn this account's owner.
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["report.bin", partial.name, record_of(partial).name])


@pytest.mark.parametrize("mode", [0o620, 0o602], ids=["group", "others"])
def test_a_remote_partial_of_ones_own_that_others_may_write_is_not_continued(scripted, home,
                                                                             tmp_path, mode):
    # An earlier run's partial file and its record, both matching the
    # source, but its start changed by whoever else may write to it.
    server = scripted_server(scripted)
    data = os.urandom(3 * 1024 * 1024)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    os.utime(source, (1_500_000_000, 1_500_000_000))
    partial = server.place(".remote.bin.kestrix-part", b"changed" + data[7:2 * 1024 * 1024],
                           mode)
    server.place(record_of(partial).name,
                 f"kestrix-source 1\nsize {len(data)}\nmtime 1500000000.000000000\n".encode(),
                 0o600)
    run = server.run(home, source, "remote.bin", "put", "-resume:1")
    assert run.status == 0, run.stderr
    assert f"Not using /{partial.name}: others may write to it\n" in run.stderr
    assert not RESUMED.search(run.stdout)
    assert digest((server.folder / "remote.bin").read_bytes()) == digest(data)
    assert stat.S_IMODE(partial.stat().st_mode) == mode  # left as it was


@pytest.mark.parametrize("own_partial", [False, True], ids=["name-free", "own-partial-there"])
def test_a_remote_record_of_another_account_is_never_removed(sshd_server, other_account, home,
                                                             tmp_path, own_partial):
    # A folder any account may write to, without the sticky bit: the server
    # lets this account remove any file in it.
    server = sshd_server
    folder = Path(tempfile.mkdtemp(prefix="open-", dir=server.folder))
    folder.chmod(0o777)
    data = os.urandom(1024 * 1024)
    source = tmp_path / "local.bin"
    source.write_bytes(data)
    partial = folder / ".report.bin.kestrix-part"
    if own_partial:  # an earlier run's, as this account left it
        partial.write_bytes(data[:1000])
        account = server.folder.stat()
        os.chown(partial, account.st_uid, account.st_gid)
        partial.chmod(0o600)
    plant(record_of(partial), b"another account's file", other_account, 0o644)
    before = state(record_of(partial))
    run = server.run(home, source, f"{folder.name}/report.bin", "put")
    assert run.status == 0, run.stderr
    assert state(record_of(partial)) == before
    assert digest((folder / "report.bin").read_bytes()) == digest(data)


def test_an_upload_is_never_written_through_a_link_at_the_remote_partial_name(sshd_server, home,
                                                                             tmp_path):
    server = sshd_server
    victim = server.place("victim", b"the account's own file", 0o600)
    partial = server.folder / ".remote.bin.kestrix-part"
    partial.symlink_to(victim)
    source = tmp_path / "local.bin"
    source.write_bytes(os.urandom(2 * 1024 * 1024))
    try:
        run = server.run(home, source, "remote.bin", "put", "-resume:1")
        assert run.status == 0, run.stderr
        assert f"Not using {server.remote(partial.name)}: it is a symbolic link\n" in run.stderr
        assert victim.read_bytes() == b"the account's own file"
        assert partial.is_symlink()
        assert (server.folder / "remote.bin").read_bytes() == source.read_bytes()
    finally:  # the account's folder serves the other tests too
        partial.unlink()
        victim.unlink()


@pytest.mark.parametrize("resume", ["-resume:0", "-resume:1"])
def test_a_link_put_at_the_remote_partial_name_just_before_the_open_is_not_written_through(
        scripted, home, tmp_path, resume):
    # The link appears just before the partial file is created, as another
    # account racing the upload would make it: only an exclusive open stops
    # it. A new copy then looks at the names and takes the next one; a resume
    # had looked already, and stops.
    victim = tmp_path / "victim"
    victim.write_bytes(b"someone's file")

    def plant_link(sftp, path, pflags, attrs):
        local = sftp.map_path(path)
        if path == b"/.remote.bin.kestrix-part" and not os.path.lexists(local):
            os.symlink(victim, local)

    server = scripted_server(scripted, on_sftp_open=plant_link)
    source = tmp_path / "local.bin"
    source.write_bytes(os.urandom(500000))
    run = server.run(home, source, "remote.bin", "put", resume)
    assert victim.read_bytes() == b"someone's file"
    if resume == "-resume:0":
        assert run.status == 0, run.stderr
        assert "Not using /.remote.bin.kestrix-part: it is a symbolic link\n" in run.stderr
        assert (server.folder / "remote.bin").read_bytes() == source.read_bytes()
    else:
        assert run.status == 4, run.stderr
        assert "Unable to open file with SFTP\n" in run.stderr
        assert not (server.folder / "remote.bin").exists()


def test_with_every_partial_name_taken_nothing_is_written(scripted, home, tmp_path):
    server = scripted_server(scripted)
    server.place("remote.bin", os.urandom(100000))
    target = tmp_path / "report.bin"
    target.write_bytes(OLD)
    first = partial_of(target)
    names = [first] + [first.with_name(f"{first.name}-{n}") for n in range(2, 9)]
    for name in names:
        name.mkdir()
    run = server.run(home, target, "remote.bin", "get", "-resume:1")
    assert run.status == 2, run.stderr
    assert run.stderr.count("Not using ") == 8
    assert f"Unable to open local file {target}: File exists\n" in run.stderr
    assert target.read_bytes() == OLD  # not written in place either
    assert all(name.is_dir() for name in names)


def test_a_copy_under_the_next_name_is_resumed_from_there(scripted, other_account, home,
                                                          tmp_path):
    # The advice a cut-off copy gives must work under the name it used.
    server = scripted_server(scripted)
    data = os.urandom(SIZE)
    server.place("remote.bin", data)
    target = tmp_path / "local.bin"
    taken = partial_of(target)
    plant(taken, os.urandom(960), other_account)
    used = taken.with_name(taken.name + "-2")
    run = cut_off(server, home, target, "remote.bin", "get", used, signal.SIGINT)
    assert f"Partial file kept: {used} (run again with -resume:1 to continue)" in run.stderr
    resumed = server.run(home, target, "remote.bin", "get", "-resume:1")
    assert resumed.status == 0, resumed.stderr
    assert RESUMED.search(resumed.stdout)
    assert digest(target.read_bytes()) == digest(data)
    assert not used.exists() and taken.exists()
