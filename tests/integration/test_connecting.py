"""Connecting: a name's addresses raced, IPv6 first, a silent one costing only
the delay before the next; and the time limit on connecting at all.

Everything runs in a network namespace of the module's own, where the
black-hole addresses lead out of a veth link to a hardware address no one
has: the peer end drops those frames, so a connect hears nothing back, as
behind a broken route that drops the SYN. The resolver reads the test's own
/etc/hosts in a private mount namespace."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import KESTRIX, TEST_ACCOUNT, Run, kestrix_env

IP = shutil.which("ip") or "/usr/sbin/ip"
BLACK_HOLE_6 = "2001:db8:1::5"  # documentation prefixes, never routed for real
BLACK_HOLE_4 = "192.0.2.5"
LIMIT = 2  # seconds, the test-only answer limit

NAMESPACE_SETUP = [
    "link set lo up",
    "link add v0 type veth peer name v1",
    "link set v0 up",
    "link set v1 up",
    "-6 addr add 2001:db8:1::1/64 dev v0 nodad",
    "addr add 192.0.2.1/24 dev v0",
    f"-6 neigh replace {BLACK_HOLE_6} lladdr 02:00:00:00:00:99 dev v0 nud permanent",
    f"neigh replace {BLACK_HOLE_4} lladdr 02:00:00:00:00:99 dev v0 nud permanent",
]

# Listens on the namespace's 127.0.0.1, prints its port, then the monotonic
# time (the same clock in every namespace) at which a client connected.
LISTENER = """
import socket, time
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
print(time.monotonic(), flush=True)
connection.close()
"""


@pytest.fixture(scope="module")
def netns():
    if os.geteuid() != 0 or not shutil.which("unshare") or not os.access(IP, os.X_OK):
        pytest.skip("a network namespace and a private /etc/hosts need root, ip and unshare")
    name = f"kestrix-{TEST_ACCOUNT}-{os.getpid()}"
    subprocess.run([IP, "netns", "add", name], check=True)
    try:
        for command in NAMESPACE_SETUP:
            subprocess.run([IP, "-n", name, *command.split()], check=True)
        yield name
    finally:
        subprocess.run([IP, "netns", "del", name], check=False)


def args(host, port, user="u", password="p", local="f", remote="r"):
    return [f"-h:{host}", f"-port:{port}", f"-u:{user}", f"-p:{password}", f"-f:{local}",
            f"-r:{remote}", "-a:get"]


def run_inside(netns, hosts, arguments, home, limit=None):
    """kestrix in the namespace with its own /etc/hosts; returns the run, the
    monotonic time just before it started and how long it took."""
    hosts_file = home.parent / "hosts"
    hosts_file.write_text(hosts)
    env = kestrix_env(home)
    if limit:
        env["KESTRIX_TEST_TIMEOUT_SECONDS"] = str(limit)
    start = time.monotonic()
    proc = subprocess.run(
        [IP, "netns", "exec", netns, "unshare", "-m", "sh", "-c",
         'mount --bind "$0" /etc/hosts && exec "$@"', hosts_file, KESTRIX, *arguments],
        capture_output=True, env=env, cwd=home, timeout=90)
    return Run(proc.returncode, proc.stdout, proc.stderr), start, time.monotonic() - start


def test_ipv4_is_tried_a_quarter_second_after_a_silent_ipv6_address(netns, home):
    listener = subprocess.Popen([IP, "netns", "exec", netns, "/usr/bin/python3", "-c", LISTENER],
                                stdout=subprocess.PIPE, text=True)
    try:
        port = int(listener.stdout.readline())
        _, start, _ = run_inside(netns, f"{BLACK_HOLE_6} raced.test\n127.0.0.1 raced.test\n",
                                 args("raced.test", port), home)
        connected = float(listener.stdout.readline()) - start
    finally:
        listener.kill()
        listener.wait()
    # Not before the delay (so IPv6 went first), and well under a second.
    assert 0.25 <= connected < 1.0, f"connected after {connected:.3f} s"


def test_name_with_a_silent_ipv6_address_copies_over_ipv4(sshd_factory, netns, home):
    sshd = sshd_factory.start(password=True, netns=netns)
    remote = sshd.account_home / "raced.bin"
    remote.write_bytes(os.urandom(100_000))
    run, _, elapsed = run_inside(
        netns, f"{BLACK_HOLE_6} raced.test\n127.0.0.1 raced.test\n",
        args("raced.test", sshd.port, sshd.user, sshd.password, "local.bin", remote), home,
        limit=60)
    assert run.status == 0, run.stderr
    assert (home / "local.bin").read_bytes() == remote.read_bytes()
    assert "Connection from 127.0.0.1 port" in sshd.log.read_text(errors="replace")
    assert elapsed < 20  # nowhere near the limit that an address tried alone waits out


@pytest.mark.parametrize("host, hosts, silent", [
    ("silent.test", f"{BLACK_HOLE_6} silent.test\n", BLACK_HOLE_6),
    ("both.test", f"{BLACK_HOLE_4} both.test\n{BLACK_HOLE_6} both.test\n",
     f"{BLACK_HOLE_6}, {BLACK_HOLE_4}"),
    (BLACK_HOLE_4, "", BLACK_HOLE_4),
    (BLACK_HOLE_6, "", BLACK_HOLE_6),
])
def test_silent_addresses_give_up_at_the_limit_and_say_so(netns, home, host, hosts, silent):
    run, _, elapsed = run_inside(netns, hosts, args(host, 22), home, limit=LIMIT)
    assert run.status == 255
    assert run.stderr == (f"Reason: no address answered within {LIMIT} seconds "
                          f"({silent} port 22)\nfailed to connect!\n")
    assert LIMIT <= elapsed < LIMIT + 5


def test_timeout_option_bounds_connecting_to_all_addresses_together(netns, home):
    hosts = f"{BLACK_HOLE_4} both.test\n{BLACK_HOLE_6} both.test\n"
    run, _, elapsed = run_inside(netns, hosts, [*args("both.test", 22), "-timeout:3"], home)
    assert run.status == 255
    assert run.stderr == (f"Reason: no address answered within 3 seconds "
                          f"({BLACK_HOLE_6}, {BLACK_HOLE_4} port 22)\nfailed to connect!\n")
    assert 3 <= elapsed < 3 + 5
