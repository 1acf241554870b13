"""An SSH server on asyncssh whose behaviour each test scripts.

It runs its own event loop in a background thread, listens on 127.0.0.1 at a
free port, serves SFTP over a temporary folder, and records what the client
did (authentication attempts, negotiated compression) for the test to check.
"""

import asyncio
import collections
import hashlib
import socket
import struct
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import asyncssh
    from asyncssh.constants import MSG_USERAUTH_FAILURE
    from asyncssh.packet import Boolean, String

# A keyboard-interactive round: (name, instruction, [(prompt, echo), ...]).
KbdintRound = Tuple[str, str, List[Tuple[str, bool]]]


@dataclass
class Script:
    """What the server offers and how it answers; change fields per test."""
    password: Optional[str] = None              # offer "password", accept this one
    kbdint_rounds: List[KbdintRound] = field(default_factory=list)
    kbdint_answers: Optional[List[List[str]]] = None  # expected responses per round
    client_keys: List[asyncssh.SSHKey] = field(default_factory=list)  # offer "publickey"
    hostbased: bool = False
    no_auth: bool = False                       # accept the user without authentication
    compression_algs: List[str] = field(default_factory=lambda: ["none"])
    host_key_alg: str = "ssh-ed25519"
    # Further algorithm limits for asyncssh, such as {"encryption_algs": ["arcfour"]}.
    algorithms: dict = field(default_factory=dict)
    fail_write_after: Optional[int] = None      # SFTP write at or past this offset fails
    fail_read_after: Optional[int] = None       # SFTP read at or past this offset fails
    drop_after: Optional[int] = None            # connection dropped at this file offset
    # The SFTP channel that gets a READ or WRITE holding this offset closes
    # (once); the connection and its other channels go on.
    close_channel_at: Optional[int] = None
    fail_close: bool = False                    # SFTP CLOSE closes, then answers FAILURE
    # Only the CLOSE of the n-th handle opened for writing (from 1, over every
    # channel; records of the source and owner probes not counted) closes,
    # then answers FAILURE.
    fail_close_of_handle: Optional[int] = None
    fail_write_at: Optional[int] = None         # only the SFTP write holding this offset fails
    # Answers to SFTP writes are held and sent in reverse order, this many at
    # a time; the rest go out before the next other answer.
    write_answers_reversed: Optional[int] = None
    # Answers to SFTP reads are held this many seconds from the first of a
    # batch, then the batch goes out last first.
    read_answers_held: Optional[float] = None
    fstat_without_permissions: bool = False     # FSTAT answers with the size alone
    fstat_size: Optional[int] = None            # FSTAT reports this size, whatever the file's
    fstat_refusal: Optional[type] = None        # FSTAT raises this asyncssh.SFTPError
    no_owners: bool = False                     # STAT, LSTAT and FSTAT report no owner
    posix_rename: bool = True                   # list posix-rename@openssh.com
    refuse_rename: bool = False                 # both renames answer PERMISSION_DENIED
    refuse_setstat: bool = False                # SETSTAT answers PERMISSION_DENIED
    silent_after_reads: Optional[int] = None    # after this many SFTP reads, nothing is answered
    silent_after_writes: Optional[int] = None   # the same after this many SFTP writes
    # A READ or WRITE at an offset in one of these [start, end) ranges is
    # neither carried out nor answered: its channel waits for ever, the
    # other channels go on.
    unanswered_at: List[Tuple[int, int]] = field(default_factory=list)
    silent_login: bool = False                  # a password gets no answer
    on_sftp_open: Optional[Callable] = None     # hook: (server, path, pflags, attrs)
    close_after_auth: bool = False              # drop the connection once logged in
    # The connection is ended (DISCONNECT, then the socket closed) when the
    # client asks for this many sessions in all, as ProFTPD does past its
    # channel limit.
    hang_up_at_channel: Optional[int] = None
    # The SFTP write holding this offset makes the server stop reading for a
    # second (the client's socket fills up mid-packet) and then end the
    # connection.
    hang_up_at_write: Optional[int] = None
    disconnect_after_auth: Optional[str] = None  # disconnect with this text once logged in
    auth_methods_sent: Optional[bytes] = None   # the method list of every USERAUTH_FAILURE
    # Serve SFTP raw: answer INIT properly and OPEN with exactly these bytes.
    sftp_open_reply: Optional[bytes] = None
    # Instead of SFTP: write these bytes on standard output and standard error
    # and end the channel with exit status 1, as a forced command may.
    sftp_start_text: Optional[Tuple[bytes, bytes]] = None
    window: Optional[int] = None                # channel window granted to the client
    # Every SFTP answer goes out this many seconds late, in order: a long link
    # with no bandwidth limit of its own.
    answer_delay: Optional[float] = None
    # The answers of each SFTP channel first pass a queue that lets out this
    # many bytes a second, as a link of that rate: a copy that lasts.
    answer_rate: Optional[float] = None
    # Nagle's algorithm left on, as OpenSSH's sshd has it until the login ends.
    nagle: bool = False
    # The identification's software name instead of asyncssh's ("mod_sftp").
    server_version: Optional[str] = None
    # An SFTP channel past this many on one connection closes the connection,
    # as ProFTPD's SFTPMaxChannels does.
    channels_then_close: Optional[int] = None


@dataclass
class Record:
    """What the client did, as seen by the server."""
    auth_requests: int = 0
    attempts: List[str] = field(default_factory=list)  # method names, in order
    kbdint_responses: List[List[str]] = field(default_factory=list)
    compression: Tuple[bytes, bytes] = (b"", b"")
    open_attrs: List[Tuple[bytes, int, Optional[int]]] = field(default_factory=list)
    read_lengths: List[int] = field(default_factory=list)  # of each SFTP READ request
    write_lengths: List[int] = field(default_factory=list)  # of each SFTP WRITE request
    most_bytes_delayed: int = 0                 # of answers on their way at once
    # When (time.monotonic()) a scripted silence began: the first request
    # left unanswered by silent_login, silent_after_reads, silent_after_writes
    # or an empty sftp_open_reply.
    silent_since: Optional[float] = None
    # File bytes read or written over each SSH connection, by connection.
    bytes_by_connection: Dict[int, int] = field(default_factory=dict)
    writable_opens: int = 0                     # handles opened for writing, as counted above
    handle_numbers: Dict[int, int] = field(default_factory=dict)  # id of the file -> its count
    # The connection's smoothed round trip in microseconds, as the server's
    # system measured it from the client's acknowledgements when the login
    # ended.
    login_round_trip_us: Optional[int] = None


def _never():
    """An answer that never comes, while the rest of the server goes on."""
    return asyncio.get_running_loop().create_future()


def _never_after(record):
    """The same, noting when the silence began."""
    if record.silent_since is None:
        record.silent_since = time.monotonic()
    return _never()


class _Server(asyncssh.SSHServer):
    def __init__(self, script: Script, record: Record):
        self._script = script
        self._record = record
        self._conn = None
        self._round = 0

    def connection_made(self, conn):
        self._conn = conn
        if self._script.nagle:
            conn.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
        if self._script.hang_up_at_channel is not None:
            self._hang_up_at_channel(conn)
        if self._script.auth_methods_sent is not None:
            methods = self._script.auth_methods_sent
            conn.send_userauth_failure = lambda partial: conn.send_packet(
                MSG_USERAUTH_FAILURE, String(methods), Boolean(partial))

    def _hang_up_at_channel(self, conn):
        opened = [0]
        original = conn._process_session_open

        def session_open(packet):
            opened[0] += 1
            if opened[0] == self._script.hang_up_at_channel:
                conn.disconnect(asyncssh.DISC_TOO_MANY_CONNECTIONS, "too many channels")
            return original(packet)

        conn._process_session_open = session_open

    def auth_completed(self):
        info = self._conn.get_extra_info("socket").getsockopt(socket.IPPROTO_TCP,
                                                              socket.TCP_INFO, 104)
        self._record.login_round_trip_us = struct.unpack_from("<I", info, 68)[0]  # tcpi_rtt
        if self._script.close_after_auth:
            self._conn.abort()
        if self._script.disconnect_after_auth is not None:
            self._conn.disconnect(asyncssh.DISC_BY_APPLICATION, self._script.disconnect_after_auth)

    def session_requested(self):
        # Asked only when no SFTP factory is set, that is in raw SFTP mode.
        if self._script.sftp_start_text is not None:
            return _TextInsteadOfSFTP(*self._script.sftp_start_text)
        return _RawSFTPSession(self._script.sftp_open_reply, self._record)

    def begin_auth(self, username):
        self._record.auth_requests += 1
        self._record.compression = (self._conn._cmp_alg_cs, self._conn._cmp_alg_sc)
        return not self._script.no_auth

    def password_auth_supported(self):
        return self._script.password is not None

    def validate_password(self, username, password):
        self._record.attempts.append("password")
        if self._script.silent_login:
            return _never_after(self._record)
        return password == self._script.password

    def kbdint_auth_supported(self):
        return bool(self._script.kbdint_rounds)

    def get_kbdint_challenge(self, username, lang, submethods):
        self._record.attempts.append("keyboard-interactive")
        self._round = 0
        return self._challenge(0)

    def validate_kbdint_response(self, username, responses):
        self._record.kbdint_responses.append(list(responses))
        expected = self._script.kbdint_answers
        if expected is not None and list(responses) != expected[self._round]:
            return False
        self._round += 1
        if self._round < len(self._script.kbdint_rounds):
            return self._challenge(self._round)
        return True

    def _challenge(self, index):
        name, instruction, prompts = self._script.kbdint_rounds[index]
        return name, instruction, "", prompts

    def public_key_auth_supported(self):
        return bool(self._script.client_keys)

    def validate_public_key(self, username, key):
        self._record.attempts.append("publickey")
        return any(key.public_data == k.public_data for k in self._script.client_keys)

    def host_based_auth_supported(self):
        return self._script.hostbased


class _SFTPServer(asyncssh.SFTPServer):
    def __init__(self, chan, root, script: Script, record: Record):
        super().__init__(chan, chroot=root)
        self._script = script
        self._record = record
        conn = chan.get_connection()
        conn.kestrix_sftp_channels = getattr(conn, "kestrix_sftp_channels", 0) + 1
        if (script.channels_then_close is not None
                and conn.kestrix_sftp_channels > script.channels_then_close):
            conn.disconnect(asyncssh.DISC_BY_APPLICATION, "too many channels")
        self._answers = (_ReversedWriteAnswers(chan, script.write_answers_reversed)
                         if script.write_answers_reversed else None)
        self._read_answers = (_HeldReadAnswers(chan, script.read_answers_held)
                              if script.read_answers_held else None)
        self._delayed = (_DelayedAnswers(chan, script.answer_delay or 0, record, script.answer_rate)
                         if script.answer_delay or script.answer_rate else None)
        self._connection = id(chan.get_connection())

    def open(self, path, pflags, attrs):
        self._record.open_attrs.append((path, pflags, attrs.permissions))
        if self._script.on_sftp_open:
            self._script.on_sftp_open(self, path, pflags, attrs)
        file_obj = super().open(path, pflags, attrs)
        if pflags & asyncssh.FXF_WRITE and not path.endswith(b".source") and b".probe-" not in path:
            self._record.writable_opens += 1
            self._record.handle_numbers[id(file_obj)] = self._record.writable_opens
        return file_obj

    def _unanswered(self, offset):
        return any(start <= offset < end for start, end in self._script.unanswered_at)

    def _count(self, size):
        counts = self._record.bytes_by_connection
        counts[self._connection] = counts.get(self._connection, 0) + size

    def _maybe_drop(self, end):
        drop = self._script.drop_after
        if drop is not None and end > drop:
            self.channel.get_connection().abort()
            raise asyncssh.SFTPConnectionLost("dropped by the test")

    def _maybe_close_channel(self, offset, size):
        at = self._script.close_channel_at
        if at is not None and offset <= at < offset + size:
            self._script.close_channel_at = None
            self.channel.close()
            raise asyncssh.SFTPConnectionLost("channel closed by the test")

    def read(self, file_obj, offset, size):
        self._record.read_lengths.append(size)
        silent = self._script.silent_after_reads
        if silent is not None and len(self._record.read_lengths) > silent:
            self.channel.get_connection()._transport.pause_reading()
            return _never_after(self._record)
        if self._unanswered(offset):
            return _never()
        self._maybe_drop(offset + size)
        self._maybe_close_channel(offset, size)
        if self._read_answers:
            self._read_answers.hold_next()
        limit = self._script.fail_read_after
        if limit is not None and offset + size > limit:
            raise asyncssh.SFTPFailure("read refused by the test")
        data = super().read(file_obj, offset, size)
        self._count(len(data))
        return data

    def write(self, file_obj, offset, data):
        self._record.write_lengths.append(len(data))
        if self._unanswered(offset):
            return _never()
        silent = self._script.silent_after_writes
        if silent is not None and len(self._record.write_lengths) > silent:
            self.channel.get_connection()._transport.pause_reading()
            return _never_after(self._record)
        self._maybe_drop(offset + len(data))
        self._maybe_close_channel(offset, len(data))
        if self._answers:
            self._answers.hold_next()
        if self._delayed:
            self._delayed.weigh_next(len(data))
        limit = self._script.fail_write_after
        if limit is not None and offset + len(data) > limit:
            raise asyncssh.SFTPFailure("write refused by the test")
        at = self._script.fail_write_at
        if at is not None and offset <= at < offset + len(data):
            raise asyncssh.SFTPFailure("write refused by the test")
        at = self._script.hang_up_at_write
        if at is not None and offset <= at < offset + len(data):
            return self._hang_up()
        self._count(len(data))
        return super().write(file_obj, offset, data)

    async def _hang_up(self):
        connection = self.channel.get_connection()
        connection._transport.pause_reading()
        await asyncio.sleep(1)
        connection.disconnect(asyncssh.DISC_BY_APPLICATION, "hung up by the test")
        return await _never()

    def _owners(self, result):
        if not self._script.no_owners:
            return result
        attrs = asyncssh.SFTPAttrs.from_local(result)
        attrs.uid = attrs.gid = attrs.owner = attrs.group = None
        return attrs

    def stat(self, path):
        return self._owners(super().stat(path))

    def lstat(self, path):
        return self._owners(super().lstat(path))

    def fstat(self, file_obj):
        if self._script.fstat_refusal:
            raise self._script.fstat_refusal("fstat refused by the test")
        result = self._owners(super().fstat(file_obj))
        if self._script.fstat_size is not None:
            result = asyncssh.SFTPAttrs.from_local(result)
            result.size = self._script.fstat_size
        if self._script.fstat_without_permissions:
            return asyncssh.SFTPAttrs(size=result.st_size)
        return result

    def rename(self, oldpath, newpath):
        if self._script.refuse_rename:
            raise asyncssh.SFTPPermissionDenied("rename refused by the test")
        return super().rename(oldpath, newpath)

    def posix_rename(self, oldpath, newpath):
        if self._script.refuse_rename:
            raise asyncssh.SFTPPermissionDenied("rename refused by the test")
        return super().posix_rename(oldpath, newpath)

    def setstat(self, path, attrs):
        if self._script.refuse_setstat:
            raise asyncssh.SFTPPermissionDenied("setstat refused by the test")
        return super().setstat(path, attrs)

    def close(self, file_obj):
        number = self._record.handle_numbers.pop(id(file_obj), None)
        super().close(file_obj)
        failing = self._script.fail_close_of_handle
        if self._script.fail_close or (failing is not None and number == failing):
            raise asyncssh.SFTPFailure("close refused by the test")


def _listing_extensions_as_scripted():
    """asyncssh lists the same SFTP extensions for every server; a script
    may leave posix-rename@openssh.com out of its server's list."""
    handler = asyncssh.sftp.SFTPServerHandler
    original = handler.__init__

    def init(self, server, *args, **kwargs):
        original(self, server, *args, **kwargs)
        script = getattr(server, "_script", None)
        if script is not None and not script.posix_rename:
            self._extensions = [e for e in self._extensions
                                if e[0] != b"posix-rename@openssh.com"]

    handler.__init__ = init


_listing_extensions_as_scripted()


class _ReversedWriteAnswers:
    """Sits on the SFTP channel's write: asyncssh answers each request right
    after its handler returns, one packet per write, so the packet after a
    write handler is that write's answer."""

    def __init__(self, chan, batch: int):
        self._send = chan.write
        self._batch = batch
        self._held = []
        self._hold = False
        chan.write = self._write

    def hold_next(self):
        self._hold = True

    def _write(self, data, datatype=None):
        answer, self._hold = self._hold, False
        if answer:
            self._held.append(data)
            if len(self._held) < self._batch:
                return
        for packet in reversed(self._held):
            self._send(packet, datatype)
        self._held = []
        if not answer:
            self._send(data, datatype)


class _HeldReadAnswers:
    """Sits on the SFTP channel's write as _ReversedWriteAnswers does: each
    read's answer is held, and `hold` seconds after the first of a batch the
    batch goes out last first; other answers go at once."""

    def __init__(self, chan, hold: float):
        self._send = chan.write
        self._hold_for = hold
        self._held = []
        self._hold = False
        chan.write = self._write

    def hold_next(self):
        self._hold = True

    def _write(self, data, datatype=None):
        answer, self._hold = self._hold, False
        if not answer:
            self._send(data, datatype)
            return
        if not self._held:
            asyncio.get_running_loop().call_later(self._hold_for, self._release, datatype)
        self._held.append(data)

    def _release(self, datatype):
        held, self._held = self._held, []
        try:
            for packet in reversed(held):
                self._send(packet, datatype)
        except BrokenPipeError:
            pass  # the client closed the channel meanwhile


class _DelayedAnswers:
    """Sits on the SFTP channel's write and sends each packet `delay`
    seconds after it was written, in order, recording the most bytes held.
    With a rate, a packet's delay starts only once the packets before it
    have left at that rate: a queue in front of a link. The answer to a
    write weighs as the bytes it confirms, so that uploads are paced too."""

    def __init__(self, chan, delay: float, record: Record, rate: Optional[float] = None):
        self._send = chan.write
        self._delay = delay
        self._rate = rate
        self._record = record
        self._held = collections.deque()
        self._bytes = 0
        self._queue_free_at = 0.0
        self._weight = None
        self._loop = asyncio.get_running_loop()
        chan.write = self._write

    def weigh_next(self, size: int):
        """The next packet (a write's answer, sent right after its handler
        returns) passes the rate as this many bytes."""
        self._weight = size

    def _write(self, data, datatype=None):
        leaves = self._loop.time()
        weight, self._weight = self._weight, None
        if self._rate:
            leaves = max(leaves, self._queue_free_at) + (weight or len(data)) / self._rate
            self._queue_free_at = leaves
        if not self._held:
            self._loop.call_at(leaves + self._delay, self._pump)
        self._held.append((leaves + self._delay, data, datatype))
        self._bytes += len(data)
        self._record.most_bytes_delayed = max(self._record.most_bytes_delayed, self._bytes)

    def _pump(self):
        while self._held and self._held[0][0] <= self._loop.time():
            _, data, datatype = self._held.popleft()
            self._bytes -= len(data)
            self._send(data, datatype)
        if self._held:
            self._loop.call_at(self._held[0][0], self._pump)


class _RawSFTPSession(asyncssh.SSHServerSession):
    """Speaks just enough SFTP to reach the open, then answers it as scripted:
    "{id}" in the reply stands for the open's request id, as 4 bytes."""

    def __init__(self, open_reply: bytes, record: Record):
        self._open_reply = open_reply
        self._record = record
        self._chan = None
        self._buffer = b""

    def connection_made(self, chan):
        self._chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == "sftp"

    def data_received(self, data, datatype):
        self._buffer += data
        while len(self._buffer) >= 5:
            length = struct.unpack(">I", self._buffer[:4])[0]
            if len(self._buffer) < 4 + length:
                return
            kind, request_id = self._buffer[4], self._buffer[5:9]
            self._buffer = self._buffer[4 + length:]
            if kind == 1:  # INIT: VERSION 3
                self._chan.write(struct.pack(">IBI", 5, 2, 3))
            elif kind == 3:  # OPEN
                if not self._open_reply and self._record.silent_since is None:
                    self._record.silent_since = time.monotonic()
                self._chan.write(self._open_reply.replace(b"{id}", request_id))
            else:  # anything else fails: STATUS FAILURE
                self._chan.write(struct.pack(">IB", 17, 101) + request_id +
                                 struct.pack(">III", 4, 0, 0))


class _TextInsteadOfSFTP(asyncssh.SSHServerSession):
    """Accepts the SFTP subsystem, prints text on both streams and exits."""

    def __init__(self, out: bytes, err: bytes):
        self._out, self._err = out, err

    def connection_made(self, chan):
        self._chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == "sftp"

    def session_started(self):
        if self._out:
            self._chan.write(self._out)
        if self._err:
            self._chan.write(self._err, asyncssh.EXTENDED_DATA_STDERR)
        self._chan.exit(1)


class ScriptedServer:
    """Start with start(), stop with stop(); `port`, `record`, `root` for tests."""

    def __init__(self, script: Script, root: str):
        self.script = script
        self.root = root
        self.record = Record()
        self.host_key = asyncssh.generate_private_key(script.host_key_alg)
        self.port = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._acceptor = None

    @property
    def host_key_sha1(self) -> bytes:
        return hashlib.sha1(self.host_key.public_data).digest()

    def start(self):
        self._thread.start()
        future = asyncio.run_coroutine_threadsafe(self._listen(), self._loop)
        self._acceptor = future.result(timeout=30)
        self.port = self._acceptor.sockets[0].getsockname()[1]
        return self

    async def _listen(self):
        raw = self.script.sftp_open_reply is not None or self.script.sftp_start_text is not None
        sftp = None if raw else (
            lambda chan: _SFTPServer(chan, self.root, self.script, self.record))
        return await asyncssh.create_server(
            lambda: _Server(self.script, self.record), "127.0.0.1", 0,
            server_host_keys=[self.host_key],
            compression_algs=self.script.compression_algs, **self.script.algorithms,
            **({"window": self.script.window} if self.script.window else {}),
            **({"server_version": self.script.server_version}
               if self.script.server_version else {}),
            sftp_factory=sftp, encoding=None, allow_scp=False)

    def stop(self):
        async def close():
            self._acceptor.close()
            await self._acceptor.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self._loop).result(timeout=30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)
