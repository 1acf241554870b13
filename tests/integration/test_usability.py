"""Progress meter, failure reasons, and the password out of the process list."""

import os
import re
import subprocess
from pathlib import Path

from conftest import KESTRIX, command_line, kestrix_env, run_kestrix, run_on_terminal
from scripted_server import Script


HOSTILE = "\033]0;owned\a\033[2J"


def test_a_reason_line_with_server_text_is_escaped_on_a_terminal(scripted, home):
    server = scripted(Script(password="pw", disconnect_after_auth=f"bye {HOSTILE}"))
    status, screen, _ = run_on_terminal(command_line(server.port, "u", "pw", "l", "/r", "get"),
                                        home)
    assert status == 4, screen
    assert ("Reason: the server closed the connection: bye \\033]0;owned\\007\\033[2J\r\n"
            in screen)
    assert "\033" not in screen


def test_the_method_list_is_escaped_on_a_terminal(scripted, home):
    server = scripted(Script(password="pw",
                             auth_methods_sent=b"pass\033[2Jword,publickey\033]0;x\a"))
    status, screen, _ = run_on_terminal(command_line(server.port, "u", "pw", "l", "/r", "get"),
                                        home)
    assert "Authentication methods: pass\\033[2Jword,publickey\\033]0;x\\007\r\n" in screen
    assert "\033" not in screen
    assert status == 3


def test_progress_meter_on_a_terminal_is_cleared_before_other_lines(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(24 * 1024 * 1024))
    status, screen, out = run_on_terminal(
        command_line(server.port, "u", "pw", source, "/big.bin", "put"), home,
        stdout_on_terminal=False)
    assert status == 0
    meters = re.findall(r"\r(\d+\.\d\d of 24\.00 MB  \d+%  \d+\.\d\d MB/s  [-\d:]+ left)",
                        screen)
    assert meters and meters[0].startswith("0.00 of 24.00 MB  0%")
    # Every meter line is blanked out before "all done" appears.
    last_meter = screen.rindex(" left")
    blank = screen.index("\r", last_meter)
    assert re.match(r"\r +\r", screen[blank:])
    assert screen.endswith("all done\r\n")
    assert re.search(r"^Transferred 24\.000 MB\n", out, re.M)


def test_download_meter_shows_the_remote_size(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(4 * 1024 * 1024))
    status, screen, out = run_on_terminal(
        command_line(server.port, "u", "pw", tmp_path / "copy", "/r.bin", "get"), home,
        stdout_on_terminal=False)
    assert status == 0
    assert re.search(r"\r0\.00 of 4\.00 MB  0%", screen)
    assert "libssh2_sftp_read with code 0\n" in out


def test_meter_stays_at_100_percent_past_a_size_the_server_understated(scripted, home,
                                                                        tmp_path):
    # Paced to last at least a second: the meter is redrawn several times
    # (every tenth of a second) on any machine.
    size = 4 * 1024 * 1024
    server = scripted(Script(password="pw", fstat_size=1, answer_rate=size))
    (Path(server.root) / "r.bin").write_bytes(os.urandom(size))
    status, screen, out = run_on_terminal(
        command_line(server.port, "u", "pw", tmp_path / "copy", "/r.bin", "get"), home,
        stdout_on_terminal=False)
    assert status == 0
    percents = re.findall(r"\r[\d.]+ of 0\.00 MB  (-?\d+)%  [\d.]+ MB/s  ([-\d:]+) left", screen)
    assert len(percents) > 1, screen
    assert all(p == "100" for p, _ in percents[1:]), percents
    assert all(left == "--:--" for _, left in percents[1:]), percents
    assert (tmp_path / "copy").stat().st_size == size


def test_piped_output_has_no_meter(scripted, home, tmp_path):
    server = scripted(Script(password="pw"))
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(1024 * 1024))  # fewer than 100 write calls
    run_kestrix(command_line(server.port, "u", "pw", source, "/s.bin", "put"), home)
    run = run_kestrix(command_line(server.port, "u", "pw", source, "/s.bin", "put"), home)
    assert re.fullmatch(r"Fingerprint: ([0-9A-F]{2} ){20}\n"
                        r"libssh2_sftp_init\(\)!\n"
                        r"libssh2_sftp_open\(\)!\n"
                        r"libssh2_sftp_open\(\) succeeded\.\n"
                        r"all done\n", run.stderr)
    assert re.fullmatch(r"Not enabling compression\.\n"
                        r"Authentication methods: password\n"
                        r"Using output buffer size of 32500 bytes\n"
                        r"Transferred 1\.000 MB\n"
                        r"put took \d+\.\d{3} seconds = \d+\.\d\d MB/sec\n", run.stdout)


def test_failures_are_followed_by_their_reason(scripted, home, tmp_path):
    server = scripted(Script(password="pw", fail_write_after=40000))
    missing = run_kestrix(command_line(server.port, "u", "pw", tmp_path / "x", "/absent",
                                       "get"), home)
    assert ("Unable to open file with SFTP\nReason: /absent: No such file (SFTP status 2)\n"
            in missing.stderr)

    # Larger than the 2 MiB that writes may run ahead, so a write call, not
    # only the close, meets the refusal.
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(4 * 1024 * 1024))
    refused = run_kestrix(command_line(server.port, "u", "pw", source, "/s.bin", "put"), home)
    assert re.search(r"^libssh2_sftp_write failed with code -31$", refused.stdout, re.M)
    assert "Reason: /.s.bin.kestrix-part: Failure (SFTP status 4)\n" in refused.stderr

    wrong = run_kestrix(command_line(server.port, "u", "bad", source, "/s.bin", "put"), home)
    assert re.search(r"Authentication by settings\.password\.c_str\(\) failed\.\n"
                     r"Reason: .+\n", wrong.stderr)


def test_handshake_failure_has_a_reason(scripted, home):
    server = scripted(Script(password="pw", compression_algs=["none"]))
    run = run_kestrix(command_line(server.port, "u", "pw", "l", "/r", "get",
                                   "-compression:1"), home)
    assert re.fullmatch(r"Failure establishing SSH session: -\d+\nReason: .+\n", run.stderr)


def test_password_is_not_in_the_process_list(scripted, home):
    secret = "Visible-Secret-77"
    server = scripted(Script(kbdint_rounds=[("", "", [("Code: ", True)])]))
    proc = subprocess.Popen([KESTRIX, *command_line(server.port, "u", secret, "l", "/r",
                                                      "get")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=kestrix_env(home), cwd=home)
    try:
        seen = b""
        while b"Please type response: " not in seen:
            chunk = proc.stdout.read1(4096)
            assert chunk, "kestrix ended before its prompt"
            seen += chunk
        cmdline = Path(f"/proc/{proc.pid}/cmdline").read_bytes().split(b"\0")
        assert secret.encode() not in b" ".join(cmdline)
        assert b"-p:" + b"x" * len(secret) in cmdline
        assert f"-port:{server.port}".encode() in cmdline
        proc.communicate(b"answer\n", timeout=30)
    finally:
        proc.kill()
        proc.wait()
