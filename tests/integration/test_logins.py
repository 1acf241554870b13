"""Logins as real accounts make them against OpenSSH's sshd: -i and -auth, the
ssh-agent, every default key file, and logins in two steps."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, SSHD, SSHD10, Run, command_line, kestrix_env
from test_authentication import make_key

LOGGED_IN = 4  # the remote file is missing: the open after a login fails
PLACEHOLDER = "placeholder"


def fingerprint(public_key_file) -> str:
    out = subprocess.run(["ssh-keygen", "-l", "-f", str(public_key_file)], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[1]


def authorize(sshd, *keys):
    sshd.authorized_keys.write_text("".join(Path(f"{k}.pub").read_text() for k in keys))


def login(sshd, home, *extra, password=PLACEHOLDER, stdin=b"", agent=None) -> Run:
    env = kestrix_env(home)
    if agent:
        env["SSH_AUTH_SOCK"] = str(agent.socket)
    args = command_line(sshd.port, sshd.user, password, "local.bin", "/missing.bin", "get",
                        *extra)
    proc = subprocess.run([KESTRIX, *args], input=stdin, capture_output=True, env=env,
                          cwd=home, timeout=120)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def offered_keys(sshd) -> list:
    """The key types the server was offered, in order, from its log."""
    return re.findall(r"(?:Failed|Accepted) publickey for \S+ from \S+ port \d+ ssh2: "
                      r"(\S+) SHA256:", sshd.log.read_text())


class Agent:
    def __init__(self, base: Path):
        self.base = base
        self.socket = base / "agent.sock"
        self.proc = subprocess.Popen(["ssh-agent", "-D", "-a", str(self.socket)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.socket.exists() and time.monotonic() < deadline:
            time.sleep(0.05)

    def add(self, key, passphrase=""):
        """ssh-add, with the passphrase typed by an askpass program."""
        askpass = self.base / "askpass"
        askpass.write_text("#!/bin/sh\nprintf '%s\\n' \"$KX_PASSPHRASE\"\n")
        askpass.chmod(0o700)
        env = {"PATH": "/usr/bin:/bin", "SSH_AUTH_SOCK": str(self.socket),
               "SSH_ASKPASS": str(askpass), "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0",
               "KX_PASSPHRASE": passphrase}
        subprocess.run(["ssh-add", str(key)], env=env, check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def agent():
    # A short folder of its own: socket paths are limited to about 100 bytes.
    base = Path(tempfile.mkdtemp(prefix="kx-agent-"))
    started = Agent(base)
    yield started
    started.stop()
    shutil.rmtree(base, ignore_errors=True)


# ---------------------------------------------------------------- -i and -auth


@pytest.mark.parametrize("with_pub", [True, False], ids=["pub", "no-pub"])
def test_a_key_file_named_by_i_is_used_on_a_publickey_password_server(home, sshd_factory,
                                                                       with_pub):
    sshd = sshd_factory.start(password=True)
    key = make_key(home, "ed25519", "key-phrase", name="work_key")
    authorize(sshd, key)
    if not with_pub:  # the public key comes from the private key file
        Path(f"{key}.pub").unlink()
    run = login(sshd, home, "-i:~/.ssh/work_key", password="key-phrase")
    assert "Authentication methods: publickey,password\n" in run.stdout
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN
    log = sshd.log.read_text()
    assert "Accepted publickey" in log and "Failed password" not in log


def test_auth_publickey_uses_the_default_key_instead_of_the_password(home, sshd_factory):
    sshd = sshd_factory.start(password=True)
    authorize(sshd, make_key(home, "ecdsa"))
    run = login(sshd, home, "-auth:publickey")
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN
    assert "Failed password" not in sshd.log.read_text()


def test_a_method_the_server_does_not_offer_is_refused(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = login(sshd, home, "-auth:password")
    assert run.status == 3
    assert ("Reason: -auth:password asks for a method the server does not offer; it offers "
            "publickey\n") in run.stderr
    assert "Failed" not in sshd.log.read_text()


@pytest.mark.parametrize("option, line", [
    ("-auth:pubkey", "Invalid value for -auth: 'pubkey' (use password, keyboard-interactive "
                     "or publickey)\n"),
    ("-i:~/.ssh/none", "Invalid key file for -i: {home}/.ssh/none: no such file\n"),
    ("-i:~", "Invalid key file for -i: {home}: it is a folder\n"),
    ("-i:~/", "Invalid key file for -i: {home}/: it is a folder\n"),
])
def test_bad_login_options_end_before_the_network(home, sshd_factory, option, line):
    sshd = sshd_factory.start(password=True)
    run = login(sshd, home, option)
    assert run.status == 1
    assert line.format(home=home) in run.stdout + run.stderr
    time.sleep(0.2)
    # The one connection is the factory's own check that the server listens.
    assert sshd.log.read_text().count("Connection from") == 1


def test_an_unreadable_i_file_ends_before_the_network():
    """Run as nobody when root, who could read any file."""
    folder = Path(tempfile.mkdtemp(prefix="kx-key-"))
    try:
        folder.chmod(0o755)
        key = folder / "key"
        key.write_text("not readable\n")
        key.chmod(0)
        hidden = folder / "hidden"
        hidden.mkdir(mode=0)
        become_nobody = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            become_nobody = lambda: (os.setgid(nobody.pw_gid), os.setuid(nobody.pw_uid))
        for path, problem in ((key, "it cannot be read"),
                              (hidden / "key", "it cannot be read: Permission denied")):
            proc = subprocess.run([KESTRIX, *command_line(1, "u", "p", "l", "/r", "get"),
                                   f"-i:{path}"], capture_output=True, env=kestrix_env(folder),
                                  cwd=folder, timeout=60, preexec_fn=become_nobody)
            assert proc.returncode == 1
            assert proc.stderr.decode() == f"Invalid key file for -i: {path}: {problem}\n"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- default key files


@pytest.mark.parametrize("present", [["rsa", "ed25519"], ["rsa", "ecdsa", "ed25519"]],
                         ids=["rsa+ed25519", "all-three"])
def test_every_default_key_is_offered_in_openssh_order(home, sshd_factory, present):
    sshd = sshd_factory.start(password=False)
    keys = [make_key(home, t) for t in reversed(present)]  # made in the other order
    authorize(sshd, keys[0])  # only id_ed25519
    run = login(sshd, home)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN
    assert offered_keys(sshd) == [t.upper() for t in present]


def test_an_unloadable_key_is_skipped_and_the_next_one_used(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    rsa = make_key(home, "rsa", "another-phrase")
    Path(f"{rsa}.pub").unlink()  # so the private key itself must be opened
    authorize(sshd, make_key(home, "ed25519"))
    run = login(sshd, home)
    assert (f"Skipped: the key file {rsa} could not be read or its passphrase is wrong\n"
            in run.stderr)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout
    assert run.status == LOGGED_IN


def test_refused_keys_are_named_with_type_and_fingerprint(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    rsa = make_key(home, "rsa")
    ed25519 = make_key(home, "ed25519")
    Path(f"{ed25519}.pub").unlink()  # its public half then comes from the private file
    sshd.authorized_keys.write_text("")
    run = login(sshd, home)
    assert run.status == 3
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert (f"Reason: no key was accepted; tried the key file {rsa} (ssh-rsa "
            f"{fingerprint(f'{rsa}.pub')}): refused, the key file {ed25519} (ssh-ed25519 "
            f"{fingerprint(ed25519)}): refused\n") in run.stderr
    (home / ".ssh" / "id_rsa").unlink()
    one = login(sshd, home)
    assert (f"Reason: the server refused the key file {ed25519} (ssh-ed25519 "
            f"{fingerprint(ed25519)})\n") in one.stderr


# ---------------------------------------------------------------- the agent


def test_an_agent_key_logs_in_without_its_passphrase(home, sshd_factory, agent):
    sshd = sshd_factory.start(password=True)
    key = make_key(home, "ed25519", "agent-phrase")
    agent.add(key, "agent-phrase")
    authorize(sshd, key)
    run = login(sshd, home, "-auth:publickey", agent=agent)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN
    assert offered_keys(sshd) == ["ED25519"]
    assert "could not be read" not in run.stderr


def test_agent_keys_come_first_in_the_agents_order(home, sshd_factory, agent):
    sshd = sshd_factory.start(password=False)
    first = make_key(home, "ecdsa", name="agent_a")
    second = make_key(home, "rsa", name="agent_b")
    agent.add(first)
    agent.add(second)
    authorize(sshd, make_key(home, "ed25519"))
    run = login(sshd, home, agent=agent)
    assert run.status == LOGGED_IN, run.stderr
    assert offered_keys(sshd) == ["ECDSA", "RSA", "ED25519"]


def test_max_auth_tries_ends_the_agent_keys_with_a_clear_reason(home, sshd_factory, agent):
    sshd = sshd_factory.start(password=False, extra="MaxAuthTries 2")
    keys = [make_key(home, "ed25519", name=f"agent_{i}", options=["-C", f"key{i}"])
            for i in range(3)]
    for key in keys:
        agent.add(key)
    authorize(sshd, keys[2])
    run = login(sshd, home, agent=agent)
    assert run.status == 3
    assert "\tAuthentication by public key failed!\n" in run.stdout
    reason = next(line for line in run.stderr.splitlines() if line.startswith("Reason: "))
    assert reason == (
        "Reason: no more attempts: the server closed the connection: Too many authentication "
        f"failures; tried the agent's key key0 (ssh-ed25519 {fingerprint(keys[0])}): refused, "
        f"the agent's key key1 (ssh-ed25519 {fingerprint(keys[1])}): refused")


# ---------------------------------------------------------------- two steps


@pytest.fixture(params=["9.2", "10"])
def two_step_sshd(request, sshd_factory):
    """Starts Debian 12's sshd or OpenSSH 10's, whose partial-success answers
    are the ones two-step logins meet today."""
    program = SSHD if request.param == "9.2" else SSHD10
    if not program or not os.access(program, os.X_OK):
        pytest.fail("OpenSSH 10's sshd is missing: run scripts/setup, then the tests by ctest")

    def start(**options):
        return sshd_factory.start(sshd=program, **options)
    return start


def test_password_then_publickey(home, two_step_sshd):
    sshd = two_step_sshd(password=True, extra="AuthenticationMethods password,publickey")
    authorize(sshd, make_key(home, "ed25519"))
    run = login(sshd, home, password=sshd.password)
    assert run.stdout.count("Authentication methods: ") == 1
    assert ("Partial success: the password was accepted; the server also requires "
            "publickey\n\tAuthentication by public key succeeded.\n") in run.stdout, run.stderr
    assert "failed" not in run.stderr
    assert run.status == LOGGED_IN


@pytest.mark.parametrize("extra", [[], ["-auth:publickey"], ["-i:~/.ssh/id_ed25519"]],
                         ids=["default", "auth", "i"])
def test_publickey_then_password(home, two_step_sshd, extra):
    sshd = two_step_sshd(password=True, extra="AuthenticationMethods publickey,password")
    key = make_key(home, "ed25519")
    authorize(sshd, key)
    run = login(sshd, home, *extra, password=sshd.password)
    assert "Authentication methods: publickey\n" in run.stdout
    assert (f"Partial success: the key file {key} (ssh-ed25519 "
            f"{fingerprint(key)}) was accepted; the server also requires password\n"
            in run.stdout), run.stderr
    assert "Authentication by settings.password.c_str() failed." not in run.stderr
    assert run.status == LOGGED_IN


def test_publickey_then_a_one_time_code(home, two_step_sshd):
    sshd = two_step_sshd(password=False, kbdint=True,
                         extra="AuthenticationMethods publickey,keyboard-interactive")
    authorize(sshd, make_key(home, "rsa"))
    run = login(sshd, home, stdin=sshd.password.encode() + b"\n")
    assert "the server also requires keyboard-interactive\n" in run.stdout, run.stderr
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert run.status == LOGGED_IN


def test_a_method_asked_for_again_is_not_tried_twice(home, two_step_sshd):
    # The third step asks for the first method again: each is tried once.
    sshd = two_step_sshd(password=True,
                         extra="AuthenticationMethods publickey,password,publickey")
    authorize(sshd, make_key(home, "ed25519"))
    run = login(sshd, home, password=sshd.password)
    assert ("Partial success: the password was accepted; the server also requires "
            "publickey\nNo supported authentication methods left!\n") in run.stdout, run.stderr
    assert "Reason: nothing left to try; tried password, publickey\n" in run.stderr
    log = sshd.log.read_text()
    assert log.count("Partial publickey for ") == 1 and "Failed publickey" not in log
    assert run.status == 3


def test_a_wrong_second_step_fails_as_that_method(home, sshd_factory):
    sshd = sshd_factory.start(password=True, extra="AuthenticationMethods publickey,password")
    authorize(sshd, make_key(home, "ed25519"))
    run = login(sshd, home, password="not-the-password")
    assert "the server also requires password\n" in run.stdout
    assert "Authentication by settings.password.c_str() failed.\n" in run.stderr
    assert run.status == 3
