"""The host key check against ~/.ssh/known_hosts."""

import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import warnings
from pathlib import Path

import pytest

from conftest import KESTRIX, TEST_ACCOUNT, account_tool, command_line, kestrix_env, run_kestrix
from test_memory import VALGRIND, VALGRIND_OPENSSL_CAPS

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh


def login(server, home):
    return run_kestrix(command_line(server.port, "tuvik", "pw", "local.bin", "/missing.bin",
                                    "get"), home)


def known_hosts(home):
    return home / ".ssh" / "known_hosts"


def entry(server, key=None):
    key = key or server.host_key
    return f"[127.0.0.1]:{server.port} {key.export_public_key().decode().strip()}\n"


def store(home, text):
    (home / ".ssh").mkdir(mode=0o700, exist_ok=True)
    known_hosts(home).write_text(text)


def test_first_contact_adds_one_line_and_second_adds_nothing(home, scripted):
    server = scripted()
    first = login(server, home)
    fingerprint = server.host_key.get_fingerprint("sha256")
    assert first.status == 4  # logged in, then the remote file is missing
    assert (f"Permanently added '[127.0.0.1]:{server.port}' (ssh-ed25519 {fingerprint}) "
            f"to {known_hosts(home)}\n") in first.stderr
    added = known_hosts(home).read_text()
    assert added.splitlines() == [entry(server).strip()]
    assert stat.S_IMODE((home / ".ssh").stat().st_mode) == 0o700
    assert stat.S_IMODE(known_hosts(home).stat().st_mode) == 0o600

    second = login(server, home)
    assert second.status == 4
    assert "Permanently added" not in second.stderr
    assert known_hosts(home).read_text() == added


@pytest.mark.parametrize("stored_alg", ["ssh-ed25519", "ecdsa-sha2-nistp256"])
def test_changed_key_is_refused_before_any_authentication(home, scripted, stored_alg):
    server = scripted()
    other = asyncssh.generate_private_key(stored_alg)
    before = "# my hosts\n" + entry(server, other)
    store(home, before)
    run = login(server, home)
    assert run.status == 255
    assert server.record.auth_requests == 0
    assert run.stdout == "Not enabling compression.\n"
    assert f"host key of 127.0.0.1 (port {server.port}) has changed" in run.stderr
    assert f"ssh-ed25519 key {server.host_key.get_fingerprint('sha256')}" in run.stderr
    assert f"{known_hosts(home)}:2." in run.stderr
    assert f"ssh-keygen -R '[127.0.0.1]:{server.port}'" in run.stderr
    assert run.stderr.endswith("all done\n")
    assert known_hosts(home).read_text() == before


def test_entries_after_unparsable_lines_are_still_checked(home, scripted):
    server = scripted()
    other = asyncssh.generate_private_key("ssh-ed25519")
    before = ("# comment\n"
              "@cert-authority *.example.com " + other.export_public_key().decode() +
              "example.org ssh-newtype AAAAB3NzaC1uZXd0eXBl\n"
              "garbage line\n\n" + entry(server, other))
    store(home, before)
    run = login(server, home)
    assert run.status == 255
    assert f"{known_hosts(home)}:6." in run.stderr
    assert known_hosts(home).read_text() == before


def test_matching_entry_after_unparsable_lines_is_found(home, scripted):
    server = scripted()
    before = "@revoked * ssh-rsa AAAA\nexample.org ssh-newtype AAAA\n" + entry(server)
    store(home, before)
    run = login(server, home)
    assert run.status == 4
    assert known_hosts(home).read_text() == before


def test_entry_for_another_port_does_not_apply(home, scripted):
    server = scripted()
    other = asyncssh.generate_private_key("ssh-ed25519")
    store(home, "127.0.0.1 " + other.export_public_key().decode())
    run = login(server, home)
    assert run.status == 4
    assert known_hosts(home).read_text().splitlines()[1] == entry(server).strip()


def test_append_starts_a_new_line_when_the_file_lacks_one(home, scripted):
    server = scripted()
    store(home, "# no newline at the end")
    login(server, home)
    assert known_hosts(home).read_text() == "# no newline at the end\n" + entry(server)


def test_unwritable_file_is_reported_and_the_run_goes_on(home, scripted):
    server = scripted()
    (home / ".ssh").mkdir()
    known_hosts(home).mkdir()  # a folder cannot be appended to, even by root
    run = login(server, home)
    assert f"Could not record the host key of '[127.0.0.1]:{server.port}'" in run.stderr
    assert run.status == 4


def test_hashed_entry_from_ssh_keyscan_matches(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    scan = subprocess.run(["ssh-keyscan", "-H", "-t", "ed25519", "-p", str(sshd.port),
                           "127.0.0.1"], capture_output=True, check=True)
    assert scan.stdout.startswith(b"|1|")
    store(home, scan.stdout.decode())
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    assert "Permanently added" not in run.stderr
    assert "Authentication methods: publickey" in run.stdout
    assert known_hosts(home).read_bytes() == scan.stdout


def test_sshd_first_contact_fingerprint_matches_ssh_keygen(home, sshd_factory):
    sshd = sshd_factory.start(password=False)
    run = run_kestrix(command_line(sshd.port, sshd.user, "x", "l", "/r", "get"), home)
    keygen = subprocess.run(["ssh-keygen", "-l", "-f", str(sshd.host_key_pub)],
                            capture_output=True, text=True, check=True).stdout.split()[1]
    assert f"(ssh-ed25519 {keygen})" in run.stderr
    listed = subprocess.run(["ssh-keygen", "-F", f"[127.0.0.1]:{sshd.port}", "-f",
                             str(known_hosts(home))], capture_output=True, text=True)
    assert listed.returncode == 0


def keyscan(port, key_type, hashed):
    scan = subprocess.run(["ssh-keyscan", *(["-H"] if hashed else []), "-t", key_type, "-p",
                           str(port), "127.0.0.1"], capture_output=True, check=True)
    assert scan.stdout.count(b"\n") == 1
    return scan.stdout


@pytest.fixture(scope="module")
def multi_key_sshd(sshd_factory):
    """A stock server with RSA, ECDSA and ed25519 host keys, as most are."""
    return sshd_factory.start(host_key_types=("rsa", "ecdsa", "ed25519"))


@pytest.mark.parametrize("key_type,hashed", [("ed25519", False), ("ed25519", True),
                                             ("rsa", False), ("ecdsa", True)])
def test_the_one_stored_key_of_a_multi_key_server_is_the_one_checked(home, multi_key_sshd,
                                                                     key_type, hashed):
    sshd = multi_key_sshd
    stored = keyscan(sshd.port, key_type, hashed)
    store(home, stored.decode())
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "l", "/missing.bin",
                                   "get"), home)
    assert run.status == 4, run.stderr  # logged in, then the remote file is missing
    assert "Permanently added" not in run.stderr
    assert known_hosts(home).read_bytes() == stored


def test_server_no_longer_offering_the_stored_type_is_refused(home, sshd_factory):
    sshd = sshd_factory.start(host_key_types=("ed25519",))
    rsa_key = Path(f"{sshd_factory.host_key_file('rsa')}.pub").read_text().split()[:2]
    before = f"[127.0.0.1]:{sshd.port} {' '.join(rsa_key)}\n"
    store(home, before)
    run = run_kestrix(command_line(sshd.port, sshd.user, sshd.password, "l", "/r", "get"), home)
    assert run.status == 255
    assert f"host key of 127.0.0.1 (port {sshd.port}) has changed" in run.stderr
    assert f"{known_hosts(home)}:1." in run.stderr
    assert known_hosts(home).read_text() == before


@pytest.mark.parametrize("lines,revoked_line", [
    (["@revoked [127.0.0.1]:{port} {own}"], 1),
    (["{name} {own}", "@revoked * {own}"], 2),
    (["# revoked first", "@revoked [127.0.0.?]:* {own}", "{name} {own}"], 2),
])
def test_revoked_key_is_refused_before_any_authentication(home, scripted, lines, revoked_line):
    server = scripted()
    own = server.host_key.export_public_key().decode().strip()
    before = "".join(line.format(port=server.port, own=own, name=f"[127.0.0.1]:{server.port}")
                     + "\n" for line in lines)
    store(home, before)
    run = login(server, home)
    assert run.status == 255
    assert server.record.auth_requests == 0
    assert (f"Host key verification failed: the host key of 127.0.0.1 (port {server.port}), "
            f"ssh-ed25519 {server.host_key.get_fingerprint('sha256')}, is marked as revoked in "
            f"{known_hosts(home)}:{revoked_line}.\nNothing was sent.\n") in run.stderr
    assert run.stderr.endswith("all done\n")
    assert known_hosts(home).read_bytes() == before.encode()


@pytest.mark.parametrize("hosts,own_key,refused", [
    ("*", False, True),
    ("[127.0.0.?]:{port}", False, True),
    ("[127.0.0.1]:*", False, True),
    ("!example.org,[127.0.0.1]:*", False, True),
    ("![127.0.0.1]:{port},*", False, False),
    ("*,![127.0.0.1]:*", False, False),
    ("[127.0.0.2]:{port},127.0.0.1", False, False),
    ("*", True, False),
])
def test_host_patterns_apply_as_in_openssh(home, scripted, hosts, own_key, refused):
    server = scripted()
    key = server.host_key if own_key else asyncssh.generate_private_key("ssh-ed25519")
    before = f"{hosts.format(port=server.port)} {key.export_public_key().decode()}"
    store(home, before)
    run = login(server, home)
    if refused:
        assert run.status == 255
        assert f"{known_hosts(home)}:1." in run.stderr
        assert known_hosts(home).read_text() == before
    else:
        assert run.status == 4
        appended = known_hosts(home).read_text()[len(before):]
        assert appended == ("" if own_key else entry(server))


def other_key_line(port, form):
    """A line for the host with another key, written in a form OpenSSH reads."""
    key = asyncssh.generate_private_key("ssh-rsa" if form == "rsa-sha2-512" else "ssh-ed25519")
    key_type, blob = key.export_public_key().decode().split()[:2]
    name = f"[127.0.0.1]:{port}".encode()
    return {
        "rsa-sha2-512": name + b" rsa-sha2-512 " + blob.encode() + b"\n",
        "nul": name + f" {key_type} {blob}".encode() + b"\0 trailing\n",
        "cr-cr-lf": name + f" {key_type} {blob}".encode() + b"\r\r\n",
        "vertical-tab": name + f" {key_type} {blob[:30]}\v{blob[30:]}".encode() + b"\n",
    }[form]


@pytest.mark.parametrize("form", ["rsa-sha2-512", "nul", "cr-cr-lf", "vertical-tab"])
def test_lines_openssh_reads_are_read_too(home, scripted, form):
    server = scripted()
    before = other_key_line(server.port, form)
    (home / ".ssh").mkdir(mode=0o700)
    known_hosts(home).write_bytes(before)
    run = login(server, home)
    assert run.status == 255
    assert server.record.auth_requests == 0
    assert f"{known_hosts(home)}:1." in run.stderr
    assert known_hosts(home).read_bytes() == before


def login_with_system_files(server, home, etc_ssh):
    """kestrix with its own /etc/ssh, bound over the real one in a private
    mount namespace."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private /etc/ssh needs root and unshare")
    proc = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/ssh && exec "$@"', etc_ssh,
         KESTRIX, *command_line(server.port, "tuvik", "pw", "local.bin", "/missing.bin", "get")],
        capture_output=True, env=kestrix_env(home), cwd=home, timeout=60)
    return proc.returncode, proc.stderr.decode()


# (file, its lines, status, what the message names); {own} is the server's
# key, {other} another one, {name} the host as known_hosts names it.
SYSTEM_FILES = {
    "revoked-system-wide": ({"/etc/ssh/ssh_known_hosts": "# pinned\n@revoked * {own}\n"},
                            255, "is marked as revoked in /etc/ssh/ssh_known_hosts:2."),
    "revoked-beats-user-file": ({".ssh/known_hosts": "{name} {own}\n",
                                 "/etc/ssh/ssh_known_hosts2": "@revoked {name} {own}\n"},
                                255, "is marked as revoked in /etc/ssh/ssh_known_hosts2:1."),
    "pinned-system-wide": ({"/etc/ssh/ssh_known_hosts2": "{name} {other}\n"},
                           255, "does not match the key stored in /etc/ssh/ssh_known_hosts2:1."),
    "pinned-in-known_hosts2": ({".ssh/known_hosts2": "{name} {other}\n"},
                               255, "does not match the key stored in {home}/.ssh/known_hosts2:1."),
    "known-system-wide": ({"/etc/ssh/ssh_known_hosts": "{name} {own}\n"}, 4, None),
    "new-is-recorded-in-the-users-file": (
        {"/etc/ssh/ssh_known_hosts": "other.example {other}\n"}, 4,
        "Permanently added '{name}' (ssh-ed25519 {fingerprint}) to {home}/.ssh/known_hosts\n"),
}


@pytest.mark.parametrize("files,status,named", SYSTEM_FILES.values(), ids=SYSTEM_FILES.keys())
def test_system_wide_files_are_read_as_by_openssh(home, scripted, tmp_path, files, status,
                                                  named):
    server = scripted()
    etc_ssh = tmp_path / "etc-ssh"
    etc_ssh.mkdir()
    (home / ".ssh").mkdir(mode=0o700)
    keys = {"own": server.host_key.export_public_key().decode().strip(),
            "other": asyncssh.generate_private_key("ssh-ed25519").export_public_key()
            .decode().strip(),
            "name": f"[127.0.0.1]:{server.port}", "home": home,
            "fingerprint": server.host_key.get_fingerprint("sha256")}
    for path, text in files.items():
        where = etc_ssh / Path(path).name if path.startswith("/etc/ssh/") else home / path
        where.write_text(text.format(**keys))
    user_file = known_hosts(home).read_bytes() if known_hosts(home).exists() else None
    returned, stderr = login_with_system_files(server, home, etc_ssh)
    assert returned == status, stderr
    if named:
        assert named.format(**keys) in stderr
    if status == 255:
        assert server.record.auth_requests == 0
    after = known_hosts(home).read_bytes() if known_hosts(home).exists() else None
    if named and named.startswith("Permanently added"):
        assert after == entry(server).encode()
    else:  # a key known anywhere, or refused, is not added
        assert "Permanently added" not in stderr
        assert after == user_file
    for path, text in files.items():  # only the user's own file is ever written
        if path.startswith("/etc/ssh/"):
            assert (etc_ssh / Path(path).name).read_text() == text.format(**keys)


def test_torn_last_line_is_skipped_and_a_whole_one_appended(home, scripted):
    server = scripted()
    torn = entry(server).strip()[:-20]
    store(home, torn)
    first = login(server, home)
    assert first.status == 4
    assert "Permanently added" in first.stderr
    assert known_hosts(home).read_text() == torn + "\n" + entry(server)
    second = login(server, home)
    assert second.status == 4
    assert "Permanently added" not in second.stderr


def test_short_write_leaves_the_file_as_it_was(home, scripted):
    server = scripted()
    before = "# mine\n"
    store(home, before)
    limit = len(before) + 10  # room for a part of the line only, as on a full disk

    def small_file_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    proc = subprocess.run([KESTRIX, *command_line(server.port, "tuvik", "pw", "l", "/missing",
                                                  "get")],
                          capture_output=True, env=kestrix_env(home), cwd=home, timeout=120,
                          preexec_fn=small_file_limit)
    assert proc.returncode == 4
    assert (f"Could not record the host key of '[127.0.0.1]:{server.port}'".encode()
            in proc.stderr)
    assert known_hosts(home).read_text() == before


def test_malformed_hashed_line_is_skipped_safely(home, scripted):
    """libssh2's own reader wrote past a heap buffer on this line."""
    server = scripted()
    key = server.host_key.export_public_key().decode().split()[1]
    before = f"|1|AAAAAA|BBBBBB ssh-ed25519 {key}\n|1|AAAAAAAAAAAAAAAAAAAAAAAAAAA=|B ssh-ed25519 {key}\n"
    store(home, before)
    # The sanitizer build checks itself; the normal one runs under valgrind.
    checker = [] if os.environ.get("KESTRIX_SANITIZED") == "1" else VALGRIND
    if checker and not shutil.which("valgrind"):
        pytest.skip("valgrind is not installed")
    proc = subprocess.run([*checker, KESTRIX, *command_line(server.port, "u", "pw", "l",
                                                            "/missing", "get")],
                          capture_output=True, env={**kestrix_env(home), **VALGRIND_OPENSSL_CAPS},
                          cwd=home, timeout=300)
    assert proc.returncode == 4, proc.stderr.decode()
    assert known_hosts(home).read_text() == before + entry(server)


@pytest.fixture
def throwaway_account():
    """A system account whose passwd entry names a home folder of its own."""
    name = f"{TEST_ACCOUNT}h"
    home = Path(tempfile.mkdtemp(prefix="kestrix-passwd-home-"))
    account_tool("userdel", name, check=False)
    account_tool("useradd", "-r", "-M", "-d", str(home), "-s", "/usr/sbin/nologin", name)
    account = pwd.getpwnam(name)
    shutil.chown(home, account.pw_uid, account.pw_gid)
    yield account
    account_tool("userdel", name, check=False)
    shutil.rmtree(home, ignore_errors=True)


def test_without_home_the_passwd_home_folder_is_used(throwaway_account, scripted):
    if os.geteuid() != 0:
        pytest.skip("running as another account needs root")
    server = scripted()
    account = throwaway_account
    home = Path(account.pw_dir)
    env = {k: v for k, v in kestrix_env(home).items() if k != "HOME"}

    def as_account():
        proc = subprocess.run(["setpriv", f"--reuid={account.pw_uid}",
                               f"--regid={account.pw_gid}", "--init-groups", KESTRIX,
                               *command_line(server.port, "tuvik", "pw", "l", "/missing", "get")],
                              capture_output=True, env=env, cwd=home, timeout=120)
        return proc.returncode, proc.stderr.decode()

    status, err = as_account()  # first contact: recorded in the passwd home
    assert status == 4, err
    assert f"to {home}/.ssh/known_hosts\n" in err
    other = asyncssh.generate_private_key("ssh-ed25519").export_public_key().decode()
    known_hosts(home).write_text(f"[127.0.0.1]:{server.port} {other}")
    status, err = as_account()
    assert status == 255, err
    assert server.record.auth_requests == 1
    assert f"{home}/.ssh/known_hosts:1." in err
