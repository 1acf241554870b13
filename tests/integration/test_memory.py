"""kestrix under valgrind: no invalid access, nothing lost, on the main paths."""

import os
import shutil
import subprocess
import tempfile
import warnings
from pathlib import Path

import pytest

from conftest import KESTRIX, command_line, kestrix_env
from scripted_server import Script
from test_connections import RoutingProxy
from test_hostile_servers import KeyExchangeCut

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh

pytestmark = [
    pytest.mark.skipif(os.environ.get("KESTRIX_SANITIZED") == "1",
                       reason="valgrind cannot run a sanitizer build; that build checks itself"),
    pytest.mark.skipif(not shutil.which("valgrind"), reason="valgrind is not installed"),
]

VALGRIND = ["valgrind", "--quiet", "--leak-check=full", "--show-leak-kinds=definite,indirect",
            "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"]


# Valgrind takes OpenSSL's stitched AES-GCM assembly (used where the CPU has
# MOVBE) for reading undefined stack bytes; hiding MOVBE from OpenSSL selects
# its other AES-NI GCM code, which valgrind follows.
VALGRIND_OPENSSL_CAPS = {"OPENSSL_ia32cap": "~0x40000000000000"}


def under_valgrind(args, home, stdin=b""):
    proc = subprocess.run([*VALGRIND, KESTRIX, *args], input=stdin, capture_output=True,
                          env={**kestrix_env(home), **VALGRIND_OPENSSL_CAPS}, cwd=home,
                          timeout=300)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def test_put_and_get(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(500000))
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", source, "/s.bin",
                                                 "put"), home)
    assert status == 0, err
    # -v:1 reads the kept SFTP version packet and the channel windows too.
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "back.bin",
                                                 "/s.bin", "get", "-v:1"), home)
    assert status == 0, err
    assert "SFTP extensions: " in err
    assert (tmp_path / "back.bin").read_bytes() == source.read_bytes()
    assert (Path(server.root) / "s.bin").read_bytes() == source.read_bytes()


def test_put_and_get_over_streams(scripted, home, tmp_path):
    # Three channels for 9 MiB; the last one the server closes on a get and
    # on a put, which then cuts its partial file back through another.
    script = Script(password="pw")
    server = scripted(script)
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(9 * 1024 * 1024))
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", source, "/s.bin",
                                                 "put", "-streams:4", "-v:1"), home)
    assert status == 0, err
    assert (Path(server.root) / "s.bin").read_bytes() == source.read_bytes()
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "back.bin",
                                                 "/s.bin", "get", "-streams:4"), home)
    assert status == 0, err
    assert (tmp_path / "back.bin").read_bytes() == source.read_bytes()
    script.close_channel_at = 8 * 1024 * 1024 + 5
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "again.bin",
                                                 "/s.bin", "get", "-streams:4"), home)
    assert status == 5, err
    script.close_channel_at = 8 * 1024 * 1024 + 5
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", source, "/t.bin",
                                                 "put", "-streams:4"), home)
    assert status == 5, err
    kept = (Path(server.root) / ".t.bin.kestrix-part").read_bytes()
    assert kept == source.read_bytes()[:len(kept)]


def test_put_and_get_over_connections(scripted, home, tmp_path):
    # The further connections are made, logged in, kept and closed; on the
    # get the second is closed at once, and its session is released too.
    server = scripted(Script(password="pw"))
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 * 1024 * 1024))
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", source, "/s.bin",
                                                 "put", "-connections:3", "-v:1"), home)
    assert status == 0, err
    assert "Connections: 3\n" in err
    assert (Path(server.root) / "s.bin").read_bytes() == source.read_bytes()
    proxy = RoutingProxy([server.port, None])
    status, _, err = under_valgrind(command_line(proxy.port, "u", "pw", tmp_path / "back.bin",
                                                 "/s.bin", "get", "-connections:2"), home)
    proxy.close()
    assert status == 0, err
    assert "Copying over 1 connection: the SSH handshake of connection 2 failed" in err
    assert (tmp_path / "back.bin").read_bytes() == source.read_bytes()


def test_keyboard_interactive_and_failures(scripted, home, tmp_path):
    server = scripted(Script(kbdint_rounds=[("", "", [("A: ", False), ("B: ", True)])],
                             kbdint_answers=[["a", "b"]], fail_read_after=100000))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(300000))
    status, out, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "x",
                                                   "/r.bin", "get"), home, stdin=b"a\nb\n")
    assert status == 5, err
    assert "\tAuthentication by keyboard-interactive succeeded.\n" in out
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "x",
                                                 "/missing", "get"), home, stdin=b"a\nb\n")
    assert status == 4, err
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", "l", "/r", "get",
                                                 "-compression:1"), home)
    assert status == 255, err


@pytest.mark.parametrize("key_type", ["rsa", "ecdsa", "ed25519"])
def test_key_login_with_a_derived_public_key(scripted, home, key_type):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    key = ssh / f"id_{key_type}"
    subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-N", "phrase", "-f", str(key)],
                   check=True)
    server = scripted(Script(client_keys=[asyncssh.read_public_key(f"{key}.pub")]))
    os.unlink(f"{key}.pub")
    status, out, err = under_valgrind(command_line(server.port, "u", "phrase", "l",
                                                   "/missing", "get"), home)
    assert status == 4, err
    assert "\tAuthentication by public key succeeded.\n" in out
    status, _, err = under_valgrind(command_line(server.port, "u", "wrong", "l", "/missing",
                                                 "get"), home)
    assert status == 3, err
    assert "could not be read or its passphrase is wrong\n" in err


def test_writes_ahead_of_their_answers(scripted, home, tmp_path):
    # Answers held and reversed; one write fails, found by a later write call
    # (the file is larger than the window) or by the close (all answers held).
    source = tmp_path / "source.bin"
    for size, batch, failing in ((3 * 1024 * 1024, 8, 1000), (200000, 1000, 195000)):
        server = scripted(Script(password="pw", write_answers_reversed=batch,
                                 fail_write_at=failing))
        source.write_bytes(os.urandom(size))
        status, _, err = under_valgrind(command_line(server.port, "u", "pw", source, "/s.bin",
                                                     "put"), home)
        assert status == 5, err


def test_key_exchange_cut_after_the_host_key(scripted, home):
    proxy = KeyExchangeCut(scripted(Script(password="pw")).port)
    status, _, err = under_valgrind(command_line(proxy.port, "u", "pw", "l", "/r", "get"), home)
    assert status == 255, err


def test_agent_login_and_refused_keys(sshd_factory, home):
    from test_logins import Agent, make_key
    sshd = sshd_factory.start(password=False)
    agent = Agent(Path(tempfile.mkdtemp(prefix="kx-agent-")))
    try:
        refused = make_key(home, "rsa", name="refused")
        accepted = make_key(home, "ed25519", "phrase", name="accepted")
        agent.add(refused)
        agent.add(accepted, "phrase")
        make_key(home, "ecdsa")  # a default key file, refused after the agent's keys
        env = {**kestrix_env(home), **VALGRIND_OPENSSL_CAPS, "SSH_AUTH_SOCK": str(agent.socket)}
        args = command_line(sshd.port, sshd.user, "placeholder", "l", "/missing", "get")
        for authorized, status in ((accepted, 4), (None, 3)):
            sshd.authorized_keys.write_text(Path(f"{authorized}.pub").read_text()
                                            if authorized else "")
            proc = subprocess.run([*VALGRIND, KESTRIX, *args], capture_output=True, env=env,
                                  cwd=home, timeout=300)
            assert proc.returncode == status, proc.stderr.decode()
    finally:
        agent.stop()
        shutil.rmtree(agent.base, ignore_errors=True)


def test_two_step_login_and_a_wrong_password(sshd_factory, home):
    """Each failed method asks the server for its methods again."""
    from test_logins import authorize, make_key
    sshd = sshd_factory.start(password=True, extra="AuthenticationMethods publickey,password")
    authorize(sshd, make_key(home, "ed25519"))
    for password, status in ((sshd.password, 4), ("wrong", 3)):
        proc = subprocess.run([*VALGRIND, KESTRIX, *command_line(
            sshd.port, sshd.user, password, "l", "/missing", "get")], capture_output=True,
            env={**kestrix_env(home), **VALGRIND_OPENSSL_CAPS}, cwd=home, timeout=300)
        assert proc.returncode == status, proc.stderr.decode()
        assert b"the server also requires password" in proc.stdout


def test_windows_that_follow_a_long_link(scripted, home, tmp_path):
    # A get whose read-ahead follows answers 500 ms late behind a 4 MiB/s
    # queue, and a put kept deeper than 2 MiB by a server with a wide window.
    server = scripted(Script(password="pw", answer_delay=0.5, answer_rate=4 * 1024 * 1024))
    remote = Path(server.root) / "far.bin"
    remote.write_bytes(os.urandom(12 * 1024 * 1024))
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "back.bin",
                                                 "/far.bin", "get"), home)
    assert status == 0, err
    assert (tmp_path / "back.bin").read_bytes() == remote.read_bytes()
    server = scripted(Script(password="pw", window=64 * 1024 * 1024, write_answers_reversed=100))
    status, _, err = under_valgrind(command_line(server.port, "u", "pw", tmp_path / "back.bin",
                                                 "/up.bin", "put"), home)
    assert status == 0, err
    assert (Path(server.root) / "up.bin").read_bytes() == remote.read_bytes()


def test_reads_answered_short_and_wider_reads(sshd_factory, home, tmp_path):
    # A server answering 20000 of the 30000 bytes asked: the gaps are asked
    # for again; one stating its limits is asked 64 KiB and answers 32768.
    from test_unanswering_sftp import responder_sshd, served
    size = 300005
    for mode, cap in (("short-reads", 20000), ("states-limits", 0)):
        sshd = responder_sshd(sshd_factory, size, mode, cap)
        status, _, err = under_valgrind(command_line(sshd.port, sshd.user, sshd.password,
                                                     tmp_path / "got.bin", "/served", "get"),
                                        home)
        assert status == 0, err
        assert (tmp_path / "got.bin").read_bytes() == served(size)


def test_text_instead_of_sftp_and_a_lost_connection(scripted, home, tmp_path):
    """The start-up's kept text, and the words for a connection closed mid-copy."""
    texts = scripted(Script(password="pw", sftp_start_text=(b"Account on hold\n", b"call us\n")))
    status, _, err = under_valgrind(command_line(texts.port, "u", "pw", "l", "/r", "get"), home)
    assert status == 4, err
    assert 'instead of starting SFTP: "Account on hold\\ncall us"' in err
    dropping = scripted(Script(password="pw", drop_after=200000))
    (Path(dropping.root) / "r.bin").write_bytes(os.urandom(500000))
    status, _, err = under_valgrind(command_line(dropping.port, "u", "pw", tmp_path / "x",
                                                 "/r.bin", "get"), home)
    assert status == 5, err
    # Dropped by an abort, which may reset the connection rather than close it.
    reason = next(line for line in err.splitlines() if line.startswith("Reason: "))
    assert reason.startswith(("Reason: the server closed the connection during the download",
                              "Reason: the connection was lost during the download (")), err
