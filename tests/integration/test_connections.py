"""One copy over several SSH connections (-connections:M): each further
connection logs in the way the first did without asking, must show the
first's host key, and one the server turns away leaves the copy to those
that were opened."""

import base64
import hashlib
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import KESTRIX, Run, banner_then_silence, command_line, kestrix_env
from scripted_server import Script
from test_authentication import make_key
from test_logins import agent  # noqa: F401 (a fixture)

MIB = 1024 * 1024
REFUSED_KBDINT = ("Invalid value for -connections: each connection logs in again without "
                  "asking, and -auth:keyboard-interactive asks at the console\n")
FEWER = re.compile(r"^Copying over (\d+) connections?: (.*)$", re.M)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class RoutingProxy:
    """Forwards the n-th connection it accepts to routes[n] (the last route
    for all later ones): a port, or None to close that connection at once,
    as a server that turns a client away does."""

    def __init__(self, routes):
        self.routes = routes
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            route = self.routes[min(self.accepted, len(self.routes) - 1)]
            self.accepted += 1
            if route is None:
                client.close()
                continue
            upstream = socket.create_connection(("127.0.0.1", route))
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


@pytest.fixture
def proxies():
    made = []
    yield lambda routes: made.append(RoutingProxy(routes)) or made[-1]
    for proxy in made:
        proxy.close()


def run_copy(home, port, user, password, local, remote, action, *extra, agent_socket=None,
             stdin=b""):
    env = kestrix_env(home)
    if agent_socket:
        env["SSH_AUTH_SOCK"] = str(agent_socket)
    args = command_line(port, user, password, local, remote, action, *extra)
    proc = subprocess.run([KESTRIX, *args], input=stdin, capture_output=True, env=env, cwd=home,
                          timeout=120)
    return Run(proc.returncode, proc.stdout, proc.stderr)


def log_text(sshd):
    """The log once the start-up's probe connection is in it, so that a
    later look sees only what came after."""
    deadline = time.monotonic() + 10
    while True:
        text = sshd.log.read_text(errors="replace")
        if "Connection closed by" in text or time.monotonic() > deadline:
            return text
        time.sleep(0.05)


def count_since(sshd, before, pattern):
    return len(re.findall(pattern, log_text(sshd)[len(before):], re.M))


def place_files(sshd, home, action, size=3 * MIB + 12345):
    """(source data, local path, remote path) for a copy in that direction."""
    data = bytes(range(256)) * (size // 256) + b"tail" * ((size % 256) // 4)
    local, remote = home / "local.bin", sshd.account_home / f"remote-{action}.bin"
    if action == "get":
        remote.write_bytes(data)
    else:
        local.write_bytes(data)
        remote.unlink(missing_ok=True)
    return data, local, remote


def copied(action, local, remote):
    return (local if action == "get" else remote).read_bytes()


# ------------------------------------------------ logins repeated unasked


@pytest.mark.parametrize("action", ["get", "put"])
@pytest.mark.parametrize("connections", [2, 3])
def test_a_password_login_is_repeated_on_every_connection(home, sshd_factory, action,
                                                          connections):
    sshd = sshd_factory.start(password=True)
    data, local, remote = place_files(sshd, home, action)
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, sshd.password, local, remote, action,
                   f"-connections:{connections}", "-v:1")
    assert run.status == 0, run.stderr
    assert count_since(sshd, before, r"Accepted password for ") == connections
    assert re.search(rf"^Connections: +{connections}$", run.stderr, re.M), run.stderr
    assert not FEWER.search(run.stderr)
    assert digest(copied(action, local, remote)) == digest(data)
    assert sshd.password not in run.stdout + run.stderr


@pytest.mark.parametrize("action", ["get", "put"])
@pytest.mark.parametrize("connections", [2, 3])
def test_a_key_file_login_is_repeated_with_its_passphrase(home, sshd_factory, action,
                                                          connections):
    key = make_key(home, "ed25519", "key-phrase", name="work_key")
    sshd = sshd_factory.start(password=False)
    sshd.authorized_keys.write_text(Path(f"{key}.pub").read_text())
    data, local, remote = place_files(sshd, home, action)
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, "key-phrase", local, remote, action,
                   "-i:~/.ssh/work_key", f"-connections:{connections}")
    assert run.status == 0, run.stderr
    assert count_since(sshd, before, r"Accepted publickey for ") == connections
    assert not FEWER.search(run.stderr)
    assert digest(copied(action, local, remote)) == digest(data)


def test_the_agents_key_is_asked_for_again_and_no_other(home, sshd_factory, agent):  # noqa: F811
    unused = make_key(home, "ecdsa", name="agent_other")
    key = make_key(home, "ed25519", name="agent_key")
    agent.add(unused)
    agent.add(key)
    sshd = sshd_factory.start(password=False)
    sshd.authorized_keys.write_text(Path(f"{key}.pub").read_text())
    data, local, remote = place_files(sshd, home, "put")
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, "-", local, remote, "put", "-auth:publickey",
                   "-connections:3", agent_socket=agent.socket)
    assert run.status == 0, run.stderr
    assert count_since(sshd, before, r"Accepted publickey for ") == 3
    # The key the server refused is offered by the first login only.
    assert count_since(sshd, before, r"Failed publickey for ") <= 1
    assert not FEWER.search(run.stderr)
    assert digest(remote.read_bytes()) == digest(data)


@pytest.mark.parametrize("first, second", [("publickey", "password"),
                                           ("password", "publickey")])
def test_a_two_step_login_repeats_both_steps(home, sshd_factory, first, second):
    key = make_key(home, "ed25519")
    sshd = sshd_factory.start(password=True, extra=f"AuthenticationMethods {first},{second}")
    sshd.authorized_keys.write_text(Path(f"{key}.pub").read_text())
    data, local, remote = place_files(sshd, home, "get")
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, sshd.password, local, remote, "get",
                   "-connections:2")
    assert run.status == 0, run.stderr
    assert count_since(sshd, before, rf"Partial {first} for ") == 2
    assert count_since(sshd, before, rf"Accepted {second} for ") == 2
    assert not FEWER.search(run.stderr)
    assert digest(local.read_bytes()) == digest(data)


@pytest.mark.parametrize("action", ["get", "put"])
def test_each_connection_carries_a_stream_of_the_copy(home, scripted, action):
    # Paced: one channel alone would take a second, so the second
    # connection's stream joins while most of the file is still to come.
    server = scripted(Script(password="pw", answer_rate=12 * MIB))
    data = os.urandom(12 * MIB)
    local, remote = home / "local.bin", Path(server.root) / "r.bin"
    (remote if action == "get" else local).write_bytes(data)
    run = run_copy(home, server.port, "u", "pw", local, "/r.bin", action, "-connections:2")
    assert run.status == 0, run.stderr
    carried = server.record.bytes_by_connection
    assert len(carried) == 2 and all(carried.values()), carried
    assert digest(copied(action, local, remote)) == digest(data)


# ------------------------------------------------ logins that need the console


def test_keyboard_interactive_asked_for_is_refused_before_connecting(home, sshd_factory):
    sshd = sshd_factory.start(password=False, kbdint=True)
    data, local, remote = place_files(sshd, home, "get")
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, "unused", local, remote, "get",
                   "-auth:keyboard-interactive", "-connections:2",
                   stdin=sshd.password.encode() + b"\n")
    assert run.status == 1
    assert run.stdout == REFUSED_KBDINT
    assert run.stderr == ""
    assert log_text(sshd) == before  # not even a connection
    assert not local.exists()
    assert not (home / ".ssh" / "known_hosts").exists()


@pytest.mark.parametrize("two_step", [False, True], ids=["first-choice", "second-step"])
def test_a_login_that_turned_out_to_ask_copies_over_one_connection(home, sshd_factory,
                                                                   two_step):
    if two_step:
        key = make_key(home, "ed25519")
        sshd = sshd_factory.start(password=False, kbdint=True,
                                  extra="AuthenticationMethods publickey,keyboard-interactive")
        sshd.authorized_keys.write_text(Path(f"{key}.pub").read_text())
    else:
        sshd = sshd_factory.start(password=False, kbdint=True)
    data, local, remote = place_files(sshd, home, "put")
    before = log_text(sshd)
    run = run_copy(home, sshd.port, sshd.user, "unused", local, remote, "put",
                   "-connections:3", "-v:1", stdin=sshd.password.encode() + b"\n")
    assert run.status == 0, run.stderr
    assert re.search(r"^Connections: +1$", run.stderr, re.M), run.stderr
    assert FEWER.findall(run.stderr) == [
        ("1", "the login asked at the console (keyboard-interactive), which is not asked "
              "again")]
    assert count_since(sshd, before, r"Connection from ") == 1
    assert count_since(sshd, before, r"Accepted keyboard-interactive") == 1
    assert digest(remote.read_bytes()) == digest(data)


# ------------------------------------------------ what further connections meet


def sha256_of_public_key(line):
    return "SHA256:" + base64.b64encode(
        hashlib.sha256(base64.b64decode(line.split()[1])).digest()).decode().rstrip("=")


@pytest.mark.parametrize("other_kind", ["another-type", "same-type"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_another_host_key_on_a_further_connection_copies_nothing(
        home, sshd_factory, scripted, proxies, action, other_kind):
    first = sshd_factory.start(password=True)
    if other_kind == "another-type":
        other = sshd_factory.start(password=True, host_key_types=("ecdsa",))
        other_port, shown = other.port, other.host_key_pub.read_text()
        shown_type = "ecdsa-sha2-nistp256"
    else:
        # Another ed25519 key, as a host in the middle would show.
        other = scripted(Script(password=first.password))
        other_port = other.port
        shown = other.host_key.export_public_key().decode()
        shown_type = "ssh-ed25519"
    data, local, remote = place_files(first, home, action)
    if action == "get":
        local.write_bytes(b"the old version, kept")
    proxy = proxies([first.port, other_port])
    run = run_copy(home, proxy.port, first.user, first.password, local, remote, action,
                   "-connections:2")
    assert run.status == 255, run.stderr
    assert (f"Host key verification failed: connection 2 to 127.0.0.1 (port {proxy.port}) "
            f"showed {shown_type} key {sha256_of_public_key(shown)}, not the first "
            f"connection's {sha256_of_public_key(first.host_key_pub.read_text())}. "
            "Someone may be intercepting the connections. Nothing was copied.\n") in run.stderr
    assert "libssh2_sftp_init" not in run.stderr
    if other_kind == "same-type":
        assert other.record.auth_requests == 0 and other.record.attempts == []
    else:
        assert "Accepted " not in other.log.read_text(errors="replace")
    assert "Transferred" not in run.stdout
    # The first contact is recorded once; the other key never.
    assert (home / ".ssh" / "known_hosts").read_text().count("\n") == 1
    if action == "get":
        assert local.read_bytes() == b"the old version, kept"
        assert not list(home.glob(".local.bin.kestrix-part*"))
    else:
        assert not remote.exists()
        assert not list(first.account_home.glob(f".{remote.name}.kestrix-part*"))


@pytest.mark.parametrize("routes, kept, why", [
    # The second connection is closed at once, as MaxStartups does.
    (lambda a, b: [a, None], 1, r"the SSH handshake of connection 2 failed \(.+\)"),
    (lambda a, b: [a, a, None], 2, r"the SSH handshake of connection 3 failed \(.+\)"),
    # The second reaches a server with the same host key that refuses the login.
    (lambda a, b: [a, b], 1, r"the login of connection 2 failed \(.+\)"),
], ids=["closed-2nd", "closed-3rd", "login-refused"])
@pytest.mark.parametrize("action", ["get", "put"])
def test_a_further_connection_turned_away_leaves_the_copy_to_the_others(
        home, sshd_factory, proxies, routes, kept, why, action):
    first = sshd_factory.start(password=True)
    refusing = sshd_factory.start(password=False)
    data, local, remote = place_files(first, home, action)
    before = log_text(first)
    proxy = proxies(routes(first.port, refusing.port))
    run = run_copy(home, proxy.port, first.user, first.password, local, remote, action,
                   "-connections:4")
    assert run.status == 0, run.stderr
    lines = FEWER.findall(run.stderr)
    assert len(lines) == 1 and lines[0][0] == str(kept), run.stderr
    assert re.fullmatch(why, lines[0][1]), lines[0][1]
    # Not asked again after the first refusal.
    assert proxy.accepted == kept + 1
    assert count_since(first, before, r"Accepted password for ") == kept
    assert digest(copied(action, local, remote)) == digest(data)


def test_a_silent_further_connection_costs_the_answer_limit_once(home, sshd_factory, proxies):
    first = sshd_factory.start(password=True)
    data, local, remote = place_files(first, home, "get")
    proxy = proxies([first.port, banner_then_silence(30)])
    start = time.monotonic()
    run = run_copy(home, proxy.port, first.user, first.password, local, remote, "get",
                   "-connections:3", "-timeout:2")
    took = time.monotonic() - start
    assert run.status == 0, run.stderr
    lines = FEWER.findall(run.stderr)
    assert len(lines) == 1 and lines[0][0] == "1", run.stderr
    assert lines[0][1].startswith("the SSH handshake of connection 2 failed ("), lines[0][1]
    assert 2 <= took < 15, took
    assert proxy.accepted == 2
    assert digest(local.read_bytes()) == digest(data)


@pytest.mark.parametrize("refused", [False, True], ids=["all-opened", "one-refused"])
def test_a_quiet_run_says_only_that_fewer_connections_were_opened(home, sshd_factory, proxies,
                                                                   refused):
    first = sshd_factory.start(password=True)
    data, local, remote = place_files(first, home, "put")
    proxy = proxies([first.port, None] if refused else [first.port])
    run = run_copy(home, proxy.port, first.user, first.password, local, remote, "put",
                   "-connections:2", "-q:1", "-hostkey:new")
    assert run.status == 0, run.stderr
    assert re.fullmatch(r"Transferred [\d.]+ MB\nput took [\d.]+ seconds = [\d.]+ MB/sec\n",
                        run.stdout), run.stdout
    # The first contact's line, then at most the one about the connections.
    lines = run.stderr.splitlines()
    assert lines[0].startswith("Permanently added "), run.stderr
    if refused:
        assert len(lines) == 2 and lines[1].startswith(
            "Copying over 1 connection: the SSH handshake of connection 2 failed ("), run.stderr
    else:
        assert len(lines) == 1, run.stderr
    assert digest(remote.read_bytes()) == digest(data)


@pytest.mark.parametrize("host", ["localhost", "::1"])
def test_further_connections_go_to_the_address_the_first_reached(home, sshd_factory, host):
    if ":" in host:
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            pytest.skip("this machine has no IPv6 loopback address")
    sshd = sshd_factory.start(password=True, listen=("127.0.0.1", "::1"))
    data, local, remote = place_files(sshd, home, "get")
    before = log_text(sshd)
    args = command_line(sshd.port, sshd.user, sshd.password, local, remote, "get",
                        "-connections:3")
    args[0] = f"-h:{host}"
    env = kestrix_env(home)
    proc = subprocess.run([KESTRIX, *args], capture_output=True, env=env, cwd=home, timeout=120)
    assert proc.returncode == 0, proc.stderr
    peers = re.findall(r"Accepted password for \S+ from (\S+) ", log_text(sshd)[len(before):])
    assert len(peers) == 3 and len(set(peers)) == 1, peers
    assert digest(local.read_bytes()) == digest(data)
