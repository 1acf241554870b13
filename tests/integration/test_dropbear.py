"""Copies against dropbear, a server whose channel window (24 KiB) is
narrower than one write request: both ways exact, over an existing target
too, and an upload keeps more than one request unanswered."""

import hashlib
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import command_line, free_port, run_kestrix

DROPBEAR = "/usr/sbin/dropbear"
# Debian's dropbear runs this for the sftp subsystem.
SFTP_SERVER = "/usr/lib/sftp-server"


LATE_ANSWERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "late_answers.py")


def start_dropbear(sshd_factory, tmp_path, answer_delay=None):
    """Starts a dropbear on a free port letting the test account in by
    password; returns the process and its port. With answer_delay, it runs in
    a mount namespace of its own whose sftp-server answers that late."""
    if not (os.access(DROPBEAR, os.X_OK) and os.access(SFTP_SERVER, os.X_OK)):
        pytest.skip("dropbear or sftp-server is not installed (run scripts/setup)")
    if not sshd_factory.is_root:
        pytest.skip("a password login needs root to create the test account")
    host_key = tmp_path / "dropbear_ed25519"
    subprocess.run(["dropbearkey", "-t", "ed25519", "-f", str(host_key)], check=True,
                   capture_output=True)
    prefix = []
    if answer_delay is not None:
        # The real program copied where the account may run it, the wrapper
        # mounted where dropbear looks for it; the mount is seen by this
        # dropbear alone.
        real = sshd_factory.account_home / ".sftp-server.real"
        shutil.copy(SFTP_SERVER, real)
        wrapper = tmp_path / "sftp-server.late"
        wrapper.write_text(f"#!/bin/sh\nexec /usr/bin/python3 {LATE_ANSWERS} {answer_delay} "
                           f"{real} \"$@\"\n")
        wrapper.chmod(0o755)
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  f'mount --bind "$0" {SFTP_SERVER} && exec "$@"', str(wrapper)]
    log = tmp_path / "dropbear.log"
    for _ in range(5):
        port = free_port()
        with open(log, "wb") as out:
            proc = subprocess.Popen([*prefix, DROPBEAR, "-F", "-E", "-w", "-p",
                                     f"127.0.0.1:{port}", "-r", str(host_key),
                                     "-P", str(tmp_path / "dropbear.pid")],
                                    stdin=subprocess.DEVNULL, stderr=out)
        deadline = time.monotonic() + 20
        while b"Not backgrounding" not in log.read_bytes() and proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("dropbear did not start")
            time.sleep(0.05)
        if proc.poll() is None:
            return proc, port
    raise RuntimeError(f"dropbear found no free port: {log.read_text(errors='replace')}")


@pytest.fixture
def dropbear(sshd_factory, tmp_path):
    """A dropbear on a free port letting the test account in by password."""
    proc, port = start_dropbear(sshd_factory, tmp_path)
    yield port
    proc.terminate()
    proc.wait(timeout=10)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("size", [0, 1, 32500 * 3 + 1, 4 * 1024 * 1024 + 7])
def test_both_ways_exact(dropbear, sshd_factory, home, tmp_path, size):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(size))
    remote = sshd_factory.account_home / f"up-{size}.bin"
    back = tmp_path / "back.bin"
    user, password = sshd_factory.user, sshd_factory.password
    put = run_kestrix(command_line(dropbear, user, password, source, remote, "put", "-v:1"),
                      home)
    assert put.status == 0, put.stdout + put.stderr
    assert re.search(r"^Server identification: SSH-2.0-dropbear", put.stderr, re.M)
    assert sha256(remote) == sha256(source)
    get = run_kestrix(command_line(dropbear, user, password, back, remote, "get"), home)
    assert get.status == 0, get.stdout + get.stderr
    assert sha256(back) == sha256(source)


def test_upload_over_an_existing_target_replaces_it(dropbear, sshd_factory, home, tmp_path):
    source = tmp_path / "source.bin"
    source.write_bytes(os.urandom(3 * 1024 * 1024 + 11))
    remote = sshd_factory.account_home / "existing.bin"
    remote.write_bytes(b"old contents\n" * 1000)
    shutil.chown(remote, sshd_factory.user, sshd_factory.user)
    run = run_kestrix(command_line(dropbear, sshd_factory.user, sshd_factory.password, source,
                                   remote, "put"), home)
    assert run.status == 0, run.stdout + run.stderr
    assert sha256(remote) == sha256(source)
    assert not list(sshd_factory.account_home.glob("*kestrix-part*"))


def test_upload_keeps_whole_requests_in_flight(sshd_factory, home, tmp_path):
    # Waiting for the window to hold a whole request meant waiting for every
    # answer: one 32500-byte request unanswered at a time, the last short one
    # beside it at most. The answers come 0.1 s late, so how deep the upload
    # runs does not depend on how fast this machine answers.
    proc, port = start_dropbear(sshd_factory, tmp_path, answer_delay=0.1)
    try:
        source = tmp_path / "source.bin"
        source.write_bytes(os.urandom(2 * 1024 * 1024 + 7))
        remote = sshd_factory.account_home / "deep.bin"
        run = run_kestrix(command_line(port, sshd_factory.user, sshd_factory.password, source,
                                       remote, "put", "-v:1"), home)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    assert run.status == 0, run.stdout + run.stderr
    assert sha256(remote) == sha256(source)
    deepest = re.search(r"^Requests in flight: at most (\d+), (\d+) bytes", run.stderr, re.M)
    assert deepest, run.stderr
    assert int(deepest.group(2)) >= 2 * 32500, deepest.group(0)
