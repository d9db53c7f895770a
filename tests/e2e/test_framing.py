"""Replies whose framing another reader would end elsewhere, through the real
binary against a scripted loopback server. When such a reply hides a second
one for the redirect it asks for, the hidden reply must never answer: the
next request goes out on a new connection, or the run fails before it."""

import unittest

import e2e
from scripted_server import ScriptedServer
from test_fetch import PAGE, failed_output, full_output, length_reply, request

EVIL = length_reply(b"EVIL")


def redirect(framing, body):
    return b"HTTP/1.1 302 Found\r\nLocation: /next\r\n" + framing + b"\r\n" + body


class Splices(unittest.TestCase):
    def fetch(self, script):
        with ScriptedServer(script) as server:
            url = server.url("/")
            run = e2e.run_scrap(url.encode() + b"\n")
        host = "127.0.0.1:%d" % server.port
        return url, run, server.requests, host

    def test_hidden_replies_fail_before_the_next_request(self):
        chunked = b"Transfer-Encoding: chunked\r\n"
        cases = [
            # The 42 bytes of the negative length are a whole reply.
            (redirect(b"Content-Length: -%d\r\n" % len(EVIL), EVIL),
             b"invalid headers [ProtocolError]"),
            (redirect(b"Content-Length: 1_0\r\n", b"helloworld"),
             b"invalid headers [ProtocolError]"),
            (redirect(chunked, b"5\r\nhello\r\n;\r\n\r\n" + EVIL),
             b"Invalid chunk size: ; [ProtocolError]"),
            # Without its final empty line, the trailers run into the next head.
            (redirect(chunked, b"0\r\n" + EVIL), b"invalid headers [ProtocolError]"),
            (b"HTTP/1.1 1000 X\r\n\r\n" + EVIL, b"invalid status code [ProtocolError]"),
            (b"HTTP/1.1 2040 OK\r\nContent-Length: %d\r\n\r\n" % len(EVIL) + EVIL,
             b"invalid status code [ProtocolError]"),
            (b"HTTP/1.1 4_10 Gone\r\nContent-Length: 0\r\n\r\n",
             b"invalid status code [ProtocolError]"),
        ]
        for first, error in cases:
            with self.subTest(first=first):
                url, run, requests, host = self.fetch([[first, PAGE], [PAGE]])
                self.assertEqual(run.stdout, failed_output(url))
                self.assertEqual(e2e.error_line(run), b"Error: unhandled exception: " + error)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(requests, [[request(b"/", host)]])

    def test_http10_codings_send_the_next_request_on_a_new_connection(self):
        first = (b"HTTP/1.0 302 Found\r\nLocation: /next\r\nConnection: keep-alive\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + EVIL)
        url, run, requests, host = self.fetch([[first, EVIL], [length_reply(PAGE)]])
        self.assertEqual(run.stdout, full_output(url))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(requests, [[request(b"/", host)], [request(b"/next", host)]])

    def test_empty_coding_items_keep_chunked_last(self):
        page = b"%x\r\n" % len(PAGE) + PAGE + b"\r\n0\r\n\r\n"
        for codings in [b"Transfer-Encoding: chunked\r\nTransfer-Encoding: \r\n",
                        b"Transfer-Encoding: chunked,,\r\n"]:
            with self.subTest(codings=codings):
                first = redirect(codings, b"0\r\n\r\n")
                url, run, requests, host = self.fetch(
                    [[first, b"HTTP/1.1 200 OK\r\n" + codings + b"\r\n" + page]])
                self.assertEqual(run.stdout, full_output(url))
                self.assertEqual(run.returncode, 0, run.stderr)
                # Chunked framing is sound, so the connection carries /next.
                self.assertEqual(requests, [[request(b"/", host), request(b"/next", host)]])


if __name__ == "__main__":
    e2e.main()
