"""Page fetches through the real binary: exact request bytes and protocol
cases against a scripted loopback server, and real pages from nginx."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import e2e
from nginx_fixture import NginxServer
from scripted_server import ScriptedServer

AGENT = b"user-agent: Scrap scrapfetch/1.0\r\n"
PAGE = (b"<html><body><div></div>"
        b'<div class="css-1d60yla ehesakb4"><a href="u">go</a></div>'
        b"</body></html>")
# Everything the matcher prints for PAGE, and the harvested list.
TRACE = (
    b'descriptor 0 content: (name: "", html_tag: "a", html_context_tag: "div", '
    b'html_context_attrs: "class", html_context_key: "css-1d60yla ehesakb4", '
    b'contains_string: "", attrs: "href", content: @[])\n'
    b"c: {:}i3: 0i: 0len tmpContext: 2\n"
    b"c: {class: css-1d60yla ehesakb4}i3: 1i: 0len tmpContext: 2\n"
    b"HAS-Context_KEY: {class: css-1d60yla ehesakb4}\n"
    b"key_MATCH\n"
    b"out of for loop\n"
    b'found key [href] in : <a href="u">go</a>\n'
    b"value: u\n"
)
HARVESTED = e2e.DESCRIPTOR_LIST.replace(b"content: @[]", b'content: @["u"]')


def full_output(url):
    return (e2e.PROMPT + b"given url is: " + url.encode() + b"\n" + e2e.DESCRIPTOR_LIST +
            b"###########\n" + TRACE + HARVESTED)


def failed_output(url):
    return e2e.PROMPT + b"given url is: " + url.encode() + b"\n"


def request(target, host):
    return (b"GET " + target + b" HTTP/1.1\r\nHost: " + host.encode() +
            b"\r\nConnection: Keep-Alive\r\n" + AGENT + b"\r\n")


def length_reply(body, status=b"200 OK", extra=b""):
    return (b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n" + extra + b"\r\n" + body)


def chunked_reply(body, piece=17):
    chunks = b"".join(b"%x;n=1\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                      for i in range(0, len(body), piece))
    return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
            b"0\r\nX-Trailer: t\r\n\r\n")


class ScriptedFetch(unittest.TestCase):
    def fetch(self, server, target):
        url = server.url(target)
        run = e2e.run_scrap(url.encode() + b"\n")
        return url, run

    def test_request_bytes_and_chunked_page(self):
        with ScriptedServer([[chunked_reply(PAGE)]]) as server:
            url, run = self.fetch(server, "/p?q=1#frag")
        host = "127.0.0.1:%d" % server.port
        self.assertEqual(server.requests, [[request(b"/p?q=1", host)]])
        self.assertEqual(run.stdout, full_output(url))
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_relative_redirects_reuse_the_connection(self):
        replies = [length_reply(b"moved", b"302 Found", b"Location: next\r\n"),
                   length_reply(b"", b"301 Moved", b"Location: /last?x\r\n"),
                   length_reply(PAGE)]
        with ScriptedServer([replies]) as server:
            url, run = self.fetch(server, "/first")
        host = "127.0.0.1:%d" % server.port
        self.assertEqual(server.requests, [[request(b"/first", host), request(b"/next", host),
                                            request(b"/last?x", host)]])
        self.assertEqual(run.stdout, full_output(url))

    def test_the_next_request_goes_on_a_new_connection(self):
        for first in [
                length_reply(b"", b"302 Found", b"Location: /b\r\nConnection: close\r\n"),
                # Unframed on a kept connection, its body runs to the close:
                # the reply spliced into it is never taken for the answer to /b.
                b"HTTP/1.1 302 Found\r\nLocation: /b\r\nConnection: keep-alive\r\n\r\n" +
                length_reply(b"EVIL"),
                # The server ends the connection after a redirect that kept it
                # open: the request for /b gets no byte back and is sent once
                # more, on a new connection.
                length_reply(b"", b"302 Found", b"Location: /b\r\n"),
        ]:
            with self.subTest(first=first):
                with ScriptedServer([[first], [b"HTTP/1.0 200 OK\r\n\r\n" + PAGE]]) as server:
                    url, run = self.fetch(server, "/a")
                host = "127.0.0.1:%d" % server.port
                self.assertEqual(server.requests, [[request(b"/a", host)], [request(b"/b", host)]])
                self.assertEqual(run.stdout, full_output(url))
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_failures_leave_only_the_dialogue_on_stdout(self):
        cases = [
            ([[length_reply(b"boom", b"500 Internal Server Error")]],
             b"500 Internal Server Error [HttpRequestError]"),
            ([[None]],
             b"Connection was closed before full request has been made [ProtocolError]"),
            ([[b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"]],
             b"Received length doesn't match expected length. Wanted 10 got: 5 [ProtocolError]"),
            ([[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"]],
             b"Invalid chunk size: zz [ProtocolError]"),
            ([[length_reply(b"", b"302 Found", b"Location: //elsewhere/\r\n")]],
             b"No uri scheme supplied. [ValueError]"),
            ([[length_reply(b"", b"302 Found", b"Location: ftp://elsewhere/\r\n")]],
             b"unsupported uri scheme: ftp [ValueError]"),
            # A chunk size two short of its data.
            ([[b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"]],
             b"invalid chunk ending [ProtocolError]"),
            # A CR reflected into a header value would add a header, or end
            # the head and make the rest of it the page.
            ([[b"HTTP/1.1 200 OK\r\nX-Echo: a\rContent-Length: 0\r\n\r\n<p>page</p>"]],
             b"invalid headers [ProtocolError]"),
            ([[b"HTTP/1.1 200 OK\r\nX-Echo: a\r\rEVIL\r\nContent-Length: 4\r\n\r\npage"]],
             b"invalid headers [ProtocolError]"),
            ([[b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n" + PAGE]],
             b"unexpected 101 Switching Protocols [ProtocolError]"),
        ]
        for script, error in cases:
            with self.subTest(error=error):
                with ScriptedServer(script) as server:
                    url, run = self.fetch(server, "/")
                self.assertEqual(run.stdout, failed_output(url))
                self.assertEqual(e2e.error_line(run), b"Error: unhandled exception: " + error)
                self.assertEqual(run.returncode, 1)

    def test_unframed_keep_alive_page_runs_to_the_close(self):
        with ScriptedServer([[b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n" + PAGE]]) as server:
            url, run = self.fetch(server, "/")
        self.assertEqual(run.stdout, full_output(url))
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_not_modified_has_no_body_whatever_its_length(self):
        reply = b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"
        with ScriptedServer([[reply]]) as server:
            url, run = self.fetch(server, "/")
        self.assertEqual(run.stdout, failed_output(url) + e2e.DESCRIPTOR_LIST + b"###########\n" +
                         TRACE[:TRACE.index(b"\n") + 1] + b"out of for loop\n" +
                         e2e.DESCRIPTOR_LIST)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_five_redirects_are_followed_and_a_sixth_fails(self):
        redirects = [length_reply(b"r%d" % i, b"302 Found", b"Location: /r%d\r\n" % i)
                     for i in range(1, 6)]
        for sixth, stdout, error in [
                (length_reply(PAGE), full_output, None),
                (length_reply(PAGE, b"307 Temporary Redirect", b"Location: /never\r\n"),
                 failed_output,
                 b"Error: unhandled exception: too many redirects: 307 Temporary Redirect "
                 b"[HttpRequestError]"),
        ]:
            with self.subTest(sixth=sixth[:40]):
                with ScriptedServer([redirects + [sixth]]) as server:
                    url, run = self.fetch(server, "/r0")
                self.assertEqual(len(server.requests[0]), 6)
                self.assertEqual(run.stdout, stdout(url))
                if error is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    self.assertEqual(e2e.error_line(run), error)
                    self.assertEqual(run.returncode, 1)

    def test_only_http_and_https_urls_with_a_host_are_fetched(self):
        with ScriptedServer([[length_reply(PAGE)]]) as server:
            for url, error in [
                    ("ftp://127.0.0.1:%d/" % server.port, b"unsupported uri scheme: ftp"),
                    # The scheme left out: the host reads as the scheme.
                    ("localhost:%d/x" % server.port, b"unsupported uri scheme: localhost"),
                    ("http:///x", b"No uri host supplied."),
            ]:
                with self.subTest(url=url):
                    run = e2e.run_scrap(url.encode() + b"\n")
                    self.assertEqual(run.stdout, failed_output(url))
                    self.assertEqual(e2e.error_line(run),
                                     b"Error: unhandled exception: " + error + b" [ValueError]")
                    self.assertEqual(run.returncode, 1)
            time.sleep(0.3)  # a connection would have been accepted by now
            self.assertEqual(server.requests, [])


class RealServerFetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pages = {"page.html": PAGE, "filtered/page.html": PAGE.replace(b">go<", b">GO<")}
        cls.nginx = NginxServer(pages)
        cls.nginx.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.__exit__(None, None, None)

    def test_pages_and_redirects(self):
        # /older redirects to /old, which redirects to /page.html; /filtered/
        # pages come back chunked because the filter drops the length.
        for target in ["/page.html", "/old", "/older", "/absolute", "/filtered/page.html"]:
            with self.subTest(target=target):
                url = self.nginx.url(target)
                run = e2e.run_scrap(url.encode() + b"\n")
                self.assertEqual(run.stdout, full_output(url))
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_missing_page_fails(self):
        url = self.nginx.url("/missing.html")
        run = e2e.run_scrap(url.encode() + b"\n")
        self.assertEqual(run.stdout, failed_output(url))
        self.assertEqual(e2e.error_line(run),
                         b"Error: unhandled exception: 404 Not Found [HttpRequestError]")
        self.assertEqual(run.returncode, 1)


class PythonServerFetch(unittest.TestCase):
    """Python's own http.server: HTTP/1.0 replies that close after each one."""

    def test_directory_redirect_completes(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "dir"))
            with open(os.path.join(root, "dir", "index.html"), "wb") as page:
                page.write(PAGE)
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            server = subprocess.Popen(
                [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                 "--directory", root],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_port(port)
                # /dir answers 301 to /dir/ with a length of 0, then closes.
                url = "http://127.0.0.1:%d/dir" % port
                run = e2e.run_scrap(url.encode() + b"\n")
                self.assertEqual(run.stdout, full_output(url))
                self.assertEqual(run.returncode, 0, run.stderr)
            finally:
                server.kill()
                server.wait()


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


if __name__ == "__main__":
    e2e.main()
