"""A raw SFTP version 3 server on standard input and output, for sshd to run
in place of its own (ForceCommand), that misbehaves as told:

    sftp_responder.py SIZE MODE [BYTES]

It serves one file of SIZE bytes of a fixed pattern for reading, takes any
writes, and:

    answers          answers every request as it should
    silent-writes    answers no write once BYTES were written (still reads)
    stops-reading    stops reading its input once BYTES were written
    exits            is killed at the first read or write past BYTES
    exits-at-open    is killed at the open
    doubled-reads    answers every read twice
    doubled-early    holds its answer to the first read back until it has
                     answered the second read twice
    stray-data       follows every read's answer with data for no request
    doubled-writes   answers every write twice
    slow-answers     answers every write and close a quarter second late
    silent-close     answers no close
    refuses-close    answers every close with a failure
    short-reads      answers every read with at most BYTES bytes
    states-limits    lists limits@openssh.com, answers as it should
    replaced         gives the file's time, another one from the second FSTAT on
    check-file       lists check-file (sha256, sha1, md5) and answers
                     check-file-handle with the file's SHA-256
    check-file-md5   the same with md5 alone
    check-file-lies  answers check-file-handle with the SHA-256 of other bytes
"""

import hashlib

import os
import select
import signal
import struct
import sys
import time

PATTERN = bytes(range(251)) * 140  # 35140 bytes: any read of up to 32768 fits

INIT, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, STAT, EXTENDED = 1, 3, 4, 5, 6, 7, 8, 17, 200
VERSION, STATUS, HANDLE, DATA, ATTRS, EXTENDED_REPLY = 2, 101, 102, 103, 105, 201
CHECK_FILE = {"check-file": b"sha256,sha1,md5", "check-file-md5": b"md5",
              "check-file-lies": b"sha256"}
OK, EOF, FAILURE, UNSUPPORTED = 0, 1, 4, 8


def read_exactly(count):
    data = b""
    while len(data) < count:
        chunk = os.read(0, count - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, body):
    packet = struct.pack(">IB", len(body) + 1, kind) + body
    while packet:
        packet = packet[os.write(1, packet):]


def status(request_id, code):
    send(STATUS, struct.pack(">III", request_id, code, 0) + struct.pack(">I", 0))


def string_at(body, at):
    length = struct.unpack_from(">I", body, at)[0]
    return body[at + 4:at + 4 + length], at + 4 + length


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def main():
    size, mode = int(sys.argv[1]), sys.argv[2]
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    written = 0
    stray_id = 0x7F000000
    held = None  # doubled-early: the first read's answer, not sent yet
    fstats = 0
    while True:
        length = struct.unpack(">I", read_exactly(4))[0]
        packet = read_exactly(length)
        kind, body = packet[0], packet[1:]
        if kind == INIT:
            extensions = b""
            if mode == "states-limits":
                extensions = b"".join(struct.pack(">I", len(text)) + text
                                      for text in (b"limits@openssh.com", b"1"))
            if mode in CHECK_FILE:
                extensions = b"".join(struct.pack(">I", len(text)) + text
                                      for text in (b"check-file", CHECK_FILE[mode]))
            send(VERSION, struct.pack(">I", 3) + extensions)
            continue
        request_id = struct.unpack_from(">I", body)[0]
        if kind == OPEN:
            if mode == "exits-at-open":
                die()
            send(HANDLE, struct.pack(">II", request_id, 1) + b"h")
        elif kind in (FSTAT, STAT, LSTAT) and mode == "replaced":
            fstats += kind == FSTAT
            mtime = 1700000000 if fstats <= 1 else 1700000060
            send(ATTRS, struct.pack(">IIQIII", request_id, 0x1 | 0x4 | 0x8, size, 0o100644,
                                    mtime, mtime))
        elif kind in (FSTAT, STAT, LSTAT):
            send(ATTRS, struct.pack(">IIQI", request_id, 0x1 | 0x4, size, 0o100644))
        elif kind == EXTENDED and mode in CHECK_FILE:
            name, at = string_at(body, 4)
            _, at = string_at(body, at)
            algorithms, _ = string_at(body, at)
            if name != b"check-file-handle":
                status(request_id, UNSUPPORTED)
                continue
            algorithm = algorithms.split(b",")[0]
            content = (PATTERN * (size // len(PATTERN) + 1))[:size]
            if mode == "check-file-lies":
                content += b"x"
            digest = hashlib.new(algorithm.decode(), content).digest()
            send(EXTENDED_REPLY, struct.pack(">II", request_id, len(algorithm)) + algorithm
                 + digest)
        elif kind == READ:
            _, at = string_at(body, 4)
            offset, count = struct.unpack_from(">QI", body, at)
            if mode == "exits" and offset + count > limit:
                die()
            if offset >= size:
                status(request_id, EOF)
                continue
            count = min(count, size - offset, 32768)
            if mode == "short-reads":
                count = min(count, limit)
            start = offset % 251
            answer = struct.pack(">II", request_id, count) + PATTERN[start:start + count]
            if mode == "doubled-early" and held is None:
                held, mode = answer, "holding"
                continue
            send(DATA, answer)
            if mode == "holding":
                send(DATA, answer)
                send(DATA, held)
                mode = "answers"
            elif mode == "doubled-reads":
                send(DATA, answer)
            elif mode == "stray-data":
                stray_id += 1
                send(DATA, struct.pack(">II", stray_id, count) + PATTERN[:count])
        elif kind == WRITE:
            _, at = string_at(body, 4)
            data, _ = string_at(body, at + 8)
            written += len(data)
            if mode == "exits" and written > limit:
                die()
            if mode == "stops-reading" and written > limit:
                # Until sshd lets go of the output, at the end of the connection.
                poller = select.poll()
                poller.register(1, 0)
                poller.poll(60000)
                sys.exit(0)
            if mode == "silent-writes" and written > limit:
                continue
            if mode == "slow-answers":
                time.sleep(0.25)
            status(request_id, OK)
            if mode == "doubled-writes":
                status(request_id, OK)
        elif kind == CLOSE:
            if mode == "silent-close":
                continue
            if mode == "refuses-close":
                status(request_id, FAILURE)
                continue
            if mode == "slow-answers":
                time.sleep(0.25)
            status(request_id, OK)
        else:
            status(request_id, UNSUPPORTED)


if __name__ == "__main__":
    main()
