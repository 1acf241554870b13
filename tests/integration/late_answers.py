"""Runs an SFTP server program with its answers held back: what it reads
passes at once, each piece it writes leaves DELAY seconds later, in order.
A link whose answers come late, whatever the machine's speed.

Usage: late_answers.py DELAY PROGRAM [ARGS...]"""

import os
import queue
import subprocess
import sys
import threading
import time


def main():
    delay = float(sys.argv[1])
    server = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE)
    pieces = queue.Queue()

    def read():
        while True:
            data = os.read(server.stdout.fileno(), 65536)
            pieces.put((time.monotonic() + delay, data))
            if not data:
                return

    threading.Thread(target=read, daemon=True).start()
    while True:
        due, data = pieces.get()
        time.sleep(max(0.0, due - time.monotonic()))
        if not data:
            break
        os.write(1, data)
    sys.exit(server.wait())


if __name__ == "__main__":
    main()
