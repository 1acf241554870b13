"""The Windows executable (scripts/build-windows) run under Wine, end to end
against OpenSSH's sshd on 127.0.0.1.

Set KESTRIX_SKIP_WINE=1 to skip it; without that, a missing executable or a
missing Wine fails the test, so that CI cannot pass without running it."""

import hashlib
import json
import os
import re
import shutil
import socketserver
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import Run, banner_then_silence, free_port, run_kestrix
from cutting_proxy import CuttingProxy
from scripted_server import Script

SKIP_VARIABLE = "KESTRIX_SKIP_WINE"
ROOT = Path(__file__).resolve().parents[2]
EXE = Path(os.environ.get("KESTRIX_WINDOWS_EXE") or ROOT / "build-windows" / "kestrix.exe")
PASSPHRASE = "Key-Pass-7"

if os.environ.get(SKIP_VARIABLE):
    pytest.skip(f"{SKIP_VARIABLE} is set", allow_module_level=True)


class Wine:
    """A private 32-bit Wine prefix in a temporary folder."""

    def __init__(self, prefix: Path):
        self.prefix = prefix
        # A UTF-8 locale, so that Wine passes the command line and file names
        # between Linux and Windows unchanged.
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(prefix.parent), "LANG": "C.UTF-8",
                    "WINEPREFIX": str(prefix), "WINEARCH": "win32", "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml="}  # no Mono or Gecko prompts
        self.drive_c = (prefix / "drive_c").resolve()
        self.profile = self.drive_c

    def start(self):
        """Makes the prefix, so that no run prints its set-up messages."""
        subprocess.run(["wineboot", "--init"], env=self.env, check=True, timeout=300,
                       capture_output=True)
        # Windows without a display, for the test's stand-in for Pageant.
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics",
                        "/d", "null", "/f"], env=self.env, check=True, timeout=120,
                       capture_output=True)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=300)
        profile = self.cmd("echo %USERPROFILE%").strip()
        self.profile = Path(subprocess.run(["winepath", "-u", profile], env=self.env,
                                           check=True, capture_output=True,
                                           text=True).stdout.strip()).resolve()
        assert self.profile.is_relative_to(self.drive_c), profile

    def cmd(self, line: str) -> str:
        return subprocess.run(["wine", "cmd", "/c", line], env=self.env, check=True,
                              capture_output=True, text=True, timeout=120).stdout

    def run(self, args, cwd: Path, stdin=b"", env=None) -> Run:
        """Runs kestrix.exe, with env added to the environment; its text-mode
        output ends lines in CRLF, made LF here."""
        proc = subprocess.run(["wine", str(EXE), *args], input=stdin, capture_output=True,
                              env={**self.env, **(env or {})}, cwd=cwd, timeout=300)
        return Run(proc.returncode, proc.stdout.replace(b"\r\n", b"\n"),
                   proc.stderr.replace(b"\r\n", b"\n"))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=60)


@pytest.fixture(scope="module")
def wine():
    if not shutil.which("wine"):
        pytest.fail(f"Wine is not installed: scripts/test installs it ({SKIP_VARIABLE}=1 skips)")
    if not EXE.is_file():
        pytest.fail(f"{EXE} is missing: run scripts/build-windows ({SKIP_VARIABLE}=1 skips)")
    base = Path(tempfile.mkdtemp(prefix="kestrix-wine-"))
    instance = Wine(base / "prefix")
    try:
        instance.start()
        yield instance
    finally:
        instance.stop()
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def windows(wine, tmp_path):
    """The prefix with an empty %USERPROFILE%\\.ssh and a fresh C:\\ folder;
    kestrix runs in tmp_path (on Wine's Z: drive)."""
    shutil.rmtree(wine.profile / ".ssh", ignore_errors=True)
    folder = wine.drive_c / tmp_path.name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    yield wine, folder
    shutil.rmtree(folder, ignore_errors=True)


def options(sshd, local, remote, action, password=None):
    return ["-h:127.0.0.1", f"-port:{sshd.port}", f"-u:{sshd.user}",
            f"-p:{sshd.password if password is None else password}",
            f"-f:{local}", f"-r:{remote}", f"-a:{action}"]


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def known_hosts(wine) -> Path:
    return wine.profile / ".ssh" / "known_hosts"


def test_usage_text_matches_the_linux_build(wine, home, tmp_path):
    run = wine.run([], tmp_path)
    linux = run_kestrix([], home)
    assert run.status == 1
    assert run.stdout.startswith("Usage: kestrix -h:host")
    assert (run.stdout, run.stderr) == (linux.stdout, linux.stderr)


@pytest.mark.parametrize("style", ["windows", "unix"])
def test_put_then_get_copies_bytes_exactly(windows, sshd_factory, tmp_path, style):
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    if style == "windows":
        folder, name = c_folder, f"C:\\{c_folder.name}\\"
    else:
        folder, name = tmp_path, f"{tmp_path}/"
    source = folder / "source.bin"
    source.write_bytes(os.urandom(2 * 1024 * 1024 + 77))
    remote = sshd.account_home / f"copy-{style}.bin"

    put = wine.run(options(sshd, name + "source.bin", remote, "put"), tmp_path)
    assert put.status == 0, put.stderr
    assert put.stderr.endswith("libssh2_sftp_open() succeeded.\nall done\n")
    assert digest(remote) == digest(source)

    get = wine.run(options(sshd, name + "back.bin", remote, "get"), tmp_path)
    assert get.status == 0, get.stderr
    assert digest(folder / "back.bin") == digest(source)


def trust(sshd, *ssh_folders):
    entry = f"[127.0.0.1]:{sshd.port} {sshd.host_key_pub.read_text()}"
    for folder in ssh_folders:
        folder.mkdir(mode=0o700, exist_ok=True)
        (folder / "known_hosts").write_text(entry)


@pytest.mark.parametrize("case, status", [
    ("wrong password", 3), ("missing remote file", 4), ("missing local file", 2),
    ("missing local folder", 2)])
def test_failures_match_the_linux_build_line_for_line(windows, sshd_factory, home, tmp_path,
                                                      case, status):
    wine, _ = windows
    sshd = sshd_factory.start(password=True)
    trust(sshd, wine.profile / ".ssh", home / ".ssh")
    args = {
        "wrong password": options(sshd, "got.bin", sshd.account_home / "x", "get",
                                  password="not-it"),
        "missing remote file": options(sshd, "got.bin", sshd.account_home / "none", "get"),
        "missing local file": options(sshd, "absent.bin", sshd.account_home / "x", "put"),
        "missing local folder": options(sshd, "absent/got.bin", sshd.account_home / "x", "get"),
    }[case]
    run = wine.run(args, tmp_path)
    linux = run_kestrix(args, home)
    assert run.status == linux.status == status, run.stderr
    # Standard error is a pipe here: its lines, perror()'s among them, must
    # come out in the order written, as on Linux.
    assert run.stderr.splitlines() == linux.stderr.splitlines()
    assert run.stdout == linux.stdout
    assert not (tmp_path / "got.bin").exists()


def test_changed_host_key_is_refused_before_authentication(windows, sshd_factory, tmp_path):
    wine, _ = windows
    sshd = sshd_factory.start(password=True, log_level="DEBUG3")
    other = tmp_path / "other_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)],
                   check=True)
    known_hosts(wine).parent.mkdir()
    stored = f"[127.0.0.1]:{sshd.port} {Path(f'{other}.pub').read_text()}"
    known_hosts(wine).write_text(stored)

    run = wine.run(options(sshd, "got.bin", sshd.account_home / "x", "get"), tmp_path)
    assert run.status == 255
    assert "Host key verification failed" in run.stderr, run.stderr
    assert known_hosts(wine).read_text() == stored
    log = sshd.log.read_text()
    assert "KEX done" in log  # the handshake completed, the log is verbose enough
    assert "userauth-request" not in log


def test_keyboard_interactive_reads_the_answer_from_standard_input(windows, sshd_factory,
                                                                   tmp_path):
    wine, _ = windows
    sshd = sshd_factory.start(password=False, kbdint=True, pubkey=False)
    run = wine.run(options(sshd, "got.bin", sshd.account_home / "none", "get",
                           password="unused"),
                   tmp_path, stdin=sshd.password.encode() + b"\n")
    assert "Authentication methods: keyboard-interactive\n" in run.stdout
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert sshd.password not in run.stdout + run.stderr
    assert run.status == 4  # logged in; then the remote file is missing


def test_public_key_login_uses_the_key_under_userprofile(windows, sshd_factory, tmp_path):
    wine, _ = windows
    sshd = sshd_factory.start(password=False)
    ssh = wine.profile / ".ssh"
    ssh.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", PASSPHRASE,
                    "-f", str(ssh / "id_rsa")], check=True)
    sshd.authorized_keys.write_text((ssh / "id_rsa.pub").read_text())
    run = wine.run(options(sshd, "got.bin", sshd.account_home / "none", "get",
                           password=PASSPHRASE), tmp_path)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == 4


def test_first_contact_is_recorded_under_userprofile_once(windows, sshd_factory, tmp_path):
    wine, _ = windows
    sshd = sshd_factory.start(password=True)
    args = options(sshd, "got.bin", sshd.account_home / "none", "get")
    first = wine.run(args, tmp_path)
    assert first.status == 4, first.stderr
    assert f"Permanently added '[127.0.0.1]:{sshd.port}' (ssh-ed25519 SHA256:" in first.stderr
    key = sshd.host_key_pub.read_text().split()[:2]
    added = known_hosts(wine).read_text()
    assert [line.split() for line in added.splitlines()] == [
        [f"[127.0.0.1]:{sshd.port}", *key]]

    second = wine.run(args, tmp_path)
    assert second.status == 4, second.stderr
    assert "Permanently added" not in second.stderr
    assert known_hosts(wine).read_text() == added


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("host, recorded", [("localhost", "localhost"), ("::1", "::1")])
def test_name_and_ipv6_address_through_winsock(windows, sshd_factory, tmp_path, host,
                                               recorded):
    if ":" in host and not has_ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback address")
    wine, _ = windows
    sshd = sshd_factory.start(password=True, listen=("127.0.0.1", "::1"))
    remote = sshd.account_home / "by-name.bin"
    remote.write_bytes(os.urandom(100_000))
    args = options(sshd, "got.bin", remote, "get")
    args[0] = f"-h:{host}"
    run = wine.run(args, tmp_path)
    assert run.status == 0, run.stderr
    assert (tmp_path / "got.bin").read_bytes() == remote.read_bytes()
    assert known_hosts(wine).read_text().split(" ")[0] == f"[{recorded}]:{sshd.port}"


def test_further_connections_reach_the_address_the_first_did(windows, sshd_factory, tmp_path):
    # By name: the further connection goes to the address Winsock's race
    # won, read back from the first connection's socket.
    wine, _ = windows
    sshd = sshd_factory.start(password=True, listen=("127.0.0.1", "::1")
                              if has_ipv6_loopback() else ("127.0.0.1",))
    remote = sshd.account_home / "over-two.bin"
    remote.write_bytes(os.urandom(1_000_000))
    before = sshd.log.read_text(errors="replace")
    args = [*options(sshd, "got.bin", remote, "get"), "-connections:2", "-v:1"]
    args[0] = "-h:localhost"
    run = wine.run(args, tmp_path)
    assert run.status == 0, run.stderr
    assert re.search(r"^Connections: +2$", run.stderr, re.M), run.stderr
    assert "Copying over" not in run.stderr
    logins = re.findall(r"Accepted password for \S+ from (\S+) ",
                        sshd.log.read_text(errors="replace")[len(before):])
    assert len(logins) == 2 and logins[0] == logins[1], logins
    assert (tmp_path / "got.bin").read_bytes() == remote.read_bytes()


@pytest.mark.parametrize("action", ["get", "put"])
def test_several_streams_copy_exactly(windows, scripted, tmp_path, action):
    # The streams' loop waits on the sockets with select, writes a download
    # at offsets and cuts a partial file back through the platform layer.
    # Paced: one channel alone would take a second, so every further one
    # joins while most of the file is still to come.
    wine, _ = windows
    server = scripted(Script(password="pw", answer_rate=20 * 1024 * 1024))
    data = os.urandom(20 * 1024 * 1024 + 7)
    remote = Path(server.root) / "streams.bin"
    local = tmp_path / "streams.bin"
    (remote if action == "get" else local).write_bytes(data)
    run = wine.run(["-h:127.0.0.1", f"-port:{server.port}", "-u:tuvik", "-p:pw",
                    "-f:streams.bin", "-r:/streams.bin", f"-a:{action}", "-streams:4", "-v:1"],
                   tmp_path)
    assert run.status == 0, run.stderr
    used = re.findall(r"^Stream \d+: +(\d+) bytes", run.stderr, re.M)
    assert len(used) == 4 and all(int(count) > 0 for count in used), run.stderr
    assert (local if action == "get" else remote).read_bytes() == data


@pytest.mark.parametrize("streams", [1, 4])
@pytest.mark.parametrize("action", ["get", "put"])
def test_verify_hashes_the_copy_on_a_thread_of_its_own(windows, sshd_factory, tmp_path, action,
                                                       streams):
    # The digests run on a std::thread (winpthreads); over several streams
    # the bytes are read back through the platform layer.
    wine, _ = windows
    sshd = sshd_factory.start(password=True)
    data = os.urandom(9 * 1024 * 1024 + 12345)
    remote = sshd.account_home / "verified.bin"
    local = tmp_path / "verified.bin"
    (remote if action == "get" else local).write_bytes(data)
    run = wine.run([*options(sshd, "verified.bin", remote, action), "-verify:1",
                    f"-streams:{streams}"], tmp_path)
    assert run.status == 0, run.stderr
    assert (f"Verified: SHA-256 {hashlib.sha256(data).hexdigest()} of both ends (the server's "
            "from sha256sum)") in run.stdout
    assert (local if action == "get" else remote).read_bytes() == data


def test_connect_failures_give_a_reason(wine, tmp_path):
    port = free_port()
    refused = wine.run(["-h:127.0.0.1", f"-port:{port}", "-u:u", "-p:p", "-f:f", "-r:r",
                        "-a:get"], tmp_path)
    assert refused.status == 255
    assert re.fullmatch(rf"Reason: [^\n]+ \(127\.0\.0\.1 port {port}\)\nfailed to connect!\n",
                        refused.stderr), refused.stderr
    unknown = wine.run(["-h:nowhere.invalid", "-u:u", "-p:p", "-f:f", "-r:r", "-a:get"],
                       tmp_path)
    assert unknown.status == 255
    assert re.fullmatch(r"Reason: [^\n]+ \(resolving nowhere\.invalid\)\nfailed to connect!\n",
                        unknown.stderr), unknown.stderr


def test_a_silent_server_ends_the_handshake_after_the_limit(wine, tmp_path):
    limit = 2  # seconds, through the test-only limit
    port = banner_then_silence(limit * 5)
    # Wine's own start-up, which varies with the machine's load, measured by a
    # run that only prints the usage.
    start = time.monotonic()
    wine.run([], tmp_path)
    start_up = time.monotonic() - start
    start = time.monotonic()
    run = wine.run(["-h:127.0.0.1", f"-port:{port}", "-u:u", "-p:p",
                    "-f:f", "-r:r", "-a:get"], tmp_path,
                   env={"KESTRIX_TEST_TIMEOUT_SECONDS": str(limit)})
    seconds = time.monotonic() - start
    assert run.status == 255, run.stderr
    assert run.stderr == ("Failure establishing SSH session: -9\n"
                          f"Reason: no answer from the server for {limit} seconds\n")
    # One wait of the limit, not two.
    assert seconds - start_up < 2 * limit, (seconds, start_up)


@pytest.mark.parametrize("case", ["same", "changed", "other bytes"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_resume_continues_only_the_start_of_the_same_source(windows, sshd_factory, tmp_path,
                                                              action, case):
    # The record as a cut-off run leaves it: the source's size and time
    # (whole seconds: Windows' C runtime gives no more). "other bytes": the
    # record matches, the partial's last bytes do not.
    wine, folder = windows
    sshd = sshd_factory.start(password=True)
    data = os.urandom(3 * 1024 * 1024)
    local = folder / "local.bin"
    remote = sshd.account_home / f"resume-{action}.bin"
    source, target = (remote, local) if action == "get" else (local, remote)
    source.write_bytes(data)
    if action == "get":
        shutil.chown(remote, sshd.user, sshd.user)
    partial = target.with_name(f".{target.name}.kestrix-part")
    partial.write_bytes(os.urandom(1234567) if case == "other bytes" else data[:1234567])
    partial.chmod(0o600)
    mtime = int(source.stat().st_mtime) + (1 if case == "changed" else 0)
    record = partial.with_name(partial.name + ".source")
    record.write_text(f"kestrix-source 1\nsize {len(data)}\nmtime {mtime}.000000000\n")
    record.chmod(0o600)
    if action == "put":
        for path in (partial, record):
            shutil.chown(path, sshd.user, sshd.user)
    run = wine.run(options(sshd, f"C:\\{folder.name}\\local.bin", remote, action)
                   + ["-resume:1"], tmp_path)
    assert run.status == 0, run.stderr
    assert digest(target) == digest(source)
    assert not partial.exists() and not record.exists(), run.stderr
    if case == "same":
        assert "Resumed at 1234567 bytes\n" in run.stdout
    else:
        assert "the source changed since it was made; copying from the start\n" in run.stderr
        assert "Resumed" not in run.stdout


# Latin-1, Greek, CJK, and a name no single Windows code page holds.
NAMES = ["Café.txt", "Ελληνικά.txt", "報告.pdf", "Café-日本.txt"]


def names_in(folder: Path) -> list:
    """The folder's entries as the bytes the file system holds."""
    return os.listdir(bytes(folder))


@pytest.mark.parametrize("name", NAMES)
def test_names_in_any_language_both_ways(windows, sshd_factory, tmp_path, name):
    wine, folder = windows
    sshd = sshd_factory.start(password=True)
    data = os.urandom(70_000)
    (folder / name).write_bytes(data)
    put = wine.run(options(sshd, f"C:\\{folder.name}\\{name}",
                           sshd.account_home / f"up-{name}", "put"), tmp_path)
    assert put.status == 0, put.stderr
    assert f"up-{name}".encode() in names_in(sshd.account_home)
    assert (sshd.account_home / f"up-{name}").read_bytes() == data

    remote = sshd.account_home / f"rémote-{name}"
    remote.write_bytes(data[::-1])
    get = wine.run(options(sshd, f"C:\\{folder.name}\\back-{name}", remote, "get"), tmp_path)
    assert get.status == 0, get.stderr
    assert f"back-{name}".encode() in names_in(folder)
    assert (folder / f"back-{name}").read_bytes() == data[::-1]


def test_a_local_path_over_260_characters_both_ways(windows, sshd_factory, tmp_path):
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    deep = c_folder
    for part in ("é" * 60, "ü" * 60, "a" * 60, "報" * 60):
        deep = deep / part
    deep.mkdir(parents=True)
    name = "\\".join(deep.relative_to(wine.drive_c).parts)
    local = f"C:\\{name}\\source-{'x' * 20}.bin"
    assert len(local) > 260
    data = os.urandom(50_000)
    (deep / f"source-{'x' * 20}.bin").write_bytes(data)
    put = wine.run(options(sshd, local, sshd.account_home / "long.bin", "put"), tmp_path)
    assert put.status == 0, put.stderr
    assert (sshd.account_home / "long.bin").read_bytes() == data
    get = wine.run(options(sshd, local.replace("source-", "back-"),
                           sshd.account_home / "long.bin", "get"), tmp_path)
    assert get.status == 0, get.stderr
    assert (deep / f"back-{'x' * 20}.bin").read_bytes() == data


def test_a_profile_folder_named_beyond_ascii(windows, sshd_factory, tmp_path):
    """known_hosts and id_ed25519 under C:\\users\\José山田: trust on first
    use, then a key login, with paths in one separator style."""
    wine, _ = windows
    sshd = sshd_factory.start(password=False)
    profile = wine.drive_c / "users" / "José山田"
    ssh = profile / ".ssh"
    shutil.rmtree(profile, ignore_errors=True)
    ssh.mkdir(parents=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(ssh / "id_ed25519")], check=True)
    sshd.authorized_keys.write_text((ssh / "id_ed25519.pub").read_text())
    # Wine names the profile after the user its server started for.
    env = {"USER": "José山田"}
    args = options(sshd, "got.bin", sshd.account_home / "none", "get", password="unused")
    wine.stop()
    try:
        first = wine.run(args + ["-v:1"], tmp_path, env=env)
        assert "\tAuthentication by public key succeeded.\n" in first.stdout, first.stderr
        assert first.status == 4, first.stderr
        added = (f"Permanently added '[127.0.0.1]:{sshd.port}' (ssh-ed25519 SHA256:")
        assert added in first.stderr
        assert ("to C:\\users\\José山田\\.ssh\\known_hosts\n".encode()
                in first.err), first.stderr
        assert "C:\\users\\José山田\\.ssh\\id_ed25519".encode() in first.err, first.stderr
        key = sshd.host_key_pub.read_text().split()[:2]
        assert [line.split() for line in (ssh / "known_hosts").read_text().splitlines()] == [
            [f"[127.0.0.1]:{sshd.port}", *key]]
        second = wine.run(args, tmp_path, env=env)
        assert second.status == 4, second.stderr
        assert "Permanently added" not in second.stderr
    finally:
        wine.stop()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def accented_password(sshd_factory):
    """The test account's password, for one test, with Latin-1 and CJK
    characters (sent as UTF-8, the bytes sshd checks)."""
    if not sshd_factory.is_root:
        pytest.skip("changing the test account's password needs root")
    password = "Paß-é-山-" + sshd_factory.password[:8]
    subprocess.run(["chpasswd"], input=f"{sshd_factory.user}:{password}".encode(), check=True)
    yield password
    subprocess.run(["chpasswd"], input=f"{sshd_factory.user}:{sshd_factory.password}".encode(),
                   check=True)


def test_a_password_beyond_ascii_on_the_command_line(windows, sshd_factory, tmp_path,
                                                     accented_password):
    wine, _ = windows
    sshd = sshd_factory.start(password=True, pubkey=False)
    run = wine.run(options(sshd, "got.bin", sshd.account_home / "none", "get",
                           password=accented_password), tmp_path)
    assert run.status == 4, run.stderr  # logged in; then the remote file is missing


def test_a_password_beyond_ascii_on_keyboard_interactive(windows, sshd_factory, tmp_path,
                                                         accented_password):
    wine, _ = windows
    sshd = sshd_factory.start(password=False, kbdint=True, pubkey=False)
    run = wine.run(options(sshd, "got.bin", sshd.account_home / "none", "get",
                           password="unused"),
                   tmp_path, stdin=accented_password.encode() + b"\n")
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout, run.stdout
    assert run.status == 4


@pytest.mark.parametrize("delay", [0, 0.05])
def test_an_upload_keeps_writes_in_flight(windows, scripted, tmp_path, delay):
    """Without delay the count shows who is slower, the client or the
    server; with every answer 50 ms late, only the write-behind keeps the
    copy going: one write at a time would take 13 seconds."""
    wine, folder = windows
    server = scripted(Script(password="pw", answer_delay=delay or None))
    source = folder / "source.bin"
    source.write_bytes(os.urandom(8 * 1024 * 1024 + 77))
    run = wine.run(["-h:127.0.0.1", f"-port:{server.port}", "-u:tuvik", "-p:pw",
                    f"-f:C:\\{folder.name}\\source.bin", "-r:/up.bin", "-a:put", "-v:1"],
                   tmp_path)
    assert run.status == 0, run.stderr
    assert digest(Path(server.root) / "up.bin") == digest(source)
    most = int(re.search(r"^Requests in flight: at most (\d+), ", run.stderr, re.M)[1])
    rate = re.search(r"^put took .*$", run.stdout, re.M)[0]
    print(f"answers {delay} s late: at most {most} writes in flight; {rate}")
    if delay:
        assert most >= 16, run.stderr


class AgentBridge(socketserver.ThreadingTCPServer):
    """Hands each connection from the relay to the ssh-agent's socket and
    counts the requests that asked for a signature (type 13)."""
    daemon_threads = True

    def __init__(self, agent_socket: str):
        self.agent_socket = agent_socket
        self.signatures = 0
        super().__init__(("127.0.0.1", 0), self.Handler)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            with socket.socket(socket.AF_UNIX) as agent:
                agent.connect(self.server.agent_socket)
                while True:
                    request = self.exact(self.request, 4)
                    if not request:
                        return
                    request += self.exact(self.request, int.from_bytes(request, "big"))
                    if request[4:5] == b"\x0d":
                        self.server.signatures += 1
                    agent.sendall(request)
                    answer = self.exact(agent, 4)
                    answer += self.exact(agent, int.from_bytes(answer, "big"))
                    self.request.sendall(answer)

        @staticmethod
        def exact(sock, size):
            data = b""
            while len(data) < size:
                chunk = sock.recv(size - len(data))
                if not chunk:
                    return b""
                data += chunk
            return data


@pytest.fixture(params=["pipe", "pageant"])
def windows_agent(request, wine, tmp_path):
    """An ssh-agent on Linux, served to Windows programs by a small relay run
    under Wine: on the OpenSSH agent's pipe, or as Pageant's window."""
    relay = tmp_path / "agent_relay.exe"
    subprocess.run(["i686-w64-mingw32-gcc", "-std=c99", "-O2",
                    str(Path(__file__).parent / "fixtures" / "agent_relay.c"),
                    "-o", str(relay), "-lws2_32"], check=True)
    agent_socket = str(tmp_path / "agent.sock")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket],
                             stdout=subprocess.DEVNULL)
    bridge = AgentBridge(agent_socket)
    threading.Thread(target=bridge.serve_forever, daemon=True).start()
    proc = subprocess.Popen(["wine", str(relay), request.param, str(bridge.server_address[1])],
                            env=wine.env, stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline().strip() == b"ready"
        while not os.path.exists(agent_socket):
            time.sleep(0.05)
        yield agent_socket, bridge
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        bridge.shutdown()
        bridge.server_close()
        agent.terminate()
        agent.wait(timeout=30)


def test_public_key_login_through_the_agent_first(windows, sshd_factory, tmp_path,
                                                  windows_agent):
    """The agent's key is tried before %USERPROFILE%\\.ssh\\id_ed25519, which
    the server does not know."""
    wine, _ = windows
    agent_socket, bridge = windows_agent
    sshd = sshd_factory.start(password=False)
    key = tmp_path / "agent_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "agent-key-38",
                    "-f", str(key)], check=True)
    subprocess.run(["ssh-add", "-q", str(key)], env={"SSH_AUTH_SOCK": agent_socket},
                   check=True, capture_output=True)
    sshd.authorized_keys.write_text(Path(f"{key}.pub").read_text())
    ssh = wine.profile / ".ssh"
    ssh.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(ssh / "id_ed25519")], check=True)
    run = wine.run(options(sshd, "got.bin", sshd.account_home / "none", "get",
                           password="unused") + ["-v:1"], tmp_path)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert "Login key: the agent's key agent-key-38 (" in run.stderr, run.stderr
    assert bridge.signatures == 1
    assert run.status == 4


def test_preserve_and_folder_targets_through_the_c_runtime(windows, sshd_factory, tmp_path):
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    source = c_folder / "kept.bin"
    source.write_bytes(os.urandom(100_000))
    os.utime(source, (1_000_000_000, 1_200_000_000))
    up = sshd.account_home / "win-up"
    shutil.rmtree(up, ignore_errors=True)
    up.mkdir()
    if os.geteuid() == 0:
        shutil.chown(up, sshd.user)
    put = wine.run([*options(sshd, f"C:\\{c_folder.name}\\kept.bin", up, "put"),
                    "-preserve:1", "-q:1"], tmp_path)
    assert put.status == 0, put.stderr
    assert (up / "kept.bin").stat().st_mtime == 1_200_000_000
    assert put.stderr.startswith("Permanently added ") and put.stderr.count("\n") == 1

    (c_folder / "dl").mkdir()
    get = wine.run([*options(sshd, f"C:\\{c_folder.name}\\dl", up / "kept.bin", "get"),
                    "-preserve:1"], tmp_path)
    assert get.status == 0, get.stderr
    back = c_folder / "dl" / "kept.bin"
    assert back.read_bytes() == source.read_bytes()
    assert back.stat().st_mtime == 1_200_000_000


def test_locked_down_server_completes_the_upload_and_names_a_reset(windows, sshd_factory,
                                                                   tmp_path):
    """The Windows build on a server that refuses to set modes, and on a
    connection reset mid-download, which it words in the system's terms."""
    wine, _ = windows
    sshd = sshd_factory.start(password=True, extra=(
        "ForceCommand /usr/lib/openssh/sftp-server -P setstat,fsetstat"))
    folder = sshd.account_home / tmp_path.name
    folder.mkdir()
    shutil.chown(folder, sshd.user, sshd.user)
    remote = folder / "s.bin"
    remote.write_bytes(b"old")
    remote.chmod(0o640)
    shutil.chown(remote, sshd.user, sshd.user)
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(4 * 1024 * 1024))
    put = wine.run(options(sshd, source, remote, "put"), tmp_path)
    assert put.status == 0, put.stderr
    assert digest(remote) == digest(source)
    assert f"Permissions 0640 not set: {remote}: Permission denied (SFTP status 3)" in put.stderr

    proxy = CuttingProxy(sshd.port, "down", 2 * 1024 * 1024, "rst")
    get = wine.run(options(sshd, tmp_path / "back.bin", remote, "get") + [f"-port:{proxy.port}"],
                   tmp_path)
    assert get.status == 5, get.stderr
    # Under Wine on a busy machine the reset was seen reported as an orderly
    # end of the connection; either way the stage is named in words.
    assert ("Reason: the connection was lost during the download (" in get.stderr
            or "Reason: the server closed the connection during the download\n" in get.stderr), \
        get.stderr


def test_tilde_is_userprofile_here_and_the_login_folder_there(windows, sshd_factory, tmp_path):
    wine, _ = windows
    sshd = sshd_factory.start(password=True)
    source = wine.profile / "tilde-source.bin"
    source.write_bytes(os.urandom(100000))
    try:
        put = wine.run(options(sshd, "~/tilde-source.bin", "~/tilde.bin", "put"), tmp_path)
        assert put.status == 0, put.stderr
        assert digest(sshd.account_home / "tilde.bin") == digest(source)
        get = wine.run(options(sshd, "~\\tilde-back.bin", "~/tilde.bin", "get"), tmp_path)
        assert get.status == 0, get.stderr
        assert digest(wine.profile / "tilde-back.bin") == digest(source)
    finally:
        for name in ("tilde-source.bin", "tilde-back.bin"):
            (wine.profile / name).unlink(missing_ok=True)


def test_a_password_file_logs_in_and_a_folder_is_refused(windows, sshd_factory, tmp_path):
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    (c_folder / "pw").write_text(f"{sshd.password}\r\n")
    (c_folder / "folder").mkdir()
    args = ["-h:127.0.0.1", f"-port:{sshd.port}", f"-u:{sshd.user}", "-f:got.bin",
            f"-r:{sshd.account_home / 'none'}", "-a:get"]
    run = wine.run([*args, f"-passfile:C:\\{c_folder.name}\\pw"], tmp_path)
    assert run.status == 4, run.stderr  # logged in; then the remote file is missing
    assert sshd.password not in run.stdout + run.stderr
    refused = wine.run([*args, f"-passfile:C:\\{c_folder.name}\\folder"], tmp_path)
    assert refused.status == 1
    assert refused.stderr == (f"Invalid password file for -passfile: C:\\{c_folder.name}"
                              "\\folder: it is a folder\n")


def test_a_limited_copy_sleeps_and_reports_as_json(windows, sshd_factory, tmp_path):
    # The limit's waits and its shared budget through the Windows runtime;
    # 1 MiB at 512 KiB/s takes at least 2 seconds there too.
    wine, _ = windows
    sshd = sshd_factory.start(password=True)
    data = os.urandom(1024 * 1024)
    (tmp_path / "limited.bin").write_bytes(data)
    remote = sshd.account_home / "limited.bin"
    for streams in ("1", "4"):
        run = wine.run([*options(sshd, "limited.bin", remote, "put"), "-limit:512K",
                        f"-streams:{streams}", "-report:json", "-q:1"], tmp_path)
        assert run.status == 0, run.stderr
        assert remote.read_bytes() == data
        report = json.loads(run.stdout)
        assert report["bytes"] == len(data) and report["reason"] is None
        assert report["seconds"] >= 1.9
        assert report["bytes_per_second"] <= 1.05 * 512 * 1024


def remote_folder_of(sshd, tmp_path, names):
    folder = sshd.account_home / tmp_path.name
    folder.mkdir()
    shutil.chown(folder, sshd.user, sshd.user)
    for name in names:
        (folder / name).write_bytes(f"remote {name}".encode())
    return folder


@pytest.mark.parametrize("separator", ["\\", "/"])
def test_a_folder_named_with_a_trailing_separator_takes_the_file(windows, sshd_factory,
                                                                 tmp_path, separator):
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    remote = remote_folder_of(sshd, tmp_path, ["r.bin"])
    (c_folder / "dl").mkdir()
    get = wine.run(options(sshd, f"C:\\{c_folder.name}\\dl{separator}", remote / "r.bin", "get"),
                   tmp_path)
    assert get.status == 0, get.stderr
    assert (c_folder / "dl" / "r.bin").read_bytes() == b"remote r.bin"


DROPPED = "Windows drops a name's trailing dots and spaces, so another file would be written"
DEVICE = "Windows takes this name for a device"


def test_a_remote_name_windows_would_change_is_refused_for_a_folder(windows, sshd_factory,
                                                                   tmp_path):
    """Refused before anything is connected, the folder left as it was."""
    wine, c_folder = windows
    sshd = sshd_factory.start(password=True)
    refused = {"report.": DROPPED, "report ": DROPPED, "NUL": DEVICE, "aux.txt": DEVICE,
               "com1": DEVICE, "LPT1.log": DEVICE, "..\\report": "it holds a folder separator"}
    remote = remote_folder_of(sshd, tmp_path, refused)
    dl = c_folder / "dl"
    dl.mkdir()
    (dl / "report").write_bytes(b"another file")
    for name, why in refused.items():
        run = wine.run(options(sshd, f"C:\\{c_folder.name}\\dl", remote / name, "get"), tmp_path)
        assert run.status == 2, (name, run.stderr)
        assert run.stderr == f'Not copying "{name}" into C:\\{c_folder.name}\\dl: {why}\n'
        assert os.listdir(dl) == ["report"] and (dl / "report").read_bytes() == b"another file"
