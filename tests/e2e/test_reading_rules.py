"""The README's examples of how pages are read, through the real binary: each
page the README shows, served whole, must give the trace lines the README
prints under it and harvest what it says. The README's way of checking a
saved page must run as shown."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import e2e
import test_many_pages as many
from nginx_fixture import free_port
from scripted_server import ScriptedServer

DESCRIPTOR = e2e.DESCRIPTOR_LIST[len(b"(desc: @["):-len(b"])\n")]
MATCHED = [b"c: {class: css-1d60yla ehesakb4}i3: 0i: 0len tmpContext: 1",
           b"HAS-Context_KEY: {class: css-1d60yla ehesakb4}",
           b"key_MATCH",
           b"out of for loop"]

# Page, the trace between the descriptor line and the result, the harvest.
# shown: whether the README prints the page with that trace.
CASES = [
    (b'<ul><li>a<li>b</ul><div class="css-1d60yla ehesakb4"><a href="u">go</a></div>',
     [b"out of for loop"], [], True),
    (b'<div class="css-1d60yla ehesakb4"><a href="u">go</a></div>',
     [b"out of for loop"], [], True),
    (b'<div class="css-1d60yla ehesakb4"><a href="u">go</a></div>\n',
     MATCHED + [b'found key [href] in : <a href="u">go</a>', b"value: u"], [b"u"], False),
    (b'<p>x</p><div class="css-1d60yla ehesakb4"><a href="a&eacute;b">go</a></div>',
     MATCHED + [b'found key [href] in : <a href="aeacuteb">go</a>', b"value: aeacuteb"],
     [b"aeacuteb"], True),
    (b'<h1>Links</h1><div class="css-1d60yla ehesakb4"><b>go</div></b><a href="v">x</a>',
     MATCHED + [b'found key [href] in : <a href="v">x</a>', b"value: v"], [b"v"], True),
    (b'<h1>Links</h1><div class="css-1d60yla ehesakb4"><script>if (a<b) go()</script>'
     b'<a href="u">go</a></div>', MATCHED, [], True),
    (b'<h1>Links</h1><div class="css-1d60yla ehesakb4"><a title="Tom & Jerry" href="u">go</a>'
     b"</div>", MATCHED, [], True),
]

CHECK_PAGE = r"""python3 -m http.server -b 127.0.0.1 8000 >/dev/null 2>&1 &
sleep 1; printf '%s\n' http://127.0.0.1:8000/page.html | scrap; kill $!"""


def readme():
    with open(many.README, "rb") as f:
        return f.read()


def shown_after(text, block):
    """The lines of the indented block that follows the given one."""
    start = text.index(b"\n\n" + block + b"\n\n") + len(block) + 4
    lines = []
    for line in text[start:].split(b"\n"):
        if not line.startswith(b"    "):
            break
        lines.append(line[4:])
    return lines


def expected_output(url, trace, harvest):
    content = b", ".join(b'"' + s + b'"' for s in harvest)
    return (e2e.PROMPT + b"given url is: " + url + b"\n" + e2e.DESCRIPTOR_LIST
            + b"###########\ndescriptor 0 content: " + DESCRIPTOR + b"\n"
            + b"".join(line + b"\n" for line in trace)
            + e2e.DESCRIPTOR_LIST.replace(b"content: @[]", b"content: @[" + content + b"]"))


class ReadingRules(unittest.TestCase):
    def test_each_example_gives_its_trace(self):
        for page, trace, harvest, shown in CASES:
            with self.subTest(page=page):
                reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page
                with ScriptedServer([[reply]]) as server:
                    url = server.url().encode()
                    run = e2e.run_scrap(url + b"\n")
                self.assertEqual(run, e2e.Run(expected_output(url, trace, harvest), b"", 0))
                if shown:
                    self.assertEqual(shown_after(readme(), b"    " + page), trace)

    def test_checking_a_saved_page_runs_as_shown(self):
        self.assertIn(b"".join(b"    " + line + b"\n" for line in CHECK_PAGE.encode().split(b"\n")),
                      readme())
        page, trace, harvest, _ = CASES[3]
        work = tempfile.mkdtemp(prefix="scrap-check-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        with open(os.path.join(work, "page.html"), "wb") as f:
            f.write(page)
        # A free port in place of the README's 8000, which may be taken here.
        port = str(free_port())
        env = dict(os.environ, PATH=os.path.dirname(e2e.BINARY) + os.pathsep + os.environ["PATH"])
        proc = subprocess.Popen(["bash", "-c", CHECK_PAGE.replace("8000", port)], cwd=work,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=many.BOUND_SECONDS)
        finally:
            # The server started in the background goes with its group.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            proc.wait()
        url = b"http://127.0.0.1:%s/page.html" % port.encode()
        self.assertEqual(e2e.Run(out, err, proc.returncode),
                         e2e.Run(expected_output(url, trace, harvest), b"", 0))


if __name__ == "__main__":
    e2e.main()
