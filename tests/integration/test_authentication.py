"""Method choice, the three login methods and the keyboard-interactive console."""

import os
import pty
import select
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


def test_sshd_keyboard_interactive_through_pam(home, sshd_factory):
    sshd = sshd_factory.start(password=False, kbdint=True, pubkey=False)
    run = login(sshd.port, home, user=sshd.user, password="unused",
                stdin=sshd.password.encode() + b"\n")
    assert "Authentication methods: keyboard-interactive\n" in run.stdout
    assert "Prompt 0 from server: 'Password: '\n" in run.stdout
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in run.stdout
    assert sshd.password not in run.stdout + run.stderr
    assert run.status == LOGGED_IN
