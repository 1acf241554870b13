"""Fixtures: the built kestrix, a private HOME, a scripted server and OpenSSH's sshd."""

import hashlib
import os
import pty
import pwd
import secrets
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from scripted_server import Script, ScriptedServer

CHECKOUT = Path(__file__).resolve().parents[2]
KESTRIX = os.environ.get("KESTRIX_BIN") or str(CHECKOUT / "build" / "kestrix")
SSHD = "/usr/sbin/sshd"
# OpenSSH 10's, built by scripts/setup (its path set by CTest).
SSHD10 = os.environ.get("KESTRIX_SSHD10", "")
# Separate checkouts testing at once each need their own accounts, named by
# default from the checkout's folder (KESTRIX_TEST_ACCOUNT names another
# base), and so does each test file CTest runs beside the others (it sets the
# suffix): every session creates its account and deletes it at its end.
TEST_ACCOUNT = ((os.environ.get("KESTRIX_TEST_ACCOUNT")
                 or "kestrix" + hashlib.sha256(str(CHECKOUT).encode()).hexdigest()[:6])
                + os.environ.get("KESTRIX_TEST_ACCOUNT_SUFFIX", ""))


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes

    @property
    def stdout(self) -> str:
        return self.out.decode(errors="replace")

    @property
    def stderr(self) -> str:
        return self.err.decode(errors="replace")


def kestrix_env(home) -> dict:
    """A user's plain environment with a private HOME; sanitizer settings of a
    checked build pass through."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C"}
    env.update({k: v for k, v in os.environ.items()
                if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")})
    return env


def run_kestrix(args, home, stdin=b"", timeout=120) -> Run:
    """Runs kestrix as a user would, in a private HOME (also the working folder,
    so relative local paths stay in the test's folder) with the given input."""
    proc = subprocess.run([KESTRIX, *args], input=stdin, capture_output=True,
                          env=kestrix_env(home), timeout=timeout, cwd=home)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def run_on_terminal(args, home, stdout_on_terminal=True, timeout=120):
    """Runs kestrix with standard error, and standard output unless told
    otherwise, on one pseudo-terminal. Returns status, what reached the
    terminal, and what reached the stdout pipe."""
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([KESTRIX, *args], stdin=subprocess.DEVNULL,
                            stdout=terminal if stdout_on_terminal else subprocess.PIPE,
                            stderr=terminal, env=kestrix_env(home), cwd=home)
    os.close(terminal)
    screen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    out = b"" if stdout_on_terminal else proc.stdout.read()
    proc.wait(timeout=timeout)
    os.close(controller)
    return proc.returncode, screen.decode(errors="replace"), out.decode()


def command_line(port, user, password, local, remote, action, *extra):
    return ["-h:127.0.0.1", f"-port:{port}", f"-u:{user}", f"-p:{password}",
            f"-f:{local}", f"-r:{remote}", f"-a:{action}", *extra]


def banner_then_silence(seconds, silent_since=None) -> int:
    """A server that sends its banner, reads the client's first packet and
    then says nothing for `seconds`; serves one client. Returns its port; the
    moment its silence began (time.monotonic()) goes to the list
    silent_since."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = listener.accept()
        conn.sendall(b"SSH-2.0-Silent_1.0\r\n")
        conn.recv(65536)
        if silent_since is not None:
            silent_since.append(time.monotonic())
        time.sleep(seconds)
        conn.close()
        listener.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def scripted(tmp_path):
    """Factory: scripted(Script(...)) starts a server; all stop at teardown."""
    servers = []

    def start(script: Script = None) -> ScriptedServer:
        root = tmp_path / f"sftp-root-{len(servers)}"
        root.mkdir()
        server = ScriptedServer(script or Script(password="pw"), str(root)).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


# ---------------------------------------------------------------- sshd


def account_tool(*command, stdin=None, check=True):
    """Runs useradd, usermod, chpasswd or userdel; tests running at once may
    hold the lock on the account files for a moment, so a failure is tried
    again a few times."""
    for attempt in range(20):
        proc = subprocess.run(command, input=stdin, capture_output=True)
        if proc.returncode == 0 or b"lock" not in proc.stderr:
            break
        time.sleep(0.25 * (attempt + 1))
    if check and proc.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {proc.stderr.decode(errors='replace')}")
    return proc.returncode


def _ensure_account(home: Path) -> str:
    """Creates the dedicated test account with a fresh random password."""
    password = secrets.token_urlsafe(18)
    try:
        pwd.getpwnam(TEST_ACCOUNT)
        account_tool("usermod", "-d", str(home), TEST_ACCOUNT)
    except KeyError:
        account_tool("useradd", "-M", "-d", str(home), "-s", "/bin/sh", TEST_ACCOUNT)
    account_tool("chpasswd", stdin=f"{TEST_ACCOUNT}:{password}".encode())
    home.mkdir(exist_ok=True)
    shutil.chown(home, TEST_ACCOUNT, TEST_ACCOUNT)
    return password


@dataclass
class Sshd:
    port: int
    user: str
    password: str       # empty when no account with a password exists
    account_home: Path  # where the user may write
    authorized_keys: Path
    host_key_pub: Path  # the first of host_key_pubs
    host_key_pubs: dict  # key type ("ed25519", "rsa", "ecdsa") -> public key file
    log: Path


class SshdFactory:
    def __init__(self, base: Path, is_root: bool):
        self.base = base
        self.is_root = is_root
        self.procs = []
        self.account_home = base / "account"
        self.password = _ensure_account(self.account_home) if is_root else ""
        self.user = TEST_ACCOUNT if is_root else pwd.getpwuid(os.getuid()).pw_name
        if not is_root:
            self.account_home.mkdir()
        self.host_key = self.host_key_file("ed25519")
        self.authorized_keys = base / "authorized_keys"
        self.authorized_keys.touch()
        self.authorized_keys.chmod(0o644)

    def host_key_file(self, key_type: str) -> Path:
        """The factory's host key of this type, made on first use."""
        path = self.base / f"ssh_host_{key_type}_key"
        if not path.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-N", "", "-f", str(path)],
                           check=True)
        return path

    def start(self, password=True, kbdint=False, pubkey=True, extra="",
              host_key_types=("ed25519",), listen=("127.0.0.1",),
              log_level="VERBOSE", sshd=SSHD, netns=None) -> Sshd:
        """An sshd on a free port; extra holds further sshd_config lines;
        sshd is the server program (another build of OpenSSH's); netns names a
        network namespace to run it in."""
        if (password or kbdint) and not self.is_root:
            pytest.skip("password and PAM logins need root to create the test account")
        index = len(self.procs)
        log = self.base / f"sshd-{index}.log"
        config = self.base / f"sshd_config-{index}"
        keys = {t: self.host_key_file(t) for t in host_key_types}
        listen_lines = "\n".join(f"ListenAddress {a}" for a in listen)
        key_lines = "\n".join(f"HostKey {k}" for k in keys.values())
        if self.is_root:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        inside = ["ip", "netns", "exec", netns] if netns else []
        # The free port may be taken by another test before sshd binds it:
        # then sshd ends at once, and another port is tried.
        for _ in range(5):
            port = free_port()
            config.write_text(f"""\
Port {port}
{listen_lines}
{key_lines}
PidFile {self.base}/sshd-{index}.pid
AuthorizedKeysFile {self.authorized_keys}
StrictModes no
UsePAM {"yes" if self.is_root else "no"}
PasswordAuthentication {"yes" if password else "no"}
KbdInteractiveAuthentication {"yes" if kbdint else "no"}
PubkeyAuthentication {"yes" if pubkey else "no"}
PermitRootLogin no
Subsystem sftp internal-sftp
LogLevel {log_level}
{extra}
""")
            log.unlink(missing_ok=True)
            proc = subprocess.Popen([*inside, sshd, "-D", "-e", "-f", str(config), "-E", str(log)],
                                    stdin=subprocess.DEVNULL)
            # Its own line, so that a listener of another test is not taken for it.
            if _wait_for_log(f"Server listening on {listen[0]} port {port}", proc, log):
                break
        else:
            raise RuntimeError("sshd found no free port")
        self.procs.append(proc)
        if not netns:  # the probe connection some tests look for in the log
            _wait_for_port(listen[0], port, proc, log)
        pubs = {t: Path(f"{k}.pub") for t, k in keys.items()}
        return Sshd(port, self.user, self.password, self.account_home,
                    self.authorized_keys, next(iter(pubs.values())), pubs, log)

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


def _wait_for_port(address, port, proc, log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"sshd exited: {log.read_text() if log.exists() else ''}")
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("sshd did not start listening")


def _wait_for_log(line, proc, log) -> bool:
    """Waits for sshd to log the line; False when it could not bind its port."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        text = log.read_text(errors="replace") if log.exists() else ""
        if line in text:
            return True
        if proc.poll() is not None:
            text = log.read_text(errors="replace") if log.exists() else ""
            if "Address already in use" in text:
                return False
            raise RuntimeError(f"sshd exited: {text}")
        time.sleep(0.05)
    raise RuntimeError("sshd did not start listening")


@pytest.fixture(scope="session")
def sshd_factory():
    if not os.access(SSHD, os.X_OK):
        pytest.skip("OpenSSH's sshd is not installed (run scripts/setup)")
    base = Path(tempfile.mkdtemp(prefix="kestrix-sshd-"))
    base.chmod(0o755)  # the test account reads its keys and home in here
    is_root = os.geteuid() == 0
    factory = SshdFactory(base, is_root)
    yield factory
    factory.stop()
    if is_root:
        account_tool("userdel", TEST_ACCOUNT, check=False)
    shutil.rmtree(base, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Shows the sshd logs of a failed test."""
    outcome = yield
    report = outcome.get_result()
    factory = item.funcargs.get("sshd_factory") if hasattr(item, "funcargs") else None
    if report.failed and factory:
        for log in sorted(factory.base.glob("sshd-*.log")):
            report.sections.append((f"sshd log {log.name}", log.read_text(errors="replace")[-4000:]))


# ---------------------------------------------------------------- Erlang/OTP

ERL = "/usr/bin/erl"


def _erlang_daemon(system: Path, base: Path, password: str) -> subprocess.Popen:
    """Erlang/OTP's ssh daemon with its SFTP server on a free port of
    loopback, letting user "tuvik" in with the password. Prints its port."""
    system.mkdir()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(system / "ssh_host_ed25519_key")], check=True)
    program = f"""
ok = ssh:start(),
{{ok, Daemon}} = ssh:daemon({{127,0,0,1}}, 0, [
    {{system_dir, "{system}"}},
    {{user_passwords, [{{"tuvik", "{password}"}}]}},
    {{subsystems, [ssh_sftpd:subsystem_spec([{{cwd, "{base}"}}])]}}]),
{{ok, Info}} = ssh:daemon_info(Daemon),
{{port, Port}} = lists:keyfind(port, 1, Info),
io:format("port ~w~n", [Port]),
receive after infinity -> ok end."""
    return subprocess.Popen([ERL, "-noshell", "-noinput", "-eval", program],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


@pytest.fixture
def erlang_sftpd(tmp_path):
    """(port, folder): an Erlang/OTP SFTP server serving `folder`."""
    if not os.access(ERL, os.X_OK):
        pytest.skip("Erlang's ssh daemon is not installed (run scripts/setup)")
    folder = tmp_path / "erlang"
    folder.mkdir()
    proc = _erlang_daemon(tmp_path / "erlang-system", folder, "pw")
    line = proc.stdout.readline().decode(errors="replace")
    if not line.startswith("port "):
        proc.kill()
        raise RuntimeError(f"Erlang's ssh daemon did not start: {line}"
                           f"{proc.stdout.read().decode(errors='replace')}")
    yield int(line.split()[1]), folder
    proc.kill()
    proc.wait(timeout=10)


# ---------------------------------------------------------------- ProFTPD

PROFTPD = "/usr/sbin/proftpd"


class ProftpdFactory:
    """ProFTPD's mod_sftp on free ports of loopback, as Debian configures it
    (AllowOverwrite on), letting the virtual user "tuvik" in with password
    "pw"; it writes as nobody into a folder of its own."""

    def __init__(self):
        self.base = Path(tempfile.mkdtemp(prefix="kestrix-proftpd-"))
        self.base.chmod(0o755)  # nobody reaches the served folder through it
        self.procs = []
        self.key = self.base / "host_rsa"
        subprocess.run(["ssh-keygen", "-q", "-m", "PEM", "-t", "rsa", "-b", "2048", "-N", "",
                        "-f", str(self.key)], check=True)
        nobody = pwd.getpwnam("nobody")
        self.uid, self.gid = nobody.pw_uid, nobody.pw_gid
        self.passwd = self.base / "passwd"
        hashed = subprocess.run(["openssl", "passwd", "-6", "pw"], check=True,
                                capture_output=True, text=True).stdout.strip()
        self.passwd.write_text(f"tuvik:{hashed}:{self.uid}:{self.gid}::{self.base}:/bin/sh\n")
        self.passwd.chmod(0o600)

    def start(self, extra=""):
        """(port, folder) of a new server; extra: further mod_sftp lines."""
        index = len(self.procs)
        folder = self.base / f"files-{index}"
        folder.mkdir()
        os.chown(folder, self.uid, self.gid)
        config = self.base / f"proftpd-{index}.conf"
        log = self.base / f"proftpd-{index}.log"
        for _ in range(5):
            port = free_port()
            config.write_text(f"""\
ServerType standalone
Port {port}
SocketBindTight on
DefaultAddress 127.0.0.1
User nobody
Group nogroup
PidFile {self.base}/proftpd-{index}.pid
ScoreboardFile {self.base}/scoreboard-{index}
DelayTable none
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile {self.passwd}
RequireValidShell off
AllowOverwrite on
ModulePath /usr/lib/proftpd
LoadModule mod_sftp.c
SFTPEngine on
SFTPHostKey {self.key}
SFTPAuthMethods password
SFTPLog {self.base}/sftp-{index}.log
{extra}
""")
            log.unlink(missing_ok=True)
            with open(log, "wb") as out:
                proc = subprocess.Popen([PROFTPD, "-n", "-c", str(config)],
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            deadline = time.monotonic() + 20
            while proc.poll() is None and time.monotonic() < deadline:
                if b"STARTUP" in log.read_bytes():
                    break
                time.sleep(0.05)
            if proc.poll() is None:
                break
            if b"Address already in use" not in log.read_bytes():
                raise RuntimeError(f"ProFTPD did not start: {log.read_text(errors='replace')}")
        else:
            raise RuntimeError("ProFTPD found no free port")
        self.procs.append(proc)
        _wait_for_port("127.0.0.1", port, proc, log)
        return port, folder

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def proftpd():
    if not os.access(PROFTPD, os.X_OK) or not os.path.exists("/usr/lib/proftpd/mod_sftp.so"):
        pytest.skip("ProFTPD's mod_sftp is not installed (run scripts/setup)")
    if os.geteuid() != 0:
        pytest.skip("ProFTPD serves as nobody only when started as root")
    factory = ProftpdFactory()
    yield factory
    factory.stop()
