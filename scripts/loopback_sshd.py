"""A private OpenSSH sshd on 127.0.0.1 that lets the current user in by key.

It can also listen on another address inside a network namespace (the
benchmark's delayed link).

Used by the benchmark and the try-out: it needs no system account and no
password, runs as root or not, and lives in one temporary folder.
"""

import base64
import hashlib
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path, kind, bits=None):
    args = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", str(path)]
    if bits:
        args += ["-b", str(bits)]
    subprocess.run(args, check=True)


class Server:
    """A publickey-only sshd for the current user, files in a private folder."""

    def __init__(self, base: Path, address="127.0.0.1", netns=None):
        self.base = base
        self.address = address
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.port = free_port()
        self.home = base / "home"
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        keygen(self.home / ".ssh" / "id_rsa", "rsa", 3072)       # kestrix's fixed key
        self.ed25519 = base / "id_ed25519"                        # for sftp and curl
        keygen(self.ed25519, "ed25519")
        host_key = base / "host_ed25519"
        keygen(host_key, "ed25519")
        blob = base64.b64decode(Path(f"{host_key}.pub").read_text().split()[1])
        self.host_sha256 = base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
        self.known_hosts = base / "known_hosts"
        self.known_hosts.write_text(f"[{address}]:{self.port} "
                                    f"{Path(f'{host_key}.pub').read_text()}")
        shutil.copy(self.known_hosts, self.home / ".ssh" / "known_hosts")
        keys = base / "authorized_keys"
        keys.write_text((self.home / ".ssh" / "id_rsa.pub").read_text() +
                        Path(f"{self.ed25519}.pub").read_text())
        config = base / "sshd_config"
        config.write_text(f"""Port {self.port}
ListenAddress {address}
HostKey {host_key}
PidFile {base}/sshd.pid
AuthorizedKeysFile {keys}
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
Subsystem sftp internal-sftp
""")
        if os.geteuid() == 0:
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        inside = ["ip", "netns", "exec", netns] if netns else []
        self.proc = subprocess.Popen([*inside, "/usr/sbin/sshd", "-D", "-e", "-f", str(config),
                                      "-E", str(base / "sshd.log")], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                if netns:  # not reachable from here: sshd says when it listens
                    if "Server listening" not in (base / "sshd.log").read_text():
                        raise OSError
                else:
                    socket.create_connection((address, self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    sys.exit("bench: sshd did not start; see " + str(base / "sshd.log"))
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
