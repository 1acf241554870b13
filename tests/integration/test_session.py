"""Connection, handshake, compression, fingerprint and shutdown."""

import hashlib
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix
from scripted_server import Script


def args_for(port, action="get", *extra):
    return command_line(port, "tuvik", "pw", "local.bin", "/missing.bin", action, *extra)


@pytest.mark.parametrize("port", ["0", "65536", "-22", "x"])
def test_port_out_of_range_names_the_value_and_does_not_connect(home, port):
    run = run_kestrix(["-h:127.0.0.1", f"-port:{port}", "-u:u", "-p:p", "-f:f", "-r:r",
                       "-a:get"], home)
    shown = {"x": "0"}.get(port, port)
    assert run.status == 255
    assert run.stderr == f"Invalid port {shown}: it must be from 1 to 65535.\nfailed to connect!\n"


def test_rejected_command_line_prints_lines_then_usage(home):
    run = run_kestrix(["-H:1.2.3.4", "word"], home)
    assert run.status == 1
    usage = run_kestrix([], home).stdout
    assert usage.startswith("Usage: kestrix -h:host ")
    assert run.stdout == "Unrecognized option: H\nUnrecognized argument: word\n" + usage
    assert run.stderr == ""


def test_fingerprint_is_sha1_of_host_key_and_shutdown_is_orderly(home, scripted):
    server = scripted(Script(password="pw"))
    run = run_kestrix(args_for(server.port), home)
    lines = run.stderr.splitlines(keepends=True)
    fingerprint = next(line for line in lines if line.startswith("Fingerprint: "))
    assert re.fullmatch(r"Fingerprint: ([0-9A-F]{2} ){20}\n", fingerprint)
    assert fingerprint == "Fingerprint: " + "".join(
        f"{b:02X} " for b in server.host_key_sha1) + "\n"
    assert lines[-1] == "all done\n"
    assert run.stdout.startswith("Not enabling compression.\n")


@pytest.mark.parametrize("option", [[], ["-compression:0"], ["-compression:-4"]])
def test_compression_off(home, scripted, option):
    server = scripted(Script(password="pw", compression_algs=["zlib", "none"]))
    run = run_kestrix(args_for(server.port, "get", *option), home)
    assert run.stdout.startswith("Not enabling compression.\n")
    assert server.record.compression == (b"none", b"none")
    assert run.stderr.endswith("all done\n")


@pytest.mark.parametrize("level", range(1, 10))
def test_compression_on_negotiates_zlib_both_ways(home, scripted, level):
    server = scripted(Script(password="pw", compression_algs=["zlib"]))
    run = run_kestrix(args_for(server.port, "get", f"-compression:{level}"), home)
    assert run.stdout.startswith("Enabling compression.\n")
    assert server.record.compression == (b"zlib", b"zlib")
    assert run.stderr.endswith("all done\n")


# "zlib" wherever the server has it, as before; else OpenSSH's delayed kind.
@pytest.mark.parametrize("offered,chosen", [
    (["zlib@openssh.com", "zlib", "none"], b"zlib"),
    (["zlib@openssh.com", "none"], b"zlib@openssh.com"),
])
def test_compression_on_prefers_zlib_then_the_delayed_kind(home, scripted, offered, chosen):
    server = scripted(Script(password="pw", compression_algs=offered))
    data = os.urandom(1000) * 300
    (Path(server.root) / "r.bin").write_bytes(data)
    run = run_kestrix(command_line(server.port, "u", "pw", "copy", "/r.bin", "get",
                                   "-compression:6"), home)
    assert run.status == 0, run.stderr
    assert server.record.compression == (chosen, chosen)
    assert (home / "copy").read_bytes() == data


def test_compression_on_with_openssh_both_ways(home, sshd_factory, tmp_path):
    sshd = sshd_factory.start(password=True, log_level="DEBUG")
    data = os.urandom(4096) * 256 + os.urandom(300000)  # compressible, then not
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    remote = sshd.account_home / "compressed.bin"
    put = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, source, remote, "put",
                                   "-compression:1"), home)
    assert put.status == 0, put.stderr
    assert put.stdout.startswith("Enabling compression.\n")
    assert hashlib.sha256(remote.read_bytes()).digest() == hashlib.sha256(data).digest()
    get = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "copy", remote, "get",
                                   "-compression:1"), home)
    assert get.status == 0, get.stderr
    assert hashlib.sha256((home / "copy").read_bytes()).digest() == hashlib.sha256(data).digest()
    log = sshd.log.read_text()
    # Each direction of each run agreed on it, and the server turned it on
    # once each login had succeeded.
    assert len(re.findall(r"kex: (client->server|server->client) cipher: .* "
                          r"compression: zlib@openssh\.com", log)) == 4, log
    assert len(re.findall(r"Enabling compression at level \d+\.\n", log)) == 2, log


def test_openssh_handshake_and_orderly_shutdown(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    assert re.search(r"^Fingerprint: ([0-9A-F]{2} ){20}\n", run.stderr, re.M)
    assert run.stderr.endswith("all done\n")
    # sshd logs the client's goodbye a moment after the client has ended.
    deadline = time.monotonic() + 10
    while ("Normal Shutdown, Thank you for playing" not in sshd.log.read_text()
           and time.monotonic() < deadline):
        time.sleep(0.05)
    assert "Normal Shutdown, Thank you for playing" in sshd.log.read_text()


@pytest.mark.parametrize("closed", [1, 2])
def test_closed_standard_stream_does_not_become_the_connection(home, scripted, closed):
    # The prompt is flushed to standard output at once, the fingerprint line
    # is written to standard error at once.
    server = scripted(Script(kbdint_rounds=[("", "", [("Code: ", True)])]))
    data = os.urandom(100000)
    (Path(server.root) / "r.bin").write_bytes(data)
    args = command_line(server.port, "u", "pw", "copy", "/r.bin", "get")
    # Otherwise the socket takes the lowest free number: the closed stream's,
    # and the lines printed there go into the SSH connection.
    proc = subprocess.run(["sh", "-c", f'exec "$@" {closed}>&-', "sh", KESTRIX, *args],
                          input=b"answer\n", capture_output=True, env=kestrix_env(home),
                          cwd=home, timeout=60)
    assert proc.returncode == 0, proc
    assert (home / "copy").read_bytes() == data
    kept = proc.stdout if closed == 2 else proc.stderr
    assert (b"Transferred" if closed == 2 else b"all done\n") in kept


def test_login_replies_are_acknowledged_at_once(scripted, home):
    # A server with Nagle's algorithm on holds a second small reply until its
    # first is acknowledged; a client that delays that acknowledgement (40 ms
    # and more on Linux) makes every such pair a long round trip, which the
    # server's own measure of the round trip shows (some 8 ms then, tens of
    # microseconds on loopback otherwise).
    server = scripted(Script(password="pw", nagle=True))
    run = run_kestrix(args_for(server.port), home)
    assert run.status == 4, run.stderr  # logged in; the remote file is missing
    assert server.record.login_round_trip_us < 2000
