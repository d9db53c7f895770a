"""A build for another architecture, run through its emulator, against a native
build of the same source: each case runs both binaries against servers of its
own on loopback and wants the same standard output, standard error and exit
status, byte for byte, and the same request bytes at the server."""

import shlex
import shutil
import socket
import tempfile
import unittest

import e2e
import test_https
from scripted_server import ScriptedServer
from test_fetch import chunked_reply, length_reply

CONTEXT = b'<div class="css-1d60yla ehesakb4">'
# The README's example page.
EXAMPLE_PAGE = b'<div></div>' + CONTEXT + b'<a href="u">go</a></div>'


def varied_page():
    """About 200 KB that takes the tokenizer through its block scans from every
    offset: text runs and quoted values of every length, with and without the
    bytes that end a plain value (references, tabs, line ends, doubled and
    trailing blanks), bytes above 0x7F (a plain char is signed on x86-64 and
    unsigned on aarch64), comments, a script and a CDATA section."""
    values = [b"plain", b"two  blanks", b"tab\there", b"line\nend", b"trailing ", b"a&amp;b",
              b"&eacute;t&#233;", b"x" * 40, b"y " * 30, b"'single'", b"caf\xc3\xa9 \xff\x80"]
    parts = [b"<!DOCTYPE html><html><head><title>T &amp; t</title>"
             b"<script>if (a<b) go()</script><style>p{}</style></head><body>"]
    for i in range(2000):
        value = values[i % len(values)] + b"z" * (i % 37)
        text = b"w" * (i % 53) + b" &lt;&nbsp;&hellip;&madeup; \xe2\x80\x94\xfe " + b"v" * (i % 17)
        parts.append(b'<div class="c%d" title="%s" data-n=%d>%s<!-- note %d -->' %
                     (i % 7, value, i, text, i))
        if i % 9 == 0:
            parts.append(CONTEXT + b"<p>%s<a href='/item/%d?q=%s'>item</a></div>" %
                         (text, i, value.replace(b"'", b"")))
        if i % 50 == 0:
            parts.append(b"<![CDATA[ raw <b> %d ]]><br/><img src=x alt=\"a\">" % i)
        parts.append(b"</div>\n")
    return b"".join(parts) + b"</body></html>"


def refused_url():
    """A loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return b"http://127.0.0.1:%d/" % probe.getsockname()[1]


def why_not_runnable():
    if not e2e.EMULATOR or e2e.REFERENCE_BINARY is None:
        return "compares an emulated build with a native one (--emulator, --reference-binary)"
    return None


class BothBinaries:
    def run_both(self, stdin, argv_prefix=()):
        """Runs the reference and then this build on the same input, checks
        that they match, and returns the reference's run."""
        reference, emulated = (e2e.run_scrap(stdin, argv_prefix=argv_prefix, binary=binary)
                               for binary in (e2e.REFERENCE_BINARY, None))
        self.assertEqual(emulated.stdout, reference.stdout)
        self.assertEqual(emulated.stderr, reference.stderr)
        self.assertEqual(emulated.returncode, reference.returncode)
        return reference


class SameOutput(BothBinaries, unittest.TestCase):
    def setUp(self):
        reason = why_not_runnable()
        if reason:
            self.skipTest(reason)

    def test_pages(self):
        # (what, the server's replies on a run's one connection, the last line's harvest)
        page = varied_page()
        cases = [
            ("the example session", [length_reply(EXAMPLE_PAGE)], b'content: @["u"]'),
            ("a chunked page", [chunked_reply(page, piece=4093)], b'"/item/0?q=plain"'),
            ("a redirect on the same connection",
             [length_reply(b"moved", b"301 Moved Permanently", b"Location: /next?x=1\r\n"),
              length_reply(EXAMPLE_PAGE)], b'content: @["u"]'),
        ]
        for what, replies, harvest in cases:
            with self.subTest(what), ScriptedServer([replies, replies]) as server:
                run = self.run_both(server.url("/start").encode() + b"\n")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn(harvest, run.stdout.splitlines()[-1])
                self.assertEqual(len(server.requests), 2)
                self.assertEqual(server.requests[1], server.requests[0])

    def test_failure_reports(self):
        with self.subTest("a refused connection"):
            run = self.run_both(refused_url() + b"\n")
            self.assertEqual(run.returncode, 1)
            self.assertEqual(e2e.error_line(run),
                             b"Error: unhandled exception: Connection refused [OSError]")
        with self.subTest("a status that is no success"):
            reply = [length_reply(b"gone", b"404 Not Found")]
            with ScriptedServer([reply, reply]) as server:
                run = self.run_both(server.url("/").encode() + b"\n")
            self.assertEqual(run.returncode, 1)
            self.assertTrue(e2e.error_line(run).endswith(b"[HttpRequestError]"), run.stderr)
        with self.subTest("the call-depth report"):
            with e2e.PageServer(b"<div>" * 100000) as server:
                run = self.run_both(server.url + b"\n")
            self.assertEqual(run.returncode, 1)
            self.assertIn(b"Error: call depth limit reached", run.stderr)


class SameOutputOverTls(BothBinaries, unittest.TestCase):
    """An https page, verified against a test CA mounted over the system's CA
    bundle in a private mount namespace."""

    @classmethod
    def setUpClass(cls):
        reason = why_not_runnable() or test_https.why_not_runnable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.directory = tempfile.mkdtemp(prefix="scrap-same-tls-")
        cls.authority = test_https.Authority(cls.directory, "trusted")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_https_page_with_the_test_ca(self):
        server = test_https.HttpsServer(*self.authority.issue("localhost", "DNS:localhost"))
        self.addCleanup(server.close)
        url = b"https://localhost:%d/" % server.port
        mount = "mount --bind %s %s" % (shlex.quote(self.authority.certificate),
                                        shlex.quote(test_https.SYSTEM_BUNDLE))
        prefix = ("unshare", "-m", "sh", "-c", mount + ' && exec "$@"', "sh")
        run = self.run_both(url + b"\n", argv_prefix=prefix)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b'content: @["/found"]', run.stdout.splitlines()[-1])


if __name__ == "__main__":
    e2e.main()
