"""Servers that misbehave on purpose, through the real binary on loopback: each
run must end with its error report or a complete run, never with a crash or a
hang once the peer has gone."""

import socket
import struct
import threading
import unittest

import e2e

# A page of one element would be its own root, which a search never includes.
MATCH_PAGE = b'<div></div><div class="css-1d60yla ehesakb4"><a href="u">go</a></div>'


class Server:
    """Accepts connections on 127.0.0.1 and runs handler(conn, server) for
    each on its own thread. close() stops accepting and joins every thread."""

    def __init__(self, handler):
        self.handler = handler
        self.requests = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept)
        self.acceptor.start()

    def url(self, scheme="http", path="/"):
        return f"{scheme}://127.0.0.1:{self.port}{path}".encode()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(30)
            thread = threading.Thread(target=self._serve, args=(conn,))
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn):
        try:
            self.handler(conn, self)
        except OSError:
            pass  # the client went away first, which some tests provoke
        finally:
            conn.close()

    def read_head(self, conn):
        """One request head, or None when the client closed."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        self.requests.append(data)
        return data

    def close(self):
        self.stopping = True
        self.acceptor.join()
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def replying(data, then=None):
    """A handler that reads the request, sends data and closes (then runs
    then(conn) before the close, if given)."""

    def handler(conn, server):
        if server.read_head(conn) is None:
            return
        conn.sendall(data)
        if then:
            then(conn)

    return handler


def fetch(server, scheme="http"):
    url = server.url(scheme)
    run = e2e.run_scrap(url + b"\n", timeout=120)
    return run, url


class Hostile(unittest.TestCase):
    def assertReport(self, run, url, message, kind):
        self.assertEqual(run.stdout, e2e.PROMPT + b"given url is: " + url + b"\n")
        self.assertEqual(e2e.error_line(run),
                         b"Error: unhandled exception: " + message + b" [" + kind + b"]")
        self.assertEqual(run.returncode, 1)

    def assertComplete(self, run, content):
        self.assertEqual(run.returncode, 0, run.stderr[-500:])
        self.assertEqual(run.stderr, b"")
        last = run.stdout.splitlines()[-1]
        self.assertTrue(last.endswith(b"content: @[" + content + b"])])"), last[-200:])

    def test_replies_that_end_in_an_error(self):
        ok = b"HTTP/1.1 200 OK\r\n"
        chunk_line = b"123456789abcdef0123456789ABCDEF0123456789"[:40]
        cases = [
            ("10,001 header names",
             ok + b"".join(b"h%d: v\r\n" % i for i in range(10001)) + b"\r\n",
             b"too many headers", b"ProtocolError"),
            # 16 digits already leave 64 bits; the size is refused, not wrapped.
            ("40-digit chunk size",
             ok + b"Transfer-Encoding: chunked\r\n\r\n" + chunk_line + b"\r\nx\r\n0\r\n\r\n",
             b"Invalid chunk size: " + chunk_line, b"ProtocolError"),
            ("content length of 2 to the 63rd",
             ok + b"Content-Length: 9223372036854775808\r\n\r\nx",
             b"Parsed integer outside of valid range", b"ValueError"),
        ]
        for name, reply, message, kind in cases:
            with self.subTest(name), Server(replying(reply)) as server:
                run, url = fetch(server)
                self.assertReport(run, url, message, kind)

    def test_head_line_at_the_limit_is_refused(self):
        # Cut at 1,000,001 bytes, the rest of this line would read as a
        # header of its own and switch the body to chunks.
        limit = 1000001
        long_value = b"X-A: " + b"a" * (limit - 5)
        page = b"%x\r\n" % len(MATCH_PAGE) + MATCH_PAGE + b"\r\n0\r\n\r\n"
        reply = (b"HTTP/1.1 200 OK\r\n" + long_value + b"Transfer-Encoding: chunked\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(page) + page)
        with Server(replying(reply)) as server:
            run, url = fetch(server)
        self.assertReport(run, url, b"invalid headers", b"ProtocolError")
        # One byte shorter, the line is an ordinary header.
        reply = (b"HTTP/1.1 200 OK\r\n" + long_value[:-1] + b"\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(MATCH_PAGE) + MATCH_PAGE)
        with Server(replying(reply)) as server:
            run, _ = fetch(server)
        self.assertComplete(run, b'"u"')

    def test_head_of_one_repeated_name_is_bounded(self):
        line = b"X-Same: " + b"v" * 1000 + b"\r\n"
        reply = b"HTTP/1.1 200 OK\r\n" + line * 17000 + b"\r\n"
        with Server(replying(reply)) as server:
            run, url = fetch(server)
        self.assertReport(run, url, b"too many headers", b"ProtocolError")

    def test_peer_closing_after_every_byte_of_a_reply(self):
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"
        reply = head + b"hello"
        # The client reads each answer before the next run connects.
        answers = []

        def handler(conn, server):
            if server.read_head(conn) is not None:
                conn.sendall(answers.pop(0))

        with Server(handler) as server:
            for cut in range(len(reply) + 1):
                answers.append(reply[:cut])
                run, url = fetch(server)
                with self.subTest(cut=cut):
                    if cut == len(reply):
                        self.assertComplete(run, b"")
                    elif cut > len(head):
                        self.assertReport(
                            run, url, b"Received length doesn't match expected length. "
                            b"Wanted 5 got: %d" % (cut - len(head)), b"ProtocolError")
                    elif cut == len(head):
                        # Without its LF, the last CR ends no line: the head is cut.
                        self.assertReport(run, url, b"Got disconnected while trying to read body.",
                                          b"ProtocolError")
                    else:
                        self.assertReport(
                            run, url, b"Connection was closed before full request has been made",
                            b"ProtocolError")

    def test_connection_reset_in_the_middle_of_the_body(self):
        def reset(conn):
            # Let the client take the first bytes, then abort: SO_LINGER 0
            # makes close send a reset instead of an orderly end.
            threading.Event().wait(0.3)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        # With a length, the reply's framing tells what is missing.
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 10
        with Server(replying(reply, then=reset)) as server:
            run, url = fetch(server)
        self.assertEqual(run.stdout, e2e.PROMPT + b"given url is: " + url + b"\n")
        self.assertIn(e2e.error_line(run), [
            b"Error: unhandled exception: Received length doesn't match expected length. "
            b"Wanted 100 got: 10 [ProtocolError]",
            b"Error: unhandled exception: Got disconnected while trying to read body. "
            b"[ProtocolError]",
        ])
        self.assertEqual(run.returncode, 1)
        # Without one, only an orderly end ends the page: a reset fails it.
        reply = b"HTTP/1.0 200 OK\r\n\r\n" + MATCH_PAGE
        with Server(replying(reply, then=reset)) as server:
            run, url = fetch(server)
        self.assertReport(run, url, b"Connection reset by peer", b"OSError")

    def test_tls_peer_dropping_the_handshake(self):
        def drop(conn, server):
            # Read the whole ClientHello record, so the close is orderly.
            header = b""
            while len(header) < 5:
                chunk = conn.recv(5 - len(header))
                if not chunk:
                    return
                header += chunk
            remaining = struct.unpack(">H", header[3:5])[0]
            while remaining > 0:
                chunk = conn.recv(remaining)
                if not chunk:
                    return
                remaining -= len(chunk)
            server.requests.append(header)

        with Server(drop) as server:
            run, url = fetch(server, "https")
            self.assertEqual(len(server.requests), 1)
        self.assertEqual(run.stdout, e2e.PROMPT + b"given url is: " + url + b"\n")
        self.assertRegex(e2e.error_line(run), rb"^Error: unhandled exception: .* \[(SslError|OSError)\]$")
        self.assertEqual(run.returncode, 1)

    def test_redirect_loop_fails_after_five(self):
        def handler(conn, server):
            while True:
                if server.read_head(conn) is None:
                    return
                n = len(server.requests)
                body = b'<p></p><div class="css-1d60yla ehesakb4"><a href="reply%d">x</a></div>' % n
                conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)

        with Server(handler) as server:
            run, url = fetch(server)
            requests = list(server.requests)
        self.assertReport(run, url, b"too many redirects: 302 Found", b"HttpRequestError")
        self.assertEqual([r.split(b"\r\n")[0] for r in requests],
                         [b"GET / HTTP/1.1"] + [b"GET /again HTTP/1.1"] * 5)


if __name__ == "__main__":
    e2e.main()
