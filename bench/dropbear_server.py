"""A private dropbear server for the benchmark, in place of OpenSSH's sshd.

dropbear reads the keys it lets in from the account's own
~/.ssh/authorized_keys, so this makes a throwaway account whose home lives
in the benchmark's folder (root only) and removes it in stop(). The client
side looks as with loopback_sshd.Server: kestrix's key and known_hosts in
`home`, sftp's key, the host key's SHA-256 for curl. dropbear runs its SFTP
subsystem with Debian's sftp-server (package openssh-sftp-server).
"""

import base64
import hashlib
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from loopback_sshd import free_port, keygen  # noqa: E402

PROGRAMS = ("/usr/sbin/dropbear", "/usr/bin/dropbearkey", "/usr/lib/sftp-server")


class DropbearServer:
    """A dropbear on a free port letting a throwaway account in by key."""

    def __init__(self, base: Path, address="127.0.0.1", netns=None):
        self.base = base
        self.address = address
        self.port = free_port()
        self.user = f"kxbench{secrets.token_hex(3)}"
        account_home = base / "account"
        subprocess.run(["useradd", "-M", "-d", str(account_home), "-s", "/bin/sh", self.user],
                       check=True)
        self.proc = None
        # The account reaches the copied files through the benchmark's folder.
        base.chmod(0o755)
        self.home = base / "home"
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        keygen(self.home / ".ssh" / "id_rsa", "rsa", 3072)       # kestrix's fixed key
        self.ed25519 = base / "id_ed25519"                        # for sftp and curl
        keygen(self.ed25519, "ed25519")
        host_key = base / "dropbear_ed25519"
        subprocess.run(["dropbearkey", "-t", "ed25519", "-f", str(host_key)], check=True,
                       capture_output=True)
        public = subprocess.run(["dropbearkey", "-y", "-f", str(host_key)], check=True,
                                capture_output=True, text=True).stdout
        line = next(text for text in public.splitlines() if text.startswith("ssh-ed25519 "))
        blob = base64.b64decode(line.split()[1])
        self.host_sha256 = base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
        self.known_hosts = base / "known_hosts"
        self.known_hosts.write_text(f"[{address}]:{self.port} {' '.join(line.split()[:2])}\n")
        shutil.copy(self.known_hosts, self.home / ".ssh" / "known_hosts")
        (account_home / ".ssh").mkdir(parents=True)
        keys = account_home / ".ssh" / "authorized_keys"
        keys.write_text((self.home / ".ssh" / "id_rsa.pub").read_text() +
                        Path(f"{self.ed25519}.pub").read_text())
        for path in (account_home, account_home / ".ssh", keys):
            shutil.chown(path, self.user, self.user)
        (account_home / ".ssh").chmod(0o700)
        keys.chmod(0o600)
        inside = ["ip", "netns", "exec", netns] if netns else []
        self.log = open(base / "dropbear.log", "wb")
        self.proc = subprocess.Popen([*inside, "dropbear", "-F", "-E", "-s", "-w", "-p",
                                      f"{address}:{self.port}", "-r", str(host_key),
                                      "-P", str(base / "dropbear.pid")],
                                     stdin=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        while b"Not backgrounding" not in (base / "dropbear.log").read_bytes():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                sys.exit("bench: dropbear did not start; see " + str(base / "dropbear.log"))
            time.sleep(0.05)

    def give(self, path: Path):
        """Lets the account write into the folder."""
        shutil.chown(path, self.user, self.user)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None
        try:
            pwd.getpwnam(self.user)
            subprocess.run(["userdel", self.user], check=False)
        except KeyError:
            pass


def missing_programs():
    return [program for program in PROGRAMS if not os.access(program, os.X_OK)]
