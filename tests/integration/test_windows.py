"""The Windows executable (scripts/build-windows) run under Wine, end to end
against OpenSSH's sshd on 127.0.0.1.

Set KESTRIX_SKIP_WINE=1 to skip it; without that, a missing executable or a
missing Wine fails the test, so that CI cannot pass without running it."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import Run, banner_then_silence, free_port, run_kestrix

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
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(prefix.parent), "LANG": "C",
                    "WINEPREFIX": str(prefix), "WINEARCH": "win32", "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml="}  # no Mono or Gecko prompts
        self.drive_c = (prefix / "drive_c").resolve()
        self.profile = self.drive_c

    def start(self):
        """Makes the prefix, so that no run prints its set-up messages."""
        subprocess.run(["wineboot", "--init"], env=self.env, check=True, timeout=300,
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
    ("wrong password", 3), ("missing remote file", 4), ("missing local file", 2)])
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
