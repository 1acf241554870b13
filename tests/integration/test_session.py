"""Connection, handshake, compression, fingerprint and shutdown."""

import re

import pytest

from conftest import command_line, run_kestrix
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
    assert run.stdout.startswith(
        "Unrecognized option: H\nUnrecognized argument: word\nUsage: kestrix -h:host ")
    assert run.stdout.count("\n") == 7  # two lines, four usage lines, the login options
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


def test_compression_on_offers_only_zlib(home, scripted):
    server = scripted(Script(password="pw", compression_algs=["zlib@openssh.com", "none"]))
    run = run_kestrix(args_for(server.port, "get", "-compression:6"), home)
    assert run.status == 255
    assert re.search(r"^Failure establishing SSH session: -\d+\n", run.stderr, re.M)
    assert server.record.auth_requests == 0


def test_compression_on_fails_the_handshake_with_openssh(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get",
                                   "-compression:9"), home)
    assert run.stdout == "Enabling compression.\n"
    assert run.status == 255
    assert re.fullmatch(r"Failure establishing SSH session: -\d+\nReason: .+\n", run.stderr)


def test_openssh_handshake_and_orderly_shutdown(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    assert re.search(r"^Fingerprint: ([0-9A-F]{2} ){20}\n", run.stderr, re.M)
    assert run.stderr.endswith("all done\n")
    assert "Normal Shutdown, Thank you for playing" in sshd.log.read_text()
