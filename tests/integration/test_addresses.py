"""Server addresses: IPv4, IPv6 and host names; refused texts; why a connect failed."""

import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import KESTRIX, free_port, kestrix_env, run_kestrix


def start_sshd(sshd_factory, listen):
    """An sshd whose log already holds the factory's probe connection, so that
    every later "Connection from" line is a connection of the test's."""
    sshd = sshd_factory.start(password=True, listen=listen)
    deadline = time.monotonic() + 10
    while "kex_exchange_identification" not in sshd.log.read_text(errors="replace"):
        assert time.monotonic() < deadline, "sshd never logged the probe connection"
        time.sleep(0.02)
    return sshd


@pytest.fixture(scope="module")
def sshd(sshd_factory):
    """One sshd on both loopback addresses, for every test here."""
    return start_sshd(sshd_factory, ("127.0.0.1", "::1"))


def connections_since(sshd, offset):
    """The peers sshd logged a connection from after the log had offset bytes."""
    with open(sshd.log, "rb") as log:
        log.seek(offset)
        return re.findall(r"Connection from (\S+) port", log.read().decode(errors="replace"))


def needs_ipv6_loopback(host):
    if ":" not in host:
        return
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("this machine has no IPv6 loopback address")


def args(host, port, user="u", password="p", local="f", remote="r"):
    return [f"-h:{host}", f"-port:{port}", f"-u:{user}", f"-p:{password}", f"-f:{local}",
            f"-r:{remote}", "-a:get"]


@pytest.mark.parametrize("host, recorded, peers", [
    ("127.0.0.1", "127.0.0.1", ["127.0.0.1"]),
    ("::1", "::1", ["::1"]),
    ("[0:0::0001]", "::1", ["::1"]),
    # localhost is 127.0.0.1, ::1 or both, depending on /etc/hosts.
    ("localhost", "localhost", ["127.0.0.1", "::1"]),
    ("LocalHost", "localhost", ["127.0.0.1", "::1"]),
])
def test_address_or_name_completes_a_get_and_is_recorded_as_named(
        sshd, home, host, recorded, peers):
    needs_ipv6_loopback(host)
    remote = sshd.account_home / "addresses.bin"
    remote.write_bytes(os.urandom(100_000))
    offset = sshd.log.stat().st_size
    run = run_kestrix(args(host, sshd.port, sshd.user, sshd.password, "local.bin", remote), home)
    assert run.status == 0, run.stderr
    assert (home / "local.bin").read_bytes() == remote.read_bytes()
    assert connections_since(sshd, offset)[0] in peers

    name = f"[{recorded}]:{sshd.port}"
    known_hosts = home / ".ssh" / "known_hosts"
    assert f"Permanently added '{name}' " in run.stderr
    assert known_hosts.read_text().split(" ")[0] == name
    # OpenSSH finds the entry under that name, so its "ssh-keygen -R" advice works.
    found = subprocess.run(["ssh-keygen", "-F", name, "-f", known_hosts], capture_output=True)
    assert found.returncode == 0, found.stderr


@pytest.mark.parametrize("listen", ["127.0.0.1", "::1"])
def test_name_falls_back_to_its_address_that_answers(sshd_factory, home, tmp_path, listen):
    """A name with an IPv6 and an IPv4 address, a server on only one of them:
    whichever address the resolver puts first, one of the two cases needs the
    fallback to the next address."""
    needs_ipv6_loopback("::1")
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private /etc/hosts needs root and unshare")
    sshd = start_sshd(sshd_factory, (listen,))
    remote = sshd.account_home / "fallback.bin"
    remote.write_bytes(b"both")
    hosts = tmp_path / "hosts"
    hosts.write_text("::1 both.test\n127.0.0.1 both.test\n")
    offset = sshd.log.stat().st_size
    # The resolver reads its own copy of /etc/hosts in a private mount namespace.
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts,
         KESTRIX, *args("both.test", sshd.port, sshd.user, sshd.password, "local.bin", remote)],
        capture_output=True, env=kestrix_env(home), cwd=home, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert (home / "local.bin").read_bytes() == b"both"
    assert connections_since(sshd, offset) == [listen]


INJECTION = "127.0.0.1\n* ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOn\n#"


@pytest.mark.parametrize("host, shown", [
    (INJECTION, "127.0.0.1\\012* ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOn\\012#"),
    ("127.0.0.1 ", "127.0.0.1 "),
    ("127.0.0.1\t#", "127.0.0.1\t#"),
    ("\033]0;title\007localhost", "\\033]0;title\\007localhost"),
    ("127.1", "127.1"),
    ("0x7f.1", "0x7f.1"),
    ("2130706433", "2130706433"),
    ("0", "0"),
    ("0177.0.0.1", "0177.0.0.1"),
    ("127.000.000.001", "127.000.000.001"),
    ("1.2.3", "1.2.3"),
    ("localhost:22", "localhost:22"),
    ("[::1]:22", "[::1]:22"),
    ("*", "*"),
    ("-oProxyCommand=x", "-oProxyCommand=x"),
])
def test_refused_text_names_the_value_and_connects_nowhere(sshd, home, host, shown):
    (home / ".ssh").mkdir()
    known_hosts = home / ".ssh" / "known_hosts"
    before = b"# mine\n[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOn"  # no newline
    known_hosts.write_bytes(before)
    offset = sshd.log.stat().st_size
    run = run_kestrix(args(host, sshd.port), home, timeout=30)
    assert run.status == 255
    assert run.stdout == ""
    invalid, failed = run.stderr.split("\n")[:2]
    assert re.fullmatch(rf"Invalid host '{re.escape(shown)}': [^\n]+\.", invalid)
    assert run.stderr == f"{invalid}\n{failed}\n"
    assert failed == "failed to connect!"
    assert connections_since(sshd, offset) == []
    assert known_hosts.read_bytes() == before


@pytest.mark.parametrize("host", ["127.0.0.1", "::1", "localhost"])
def test_closed_port_gives_the_system_reason(home, host):
    needs_ipv6_loopback(host)
    port = free_port()
    run = run_kestrix(args(host, port), home)
    assert run.status == 255
    assert re.fullmatch(rf"Reason: Connection refused \((127\.0\.0\.1|::1) port {port}\)\n"
                        "failed to connect!\n", run.stderr)
    if host != "localhost":
        assert f"({host} port" in run.stderr


def test_name_that_does_not_resolve_gives_the_resolver_reason(home):
    with pytest.raises(socket.gaierror) as lookup:
        socket.getaddrinfo("nowhere.invalid", 22, type=socket.SOCK_STREAM)
    run = run_kestrix(args("nowhere.invalid", 22), home)
    assert run.status == 255
    assert run.stderr == (f"Reason: {lookup.value.strerror} (resolving nowhere.invalid)\n"
                          "failed to connect!\n")
