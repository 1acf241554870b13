"""Method choice, the three login methods and the keyboard-interactive console."""

import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time
import warnings

import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix
from scripted_server import Script

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

PASSWORD = "Sesame-42"


def make_rsa_key(home, passphrase=PASSWORD):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", passphrase,
                    "-f", str(ssh / "id_rsa")], check=True)
    return asyncssh.read_public_key(str(ssh / "id_rsa.pub"))


def login(port, home, user="tuvik", password=PASSWORD, stdin=b""):
    return run_kestrix(command_line(port, user, password, "local.bin", "/missing.bin", "get"),
                       home, stdin=stdin)


LOGGED_IN = 4  # the remote file is missing: the open after a login fails


def test_password_is_preferred_over_a_listed_key(home, scripted):
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = scripted(Script(password=PASSWORD, client_keys=[key]))
    run = login(server.port, home)
    assert run.stdout.startswith("Not enabling compression.\n"
                                 "Authentication methods: publickey,password\n")
    assert server.record.attempts == ["password"]
    assert run.status == LOGGED_IN
    assert "Authentication by" not in run.stdout + run.stderr


def test_wrong_password_is_tried_once_and_ends_with_status_3(home, scripted):
    server = scripted(Script(password="other", kbdint_rounds=[("", "", [("P: ", False)])]))
    run = login(server.port, home)
    assert server.record.attempts == ["password"]
    assert run.status == 3
    assert run.stderr.endswith("Authentication by settings.password.c_str() failed.\n"
                               "Reason: Authentication failed (username/password)\n"
                               "all done\n")
    assert "Authentication methods: keyboard-interactive,password\n" in run.stdout
    assert PASSWORD not in run.stdout + run.stderr


def test_keyboard_interactive_is_preferred_over_a_key(home, scripted):
    key = make_rsa_key(home)
    os.chmod(home / ".ssh" / "id_rsa", 0)  # unreadable for others; key unused anyway
    server = scripted(Script(kbdint_rounds=[("Login", "Answer please", [("Code: ", True)])],
                             kbdint_answers=[["1234"]], client_keys=[key]))
    run = login(server.port, home, stdin=b"1234\r\n")
    assert server.record.attempts == ["keyboard-interactive"]
    assert run.stdout == (
        "Not enabling compression.\n"
        "Authentication methods: publickey,keyboard-interactive\n"
        "Performing keyboard-interactive authentication.\n"
        "Authentication name: 'Login'\n"
        "Authentication instruction: 'Answer please'\n"
        "Number of prompts: 1\n\n"
        "Prompt 0 from server: 'Code: '\n"
        "Please type response: "
        "Done. Sending keyboard-interactive responses to server now.\n"
        "\tAuthentication by keyboard-interactive succeeded.\n")
    assert run.status == LOGGED_IN


def test_keyboard_interactive_rounds_restart_numbering(home, scripted):
    rounds = [("R1", "", [("A: ", False), ("B: ", False)]),
              ("R2", "zero prompts", []),
              ("R3", "", [("C: ", False)])]
    server = scripted(Script(kbdint_rounds=rounds, kbdint_answers=[["a", "b"], [], ["c"]]))
    run = login(server.port, home, stdin=b"a\nb\nc\n")
    assert server.record.kbdint_responses == [["a", "b"], [], ["c"]]
    assert run.stdout.count("Performing keyboard-interactive authentication.\n") == 3
    assert run.stdout.count("Prompt 0 from server") == 2
    assert "Number of prompts: 0\n\nDone." in run.stdout
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert run.status == LOGGED_IN


def test_keyboard_interactive_at_end_of_input_answers_empty(home, scripted):
    server = scripted(Script(kbdint_rounds=[("", "", [("A: ", False), ("B: ", False)])],
                             kbdint_answers=[["x", "y"]]))
    run = login(server.port, home, stdin=b"")
    assert server.record.kbdint_responses == [["", ""]]
    assert "\tAuthentication by keyboard-interactive failed!\n" in run.stdout
    assert run.status == 3
    assert run.stderr.endswith("all done\n")


def test_public_key_uses_home_key_with_password_as_passphrase(home, scripted):
    server = scripted(Script(client_keys=[make_rsa_key(home)]))
    run = login(server.port, home, stdin=b"")
    assert "Authentication methods: publickey\n" in run.stdout, run.stderr
    assert "\tAuthentication by public key succeeded.\n" in run.stdout
    assert run.status == LOGGED_IN


@pytest.mark.parametrize("passphrase", [PASSWORD, "wrong-passphrase"])
def test_public_key_failure_is_reported(home, scripted, passphrase):
    server = scripted(Script(client_keys=[asyncssh.generate_private_key("ssh-rsa")]))
    make_rsa_key(home, passphrase)
    run = login(server.port, home)
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert run.status == 3


def test_missing_key_files_fail_the_key_login(home, scripted):
    server = scripted(Script(client_keys=[asyncssh.generate_private_key("ssh-rsa")]))
    run = login(server.port, home)
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert server.record.attempts == []
    ssh = home / ".ssh"
    assert (f"Reason: no key file found: looked for {ssh}/id_rsa, {ssh}/id_ecdsa and "
            f"{ssh}/id_ed25519\n") in run.stderr
    assert run.status == 3


def test_no_supported_method(home, scripted):
    server = scripted(Script(hostbased=True))
    run = login(server.port, home)
    assert run.stdout.endswith("Authentication methods: hostbased\n"
                               "No supported authentication methods found!\n")
    assert server.record.attempts == []
    assert run.status == 3
    assert run.stderr.endswith("all done\n")


def test_server_accepting_none_goes_on_to_the_transfer(home, scripted):
    server = scripted(Script(no_auth=True))
    run = login(server.port, home)
    assert "Authentication methods: \n" in run.stdout
    assert "libssh2_sftp_open()!\n" in run.stderr
    assert run.status == LOGGED_IN


def test_secret_prompt_is_not_echoed_on_a_terminal(home, scripted):
    server = scripted(Script(kbdint_rounds=[("", "", [("Secret: ", False), ("Name: ", True)])],
                             kbdint_answers=[["hidden-answer", "shown-answer"]]))
    controller, terminal = pty.openpty()
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, "u", "p", "l", "/missing",
                                                      "get")],
                            stdin=terminal, stdout=terminal, stderr=terminal,
                            env=kestrix_env(home), cwd=home)
    os.close(terminal)
    screen = b""
    answers = [b"hidden-answer\n", b"shown-answer\n"]
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
        if answers and screen.count(b"Please type response: ") > 2 - len(answers):
            # Type only once the terminal is in the mode this prompt asks for.
            secret = len(answers) == 2
            if bool(termios.tcgetattr(controller)[3] & termios.ECHO) != secret:
                os.write(controller, answers.pop(0))
    proc.wait(timeout=30)
    os.close(controller)
    assert server.record.kbdint_responses == [["hidden-answer", "shown-answer"]]
    assert b"hidden-answer" not in screen
    assert b"shown-answer" in screen  # the echoed prompt shows what was typed
    assert proc.returncode == LOGGED_IN


class Terminal:
    """kestrix with all three standard streams on a pseudo-terminal. The test
    keeps its own handle on the terminal, so its mode can be read after
    kestrix has exited."""

    def __init__(self, args, home, preexec_fn=None):
        self.controller, self.terminal = pty.openpty()
        self.proc = subprocess.Popen([KESTRIX, *args], stdin=self.terminal,
                                     stdout=self.terminal, stderr=self.terminal,
                                     env=kestrix_env(home), cwd=home, preexec_fn=preexec_fn)
        self.screen = b""

    def read_until(self, done, timeout=30):
        """Collects output until done(self) holds or kestrix has exited."""
        deadline = time.monotonic() + timeout
        while not done(self) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.controller], [], [], 0.1)
            if ready:
                self.screen += os.read(self.controller, 4096)
            elif self.proc.poll() is not None:
                return

    def echo_on(self) -> bool:
        return bool(termios.tcgetattr(self.terminal)[3] & termios.ECHO)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        os.close(self.controller)
        os.close(self.terminal)


HOSTILE_ROUND = ("\033]0;owned\a", "\033[2J\033[Hclear", [("\033[8mPIN f\u00fcr: ", True)])


def test_server_texts_are_escaped_on_a_terminal(home, scripted):
    server = scripted(Script(kbdint_rounds=[HOSTILE_ROUND], kbdint_answers=[["1"]]))
    term = Terminal(command_line(server.port, "u", "p", "l", "/missing", "get"), home)
    try:
        term.read_until(lambda t: b"Please type response: " in t.screen)
        os.write(term.controller, b"1\n")
        term.read_until(lambda t: False)
        assert term.proc.wait(timeout=30) == LOGGED_IN
    finally:
        term.close()
    assert b"Authentication name: '\\033]0;owned\\007'" in term.screen
    assert b"Authentication instruction: '\\033[2J\\033[Hclear'" in term.screen
    assert "Prompt 0 from server: '\\033[8mPIN f\u00fcr: '".encode() in term.screen
    assert b"\033]" not in term.screen and b"\033[8m" not in term.screen


def test_server_texts_are_raw_through_a_pipe(home, scripted):
    server = scripted(Script(kbdint_rounds=[HOSTILE_ROUND], kbdint_answers=[["1"]]))
    run = login(server.port, home, stdin=b"1\n")
    assert ("Authentication name: '\033]0;owned\a'\n"
            "Authentication instruction: '\033[2J\033[Hclear'\n").encode() in run.out
    assert "Prompt 0 from server: '\033[8mPIN f\u00fcr: '\n".encode() in run.out
    assert run.status == LOGGED_IN


def secret_prompt_on_a_terminal(home, scripted, preexec_fn=None):
    """kestrix waiting, with echo off, for the answer to a secret prompt."""
    server = scripted(Script(kbdint_rounds=[("", "", [("Secret: ", False)])],
                             kbdint_answers=[["answer"]]))
    term = Terminal(command_line(server.port, "u", "p", "l", "/missing", "get"), home,
                    preexec_fn)
    term.read_until(lambda t: b"Please type response: " in t.screen and not t.echo_on())
    assert not term.echo_on(), term.screen
    return server, term


def own_the_terminal():
    """Makes kestrix's standard input its controlling terminal, so that typing
    Ctrl-C there sends it SIGINT, as in a shell."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT's default dumps one


@pytest.mark.parametrize("signal_number",
                         [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_signal_at_a_secret_prompt_restores_echo(home, scripted, signal_number):
    _, term = secret_prompt_on_a_terminal(home, scripted, no_core_dump)
    try:
        term.proc.send_signal(signal_number)
        assert term.proc.wait(timeout=30) == -signal_number
        assert term.echo_on()
    finally:
        term.close()


def test_ctrl_c_typed_at_a_secret_prompt_restores_echo(home, scripted):
    _, term = secret_prompt_on_a_terminal(home, scripted, own_the_terminal)
    try:
        os.write(term.controller, b"half an ans\x03")
        assert term.proc.wait(timeout=30) == -signal.SIGINT
        assert term.echo_on()
        term.read_until(lambda t: False, timeout=2)
    finally:
        term.close()
    assert b"half an ans" not in term.screen


def test_ctrl_z_at_a_secret_prompt_stops_with_echo_on_and_reads_on_when_continued(
        home, scripted):
    # A process group of its own, beside the test's in the same session: not
    # orphaned, so the system does not discard SIGTSTP's stop.
    server, term = secret_prompt_on_a_terminal(home, scripted, lambda: os.setpgid(0, 0))
    try:
        for _ in range(2):  # the second time as the first
            term.proc.send_signal(signal.SIGTSTP)
            _, status = os.waitpid(term.proc.pid, os.WUNTRACED)
            assert os.WIFSTOPPED(status) and os.WSTOPSIG(status) == signal.SIGTSTP
            assert term.echo_on()
            term.proc.send_signal(signal.SIGCONT)
            deadline = time.monotonic() + 10
            while term.echo_on() and time.monotonic() < deadline:
                time.sleep(0.02)
            assert not term.echo_on()
        os.write(term.controller, b"answer\n")
        term.read_until(lambda t: False)
        assert term.proc.wait(timeout=30) == LOGGED_IN
        assert term.echo_on()
    finally:
        term.close()
    assert server.record.kbdint_responses == [["answer"]]
    assert b"answer" not in term.screen


def test_ignored_hangup_stays_ignored_at_a_secret_prompt(home, scripted):
    ignore_hangup = lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup does
    server, term = secret_prompt_on_a_terminal(home, scripted, ignore_hangup)
    try:
        term.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        assert term.proc.poll() is None
        os.write(term.controller, b"answer\n")
        assert term.proc.wait(timeout=30) == LOGGED_IN
        assert term.echo_on()
    finally:
        term.close()
    assert server.record.kbdint_responses == [["answer"]]


# ---------------------------------------------------------------- OpenSSH


def test_sshd_password_login(home, sshd_factory):
    sshd = sshd_factory.start(password=True)
    run = login(sshd.port, home, user=sshd.user, password=sshd.password)
    assert "Authentication methods: publickey,password\n" in run.stdout
    assert run.status == LOGGED_IN, run.stderr
    bad = login(sshd.port, home, user=sshd.user, password="not-it")
    assert bad.status == 3
    assert "Authentication by settings.password.c_str() failed.\n" in bad.stderr


def test_sshd_rsa_key_login_with_stock_algorithms(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    make_rsa_key(home)
    sshd.authorized_keys.write_text((home / ".ssh" / "id_rsa.pub").read_text())
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, sshd.log.read_text()
    assert run.status == LOGGED_IN


KEY_TYPES = {"rsa": ["-t", "rsa", "-b", "2048"], "ecdsa": ["-t", "ecdsa"],
             "ed25519": ["-t", "ed25519"]}


def make_key(home, key_type, passphrase="", name=None, options=()):
    """A key pair as ssh-keygen makes it (OpenSSH's own format) in ~/.ssh."""
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700, exist_ok=True)
    path = ssh / (name or f"id_{key_type}")
    subprocess.run(["ssh-keygen", "-q", *KEY_TYPES[key_type], *options, "-N", passphrase,
                    "-f", str(path)], check=True)
    return path


@pytest.mark.parametrize("key_type", list(KEY_TYPES))
@pytest.mark.parametrize("with_pub", [True, False], ids=["pub", "no-pub"])
@pytest.mark.parametrize("passphrase", ["", PASSWORD], ids=["plain", "passphrase"])
def test_sshd_key_login_with_each_key_type(home, sshd_factory, key_type, with_pub,
                                           passphrase):
    sshd = sshd_factory.start(password=False)
    key = make_key(home, key_type, passphrase)
    pub = key.with_name(key.name + ".pub")
    sshd.authorized_keys.write_text(pub.read_text())
    if not with_pub:
        pub.unlink()  # the library derives the public half from the private key
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN


def test_sshd_key_login_with_a_pem_rsa_key(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    key = make_key(home, "rsa", PASSWORD, options=["-m", "PEM"])
    assert key.read_text().startswith("-----BEGIN RSA PRIVATE KEY-----")
    sshd.authorized_keys.write_text(key.with_name("id_rsa.pub").read_text())
    key.with_name("id_rsa.pub").unlink()
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key succeeded.\n" in run.stdout, run.stderr
    assert run.status == LOGGED_IN


@pytest.mark.parametrize("key_type", list(KEY_TYPES))
@pytest.mark.parametrize("with_pub", [True, False], ids=["pub", "no-pub"])
def test_sshd_key_with_a_wrong_passphrase(home, sshd_factory, key_type, with_pub):
    sshd = sshd_factory.start(password=False)
    key = make_key(home, key_type, "the-real-passphrase")
    pub = key.with_name(key.name + ".pub")
    sshd.authorized_keys.write_text(pub.read_text())
    if not with_pub:
        pub.unlink()
    run = login(sshd.port, home, user=sshd.user, password="not-the-passphrase")
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert (f"Reason: the key file {key} could not be read or its passphrase is wrong\n"
            in run.stderr)
    assert run.status == 3


def test_sshd_key_login_with_a_broken_public_key_file(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    key = make_key(home, "ed25519")
    pub = key.with_name("id_ed25519.pub")
    sshd.authorized_keys.write_text(pub.read_text())
    pub.write_text("garbage\n")
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert f"Reason: the public key file {pub} could not be used: " in run.stderr
    assert run.status == 3


def test_sshd_key_login_without_any_key(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key failed!\n" in run.stdout
    ssh = home / ".ssh"
    assert (f"Reason: no key file found: looked for {ssh}/id_rsa, {ssh}/id_ecdsa and "
            f"{ssh}/id_ed25519\n") in run.stderr
    assert run.status == 3


def test_sshd_key_login_uses_only_the_first_key_found(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    make_key(home, "rsa")
    ed25519 = make_key(home, "ed25519")
    sshd.authorized_keys.write_text(ed25519.with_name("id_ed25519.pub").read_text())
    run = login(sshd.port, home, user=sshd.user)
    assert "\tAuthentication by public key failed!\n" in run.stdout
    assert run.status == 3
    log = sshd.log.read_text()
    assert "Failed publickey" in log and " RSA SHA256:" in log, log
    assert "ED25519" not in log  # never offered
    (home / ".ssh" / "id_rsa").unlink()
    assert login(sshd.port, home, user=sshd.user).status == LOGGED_IN


def test_sshd_keyboard_interactive_through_pam(home, sshd_factory):
    sshd = sshd_factory.start(password=False, kbdint=True, pubkey=False)
    run = login(sshd.port, home, user=sshd.user, password="unused",
                stdin=sshd.password.encode() + b"\n")
    assert "Authentication methods: keyboard-interactive\n" in run.stdout
    assert "Prompt 0 from server: 'Password: '\n" in run.stdout
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert sshd.password not in run.stdout + run.stderr
    assert run.status == LOGGED_IN
