"""Transfers that never empty a target for a source that cannot be copied,
never pass a failed close for success, and never hang on a silent server."""

import os
import re

from conftest import command_line, run_kestrix
from scripted_server import Script

PASSWORD = "pw"
REPORT = re.compile(r"^Transferred \d+\.\d{3} MB\n(get|put) took ", re.M)


def run(server, home, local, remote, action, **kwargs):
    return run_kestrix(command_line(server.port, "tuvik", PASSWORD, local, remote, action),
                       home, **kwargs)


def test_refused_close_of_an_upload_fails_the_copy(scripted, home, tmp_path):
    server = scripted(Script(password=PASSWORD, fail_close=True))
    source = tmp_path / "s.bin"
    source.write_bytes(os.urandom(100000))
    put = run(server, home, source, "s.bin", "put")
    assert put.status == 5
    assert put.stderr.endswith("libssh2_sftp_open() succeeded.\nUnable to close file with SFTP\n"
                               "Reason: Failure (SFTP status 4)\nall done\n")
    assert REPORT.search(put.stdout).group(1) == "put"
