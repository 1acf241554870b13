"""The try-out: a put and a get of 64 MiB through a private loopback sshd."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from loopback_sshd import Server  # noqa: E402

SIZE_MIB = 64


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def kestrix(binary, server, action, local, remote):
    command = [binary, "-h:127.0.0.1", f"-port:{server.port}", f"-u:{server.user}",
               "-p:unused", f"-f:{local}", f"-r:{remote}", f"-a:{action}"]
    print("$ " + " ".join(command), flush=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(server.home)}
    status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode
    if status != 0:
        sys.exit(f"try: kestrix {action} ended with status {status}")


def main():
    binary = sys.argv[1]
    base = Path(tempfile.mkdtemp(prefix="kestrix-try-"))
    server = None
    try:
        server = Server(base)
        source = base / "sample.bin"
        with open(source, "wb") as out:
            for _ in range(SIZE_MIB):
                out.write(os.urandom(1 << 20))
        remote = base / "remote"
        remote.mkdir()
        copy = base / "copy.bin"
        kestrix(binary, server, "put", source, remote / "sample.bin")
        kestrix(binary, server, "get", copy, remote / "sample.bin")
        if sha256(source) != sha256(copy):
            sys.exit("try: the downloaded copy differs from the uploaded file")
        print(f"try: the {SIZE_MIB} MiB file went up and came back identical "
              f"(sha256 {sha256(copy)[:16]}…)")
    finally:
        if server:
            server.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
