"""The host key check against ~/.ssh/known_hosts."""

import stat
import subprocess
import warnings

import pytest

from conftest import command_line, run_kestrix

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
