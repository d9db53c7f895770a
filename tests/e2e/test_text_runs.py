"""Pages with long runs of text and references, through the real binary: the
reader joins adjacent text into one node, and the trace and the harvest must
be the bytes that one node per piece gave."""

import unittest

import e2e
from scripted_server import ScriptedServer

CONTEXT = b'<div class="css-1d60yla ehesakb4">'
# The descriptor's own text form, as the matcher's first trace line shows it.
DESCRIPTOR = e2e.DESCRIPTOR_LIST[len(b"(desc: @["):-len(b"])\n")]
RESULT = e2e.DESCRIPTOR_LIST.replace(b"content: @[]", b'content: @["h1", "h2"]')


def trace_start(url):
    """What every run prints up to the matcher's first trace line."""
    return (e2e.PROMPT + b"given url is: " + url + b"\n" + e2e.DESCRIPTOR_LIST + b"###########\n"
            + b"descriptor 0 content: " + DESCRIPTOR + b"\n")


def fetched(page):
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(page) + page
    with ScriptedServer([[reply]]) as server:
        url = server.url().encode()
        return e2e.run_scrap(url + b"\n"), url


class TextRuns(unittest.TestCase):
    def test_trace_and_harvest_are_unchanged(self):
        page = (b"lead &amp;&amp; text\n" + CONTEXT + b"Tom &amp; Jerry &lt;3&#60;x&#62;&nbsp;"
                b'<a href="h1">a&amp;b&madeup;c &#x41;&#66;</a>\n  &amp;&amp;<!-- c -->&lt;'
                b'<b>x&gt;&quot;</b>&madeup;y<a href="h2">' + b"&amp;" * 3000 + b"</a>"
                + b"&lt;&gt;" * 500 + b"</div>tail&amp;")
        run, url = fetched(page)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(
            run.stdout,
            trace_start(url) + b"c: {class: css-1d60yla ehesakb4}i3: 0i: 0len tmpContext: 1\n"
            b"HAS-Context_KEY: {class: css-1d60yla ehesakb4}\n"
            b"key_MATCH\n"
            b"out of for loop\n"
            b'found key [href] in : <a href="h1">a&amp;bc AB</a>\n'
            b"value: h1\n"
            b'found key [href] in : <a href="h2">' + b"&amp;" * 3000 + b"</a>\n"
            b"value: h2\n" + RESULT)

    def test_a_page_of_text_alone_finds_nothing(self):
        run, url = fetched(b"a&amp;b&lt;c" * 1000)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(
            run.stdout,
            trace_start(url) + b"out of for loop\n" + e2e.DESCRIPTOR_LIST)


if __name__ == "__main__":
    e2e.main()
