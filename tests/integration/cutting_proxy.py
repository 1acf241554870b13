"""A proxy that cuts a connection at a chosen byte, for tests of lost connections."""

import socket
import threading


class CuttingProxy:
    """Forwards one connection to the server and cuts it once `at` bytes
    have gone in one direction ("up": client to server, "down": back):
    "fin" closes both sides, "rst" resets the client's."""

    def __init__(self, server_port, direction, at, how):
        self.server_port, self.direction, self.at, self.how = server_port, direction, at, how
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.cut = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        client, _ = self.listener.accept()
        self.listener.close()
        upstream = socket.create_connection(("127.0.0.1", self.server_port))
        self.client, self.upstream = client, upstream
        threading.Thread(target=self._pump, args=(client, upstream, "up"), daemon=True).start()
        self._pump(upstream, client, "down")

    def _pump(self, source, sink, direction):
        sent = 0
        limit = self.at if direction == self.direction else None
        try:
            while not self.cut.is_set():
                data = source.recv(65536)
                if not data:
                    break
                if limit is not None and sent + len(data) >= limit:
                    sink.sendall(data[:limit - sent])
                    self._cut()
                    return
                sink.sendall(data)
                sent += len(data)
        except OSError:
            pass
        self._cut()

    def _cut(self):
        if self.cut.is_set():
            return
        self.cut.set()
        # A close alone would wait for the other thread's receive to end.
        self.upstream.shutdown(socket.SHUT_RDWR)
        self.upstream.close()
        if self.how == "rst":
            self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.client.shutdown(socket.SHUT_RD)  # sends nothing, wakes the receive
            self.client.close()
            return
        # Closing with unread bytes would reset the connection: the client's
        # further bytes are read and dropped until it closes its side.
        self.client.shutdown(socket.SHUT_WR)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while self.client.recv(65536):
                pass
        except OSError:
            pass
        self.client.close()
