"""Pages built to hurt the reader, through the real binary on loopback: each
one completes or stops exactly as the program's rules say, within a bounded
time and memory. Peak memory of each run is printed to standard error."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e

CONTEXT = b'<div class="css-1d60yla ehesakb4">'


def call_depth_message(limit):
    return (b"Error: call depth limit reached in a debug build (%d function calls). You can change "
            b"it with -DSCRAP_CALL_DEPTH_LIMIT=<int> but really try to avoid deep recursions "
            b"instead." % limit)


# Generous: a sanitizer build on a loaded two-core machine is many times slower
# than a plain one; a hang or quadratic work still exceeds these by far.
TIME_LIMIT = 90


# Runs the program as its own child and writes the child's peak resident
# memory (KiB) to the file named first. A child inherits its parent's peak at
# fork and keeps it across exec, so the parent must be small: this one, not
# the test process holding the large pages.
LAUNCHER = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as report:
    report.write(str(usage.ru_maxrss))
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.WEXITSTATUS(status))
"""


def run_measured(stdin):
    """Runs the binary like e2e.run_scrap, and also returns its peak resident
    memory in MiB and its running time in seconds."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "rss")
        started = time.monotonic()
        # Its own process group, so a timeout ends the launcher and the program.
        proc = subprocess.Popen([sys.executable, "-c", LAUNCHER, report, e2e.BINARY],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(stdin, timeout=TIME_LIMIT * 2)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        seconds = time.monotonic() - started
        with open(report) as f:
            rss = int(f.read()) / 1024
    return e2e.Run(out, err, proc.returncode), rss, seconds


class Malformed(unittest.TestCase):
    def fetch(self, name, page, rss_limit_mib):
        with e2e.PageServer(page) as server:
            run, rss, seconds = run_measured(server.url + b"\n")
        print(f"\n  {name}: {len(page)} bytes, {seconds:.1f} s, peak RSS {rss:.0f} MiB",
              file=sys.stderr)
        self.assertLess(seconds, TIME_LIMIT)
        self.assertLess(rss, rss_limit_mib)
        return run, server.url

    def assertHarvest(self, run, content):
        self.assertEqual(run.returncode, 0, run.stderr[-500:])
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.stdout.splitlines()[-1], e2e.DESCRIPTOR_LIST.rstrip(b"\n").replace(
            b"content: @[]", b"content: @[" + content + b"]"))

    def test_deep_nesting_stops_at_the_call_depth_limit(self):
        limit = e2e.CALL_DEPTH_LIMIT
        self.assertIsNotNone(limit, "run with --call-depth-limit")
        self.assertGreater(limit, 128, "the listing checked here has an omission line")
        # Each level of nesting takes at least one routine, so this is deep enough.
        run, url = self.fetch("nested elements", b"<a>" * (50 * limit), 256)
        self.assertEqual(run.returncode, 1)
        # The page is read before the descriptor list is printed.
        self.assertEqual(run.stdout, e2e.PROMPT + b"given url is: " + url + b"\n")
        lines = run.stderr.split(b"\n")
        self.assertEqual(lines[0], b"Traceback (most recent call last)")
        # The limit's frames and the entering one; 127 of them are listed.
        self.assertEqual(lines[32], b"(%d calls omitted) ..." % (limit + 1 - 127))
        self.assertEqual(lines[-2], call_depth_message(limit))
        self.assertEqual(len(lines), 1 + 31 + 1 + 96 + 1 + 1)

    def test_divs_nested_nearly_as_deep_as_the_reader_reads_are_all_searched(self):
        # The reader takes two frames a level, so this is near the deepest
        # page it reads; the context is the outermost div (not the page's
        # lone element, which stands for the page), and its search for the
        # link walks all the levels below.
        limit = e2e.CALL_DEPTH_LIMIT
        self.assertIsNotNone(limit, "run with --call-depth-limit")
        levels = limit // 2 - 20
        page = b"<p></p>" + CONTEXT + b'<div class="x">' * (levels - 1) + b'<a href="h"></a>'
        run, _ = self.fetch("nested divs", page, 256)
        self.assertHarvest(run, b'"h"')
        candidates = [line for line in run.stdout.splitlines() if line.startswith(b"c: ")]
        self.assertEqual(len(candidates), levels)

    def test_nesting_with_attributes_stops_in_the_frame_that_stores_them(self):
        # Storing an element's attributes is the frame past its own: where
        # that is the one at the limit, the report ends in it, whatever the
        # attributes, the elements between, or the limit's parity.
        limit = e2e.CALL_DEPTH_LIMIT
        self.assertIsNotNone(limit, "run with --call-depth-limit")
        pages = {
            "every element with attributes": b"<b x=1>" * (50 * limit),
            "one level off": b"<i>" + b'<b x="1" y>' * (50 * limit),
            "every other element": b"<b x=1><i>" * (25 * limit),
        }
        for name, page in pages.items():
            with self.subTest(name):
                run, _ = self.fetch(name, page, 256)
                self.assertEqual(run.returncode, 1)
                lines = run.stderr.split(b"\n")
                self.assertEqual(lines[-2], call_depth_message(limit))
                self.assertEqual([line.split()[-1] for line in lines[-5:-2]],
                                 [b"readNode", b"readAttributes", b"assign"])

    def test_sixteen_megabytes_of_less_than_signs(self):
        # Each sign is text of its own: none starts a tag. That is 16 million
        # nodes, about 1 GiB in either build.
        run, _ = self.fetch("16 MiB of '<'", b"<" * (16 << 20), 2048)
        self.assertHarvest(run, b"")
        self.assertIn(b"###########\n", run.stdout)

    def test_one_element_with_a_million_attributes(self):
        names = [b"a%d" % i for i in range(1000000)]
        page = b"<p></p>" + CONTEXT[:-1] + b" " + b" ".join(n + b"=1" for n in names) + b'><a href="h"></a></div>'
        run, _ = self.fetch("1,000,000 attributes", page, 512)
        self.assertHarvest(run, b'"h"')
        # The context's table is printed whole: every attribute kept.
        table = next(line for line in run.stdout.splitlines() if line.startswith(b"HAS-Context_KEY: "))
        self.assertEqual(table.count(b": 1"), 1000000)

    def test_unterminated_constructs_and_references(self):
        # Thousands of references without semicolons (and numbers too large
        # for any integer), then a construct that never ends and so takes the
        # rest of the page, a second match included.
        references = (b"&amp &lt &#65 &#x &# & &nosuch &AMP; &#x110000; &#xfffffffffffffffff1; "
                      b"&#99999999999999999999999; ") * 20000
        href = b"&amp;&lt&#x41;&#65;&zopf;&#;"
        first = CONTEXT + b'<a href="' + href + b'"></a></div>'
        second = CONTEXT + b'<a href="after"></a></div>'
        harvest = b'"&&ltAAzopf\\x00"'
        cases = [
            ("references only", b"", harvest + b', "after"'),
            ("a comment", b"<!-- <![CDATA[ &amp" * 20000, harvest),
            ("a CDATA section", b"<![CDATA[ <!-- ]]" * 20000, harvest),
            ("a declaration", b"<!x <y " * 20000, harvest),
            ("an instruction", b"<?pi ? > " * 20000, harvest),
        ]
        for name, tail, content in cases:
            with self.subTest(name):
                run, _ = self.fetch(name, first + references + tail + second, 256)
                self.assertHarvest(run, content)

    def test_invalid_utf8_and_nul_bytes(self):
        # Bytes pass through untouched; a NUL ends the page wherever it is.
        page = (b"<p></p>" + CONTEXT + b'<a href="\xff\xfe\xc3(\xed\xa0\x80"></a><a href="b\x00c"></a>'
                + b'<a href="after"></a></div>')
        run, _ = self.fetch("invalid UTF-8 and NUL", page, 256)
        self.assertHarvest(run, b'"\xff\xfe\xc3(\xed\xa0\x80", "b"')


if __name__ == "__main__":
    e2e.main()
