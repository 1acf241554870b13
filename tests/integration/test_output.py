"""Output that scripts and people rely on: both streams in the order written,
the meter back after every line, command-line mistakes caught before
connecting, the usage example, and what -v:1 shows."""

import os
import re
import shlex
import subprocess
import time
from pathlib import Path

import asyncssh
import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix, run_on_terminal
from scripted_server import Script


def run_combined(args, home):
    """kestrix ... 2>&1 | cat: both streams into one pipe."""
    proc = subprocess.run([KESTRIX, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=kestrix_env(home), cwd=home,
                          timeout=120)
    return proc.returncode, proc.stdout.decode(errors="replace")


# ------------------------------------------------------------ stream order

PUT_LINES = [
    "Not enabling compression.",
    r"Fingerprint: ([0-9A-F]{2} ){20}",
    r"Permanently added .+ to .+/known_hosts",
    "Authentication methods: password",
    r"libssh2_sftp_init\(\)!",
    r"libssh2_sftp_open\(\)!",
    r"libssh2_sftp_open\(\) succeeded\.",
    "Using output buffer size of 32500 bytes",
    r"Transferred 0\.010 MB",
    r"put took [\d.]+ seconds = [\d.a-z]+ MB/sec",
    "all done",
]
GET_LINES = PUT_LINES[:7] + [
    "libssh2_sftp_read with code 0",
    r"Transferred 0\.010 MB",
    r"get took [\d.]+ seconds = [\d.a-z]+ MB/sec",
    "all done",
]
FAILURE_LINES = PUT_LINES[:6] + [
    r"Unable to open file with SFTP",
    r"Reason: /absent\.bin: No such file \(SFTP status 2\)",
    "all done",
]


@pytest.mark.parametrize("action,remote,lines", [
    ("put", "/up.bin", PUT_LINES),
    ("get", "/down.bin", GET_LINES),
    ("get", "/absent.bin", FAILURE_LINES),
], ids=["put", "get", "failure"])
def test_both_streams_through_one_pipe_keep_their_order(scripted, home, tmp_path, action,
                                                        remote, lines):
    server = scripted(Script(password="pw"))
    data = os.urandom(10 * 1024 + 500)
    (Path(server.root) / "down.bin").write_bytes(data)
    local = tmp_path / ("up.bin" if action == "put" else "copy.bin")
    if action == "put":
        local.write_bytes(data)
    status, text = run_combined(command_line(server.port, "u", "pw", local, remote, action),
                                home)
    assert status == (4 if remote == "/absent.bin" else 0), text
    assert re.fullmatch("".join(line + r"\n" for line in lines), text), text


# ------------------------------------------------------------ the meter

METER = r"\r(\d+\.\d\d of 24\.00 MB  \d+%  \d+\.\d\d MB/s  [-\d:]+ left)"


def test_meter_comes_back_after_every_write_line_on_the_same_terminal(scripted, home,
                                                                     tmp_path):
    server = scripted(Script(password="pw"))
    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(24 * 1024 * 1024))
    status, screen, _ = run_on_terminal(
        command_line(server.port, "u", "pw", source, "/big.bin", "put"), home)
    assert status == 0, screen
    lines = list(re.finditer(r"libssh2_sftp_write (\d+) sent \d+ bytes\r\n", screen))
    assert [int(m.group(1)) for m in lines] == list(range(100, 701, 100))
    for line in lines:
        assert re.match(METER, screen[line.end():]), screen[line.end():line.end() + 80]
    # Fresh figures at most ten times a second of the copy, plus the first.
    figures = [m.group(1) for m in re.finditer(METER, screen)]
    changes = sum(1 for a, b in zip(figures, figures[1:]) if a != b)
    seconds = float(re.search(r"put took ([\d.]+) seconds", screen).group(1))
    assert changes <= 10 * seconds + 1, (changes, seconds)


def test_lines_to_another_stream_leave_the_meter_alone(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(24 * 1024 * 1024))
    status, screen, out = run_on_terminal(
        command_line(server.port, "u", "pw", source, "/big.bin", "put"), home,
        stdout_on_terminal=False)
    assert status == 0
    assert out.count("libssh2_sftp_write ") == 7
    # Blanked once, when the copy ends.
    assert len(re.findall(r"\r +\r", screen)) == 1


# ------------------------------------------------------------ command line

@pytest.mark.parametrize("option,printed", [
    ("-a:PUT", "action must be get or put.\n"),
    ("-a:", None),  # an empty action is a missing one: the usage
])
def test_bad_action_ends_before_connecting(sshd_factory, home, tmp_path, option, printed):
    sshd = sshd_factory.start(password=True)
    local = tmp_path / "l.bin"
    local.write_bytes(b"data")
    # The factory's own probe of the port is logged once it has closed.
    deadline = time.monotonic() + 10
    while "Connection closed" not in sshd.log.read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    log_before = sshd.log.read_text()
    args = command_line(sshd.port, sshd.user, sshd.password, local,
                        f"{sshd.account_home}/r.bin", "get")
    run = run_kestrix([a for a in args if not a.startswith("-a:")] + [option], home)
    assert run.status == 1
    if printed:
        assert run.stdout == printed
    else:
        assert run.stdout.startswith("Usage: kestrix ")
    assert run.stderr == ""
    time.sleep(0.2)
    assert sshd.log.read_text() == log_before
    assert not (home / ".ssh").exists()
    assert not (sshd.account_home / "r.bin").exists()


def test_usage_example_runs_as_printed(scripted, home):
    usage = run_kestrix([], home).stdout.splitlines()
    assert usage[2].startswith("e.g. kestrix ")
    example = shlex.split(usage[2][len("e.g. "):] + usage[3], posix=False)
    assert example[0] == "kestrix" and "-a:put" in example
    server = scripted(Script(password="Example-Pass1", compression_algs=["zlib"]))
    (Path(server.root) / "home" / "tuvik").mkdir(parents=True)
    local = next(a for a in example if a.startswith("-f:"))[3:]
    (home / local).write_bytes(b"hi\n")
    # Only the address and port differ: the example's are the server's here.
    args = ["-h:127.0.0.1" if a.startswith("-h:") else
            f"-port:{server.port}" if a.startswith("-port:") else a for a in example[1:]]
    run = run_kestrix(args, home)
    assert run.status == 0, run.stdout + run.stderr
    assert (Path(server.root) / "home" / "tuvik" / "hi.txt").read_bytes() == b"hi\n"


# ------------------------------------------------------------ -v:1

def ssh_keygen_fingerprint(pub: Path) -> str:
    shown = subprocess.run(["ssh-keygen", "-lf", str(pub)], capture_output=True, text=True,
                           check=True).stdout
    return shown.split()[1]


def detail(text, label):
    found = re.findall(rf"^{label}: (.*)$", text, re.M)
    assert len(found) == 1, (label, text)
    return found[0]


DETAIL_LABELS = [
    "Server identification", "Key exchange", "Host key type", "Host key fingerprint",
    "Cipher client to server", "Cipher server to client", "MAC client to server",
    "MAC server to client", "Compression client to server", "Compression server to client",
    "Login method", "SFTP protocol version", "SFTP extensions", "Channel window",
    "Requests in flight",
]


def test_verbose_shows_what_was_negotiated_with_openssh(sshd_factory, home, tmp_path):
    sshd = sshd_factory.start(password=True)
    source = tmp_path / "v.bin"
    source.write_bytes(os.urandom(5 * 1024 * 1024))
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, source,
                                   f"{sshd.account_home}/v.bin", "put", "-v:1"), home)
    assert run.status == 0, run.stderr
    err = run.stderr
    assert detail(err, "Server identification").startswith("SSH-2.0-OpenSSH_")
    assert detail(err, "Key exchange")
    assert detail(err, "Host key type") == "ssh-ed25519"
    assert detail(err, "Host key fingerprint") == ssh_keygen_fingerprint(sshd.host_key_pub)
    for way in ("client to server", "server to client"):
        assert detail(err, f"Cipher {way}")
        assert detail(err, f"MAC {way}")
        assert detail(err, f"Compression {way}") == "none"
    assert detail(err, "Login method") == "password"
    assert detail(err, "SFTP protocol version") == "3"
    assert "posix-rename@openssh.com=1" in detail(err, "SFTP extensions")
    assert re.fullmatch(r"receive \d+ bytes, send \d+ bytes", detail(err, "Channel window"))
    # Write-behind keeps many requests outstanding on a 5 MB upload.
    deepest = re.fullmatch(r"at most (\d+), (\d+) bytes \(32500 bytes per write call\)",
                           detail(err, "Requests in flight"))
    assert deepest and int(deepest.group(1)) > 1
    assert 32500 < int(deepest.group(2)) <= 32500 * int(deepest.group(1))
    # The details sit where they happen: after the fingerprint, before the
    # login, before the copy, after the report.
    order = [err.index(s) for s in ("Fingerprint: ", "Server identification: ",
                                    "Login method: ", "SFTP protocol version: ",
                                    "libssh2_sftp_open()!", "Channel window: ", "all done")]
    assert order == sorted(order)
    # Without -v the same run shows none of it, and standard output is the same.
    plain = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, source,
                                     f"{sshd.account_home}/v.bin", "put"), home)
    assert plain.status == 0
    assert "Server identification" not in plain.stderr and "Channel window" not in plain.stderr
    timing = re.compile(r"took .*")
    assert timing.sub("", plain.stdout) == timing.sub("", run.stdout)


def test_verbose_escapes_a_hostile_identification_on_a_terminal(scripted, home, tmp_path,
                                                               monkeypatch):
    # asyncssh sends only printable identifications; a hostile server need not.
    validate = asyncssh.connection._validate_version
    monkeypatch.setattr(asyncssh.connection, "_validate_version",
                        lambda v: v if isinstance(v, bytes) else validate(v))
    hostile = b"Evil_1.0 \x1b]0;owned\x07\x1b[2J"
    server = scripted(Script(password="pw", algorithms={"server_version": hostile}))
    (Path(server.root) / "r.bin").write_bytes(b"x" * 1000)
    status, screen, _ = run_on_terminal(
        command_line(server.port, "u", "pw", tmp_path / "copy", "/r.bin", "get", "-v:1"),
        home)
    assert status == 0, screen
    assert ("Server identification: SSH-2.0-Evil_1.0 \\033]0;owned\\007\\033[2J\r\n"
            in screen)
    assert "\x1b" not in screen
    for label in DETAIL_LABELS:
        assert screen.count(f"\r\n{label}: ") == 1, label
    assert "Login method: password\r\n" in screen
    assert re.search(r"SFTP extensions: .+\r\n", screen)
    assert re.search(r"Requests in flight: at most \d+, \d+ bytes \(65536 bytes per read call\)"
                     r"\r\n", screen)


def test_verbose_names_the_key_of_a_public_key_login(scripted, home):
    ssh = home / ".ssh"
    ssh.mkdir(mode=0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(ssh / "id_ed25519")], check=True)
    server = scripted(Script(client_keys=[asyncssh.read_public_key(
        str(ssh / "id_ed25519.pub"))]))
    (Path(server.root) / "r.bin").write_bytes(b"key")
    run = run_kestrix(command_line(server.port, "u", "unused", "copy", "/r.bin", "get",
                                   "-v:1"), home)
    assert run.status == 0, run.stderr
    assert detail(run.stderr, "Login method") == "publickey"
    assert detail(run.stderr, "Login key") == str(ssh / "id_ed25519")
