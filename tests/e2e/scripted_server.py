"""A loopback HTTP server that plays scripted replies and records the exact
bytes of every request, one list per accepted connection."""

import socket
import threading


class ScriptedServer:
    """connections: one list of replies (bytes) per connection the client is
    expected to open, in order. Each reply is sent after one complete request
    head has arrived; after a connection's last reply the server closes it.
    A reply of None closes the connection without answering."""

    def __init__(self, connections):
        self._scripts = [list(replies) for replies in connections]
        self.requests = []  # per connection: the list of request heads received
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def url(self, target="/"):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self._listener.close()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            # A connection beyond the script is closed at once, so the client
            # fails instead of waiting.
            replies = self._scripts.pop(0) if self._scripts else [None]
            received = []
            self.requests.append(received)
            with conn:
                conn.settimeout(0.2)
                self._play(conn, replies, received)

    def _play(self, conn, replies, received):
        pending = b""
        for reply in replies:
            while b"\r\n\r\n" not in pending:
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    if self._stop.is_set():
                        return
                    continue
                if not data:
                    if pending:
                        received.append(pending)
                    return
                pending += data
            head, _, pending = pending.partition(b"\r\n\r\n")
            received.append(head + b"\r\n\r\n")
            if reply is None:
                return
            conn.sendall(reply)
