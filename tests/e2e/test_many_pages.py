"""The README's recipe for many pages, end to end: a list of URLs run through
GNU parallel and through xargs -P against nginx on loopback, with the very
commands the README prints (the test fails when the README no longer shows
them). Every run must print and exit exactly as the same URL run alone, leave
no file behind but the ones the recipe asks for, and the whole list must end
within a stated time."""

import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import e2e
from nginx_fixture import NginxServer

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(TOP, "README.md")

# The README's commands, as a user pastes them into bash.
PARALLEL = r"""parallel -j 16 --joblog jobs.tsv --results 'out/{#}' "printf '%s\n' {} | scrap" :::: urls.txt"""
XARGS = r"""mkdir -p out && nl -ba -w1 -s' ' urls.txt | xargs -d '\n' -n 1 -P 16 sh -c \
  'n=${1%% *}; printf "%s\n" "${1#* }" | scrap >"out/$n" 2>"out/$n.err"; echo $? >"out/$n.status"' sh"""
HARVEST = r"""tail -n 1 out/1 | LC_ALL=C grep -oE '"([^"\\]|\\.)*"' | tail -n +8"""
HARVEST_ALL = r"""awk -F'\t' 'NR > 1 && $7 == 0 {print $1}' jobs.tsv | sort -n | while read -r n; do
  tail -n 1 "out/$n" | LC_ALL=C grep -oE '"([^"\\]|\\.)*"' | tail -n +8; done"""
FAILED_PARALLEL = r"""awk -F'\t' 'NR > 1 && $7 != 0' jobs.tsv"""
FAILED_XARGS = r"""grep -lvx 0 out/*.status"""

# On 2 cores this list takes about 5 s through parallel and 4 s through
# xargs. The bound leaves room for a machine busy with other tests; a run that
# waits on the network instead of ending (the program sets no time limit)
# overshoots it.
BOUND_SECONDS = 60
# After the bound, the runner is asked to stop its runs before it is killed.
STOP_GRACE_SECONDS = 10

CONTEXT = b'<div class="css-1d60yla ehesakb4">'
# Links whose text forms need the output's backslash escapes, with the lines
# the harvest command must print for them.
SPECIAL_LINKS = [
    (b"""<a href='say "hi", "x"'>q</a>""", b'"say \\"hi\\", \\"x\\""'),
    (b"""<a href="it's">a</a>""", b'"it\\\'s"'),
    (b'<a href="a\\b">b</a>', b'"a\\\\b"'),
    (b'<a href="caf\xc3\xa9)])">u</a>', b'"caf\xc3\xa9)])"'),
]


def page(body):
    return b"<html><body>" + body + b"</body></html>"


def ordinary_page(i):
    links = b"".join(b'<a href="/item/%d/%d">item %d</a>' % (i, k, k) for k in range(1 + i % 3))
    return page(b"<p>Page %d.</p>" % i + CONTEXT + links + b"</div><p>The end.</p>")


def many_page(i):
    divs = b"".join(CONTEXT + b'<a href="/many/%d/%d">%d</a></div><p>filler</p>' % (i, k, k)
                    for k in range(300))
    return page(divs)


def special_page():
    return page(CONTEXT + b"".join(link for link, _ in SPECIAL_LINKS) + b"</div>")


def run_shell(command, cwd, env):
    """Runs a command line in bash, as pasted; returns (Run, seconds). Past
    the bound its process group is stopped by its id and the test fails."""
    start = time.monotonic()
    proc = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        # GNU parallel passes the TERM on to the runs it started.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.communicate(timeout=STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        raise AssertionError("%r did not end within %d s" % (command, BOUND_SECONDS))
    return e2e.Run(out, err, proc.returncode), time.monotonic() - start


def files_under(directory):
    found = set()
    for root, _, names in os.walk(directory):
        for name in names:
            found.add(os.path.relpath(os.path.join(root, name), directory))
    return found


class RecipeChecks:
    """For test cases that run the README's commands in the folder self.work."""

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def assert_shown_in_readme(self, command):
        with open(README) as f:
            readme = f.read()
        shown = "".join("    " + line + "\n" for line in command.split("\n"))
        self.assertTrue(shown in readme, "the README no longer shows:\n" + shown)


class ManyPages(RecipeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pages = {"page.html": ordinary_page(0), "special.html": special_page()}
        pages.update({"p/%d.html" % i: ordinary_page(i) for i in range(150)})
        pages.update({"many/%d.html" % i: many_page(i) for i in range(20)})
        cls.server = NginxServer(pages).__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        # Bound and never listening: connections to it are refused, and no
        # other program can take the port while the test holds it.
        cls.closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.addClassCleanup(cls.closed.close)
        cls.closed.bind(("127.0.0.1", 0))
        closed_url = "http://127.0.0.1:%d/" % cls.closed.getsockname()[1]

        url = cls.server.url
        first_page = [b'"/item/0/0"']
        # Each line of the list, with the strings its run harvests (None for
        # a run that fails).
        lines = [(url("/p/%d.html" % i), [b'"/item/%d/%d"' % (i, k) for k in range(1 + i % 3)])
                 for i in range(150)]
        lines += [(url("/many/%d.html" % i), [b'"/many/%d/%d"' % (i, k) for k in range(300)])
                  for i in range(20)]
        lines += [(url("/missing/%d.html" % i), None) for i in range(15)]
        lines += [(url(target), first_page) for target in ("/old", "/older", "/absolute")] * 5
        lines += [(closed_url + "%d" % i, None) for i in range(15)]
        # Characters the shell must not see, a blank line and a bad scheme.
        lines += [(url("/page.html?a=1&b=2;c=$HOME`id`*"), first_page),
                  (url("/page.html?q='x'\"y\"\\n"), first_page), ("", None),
                  ("ftp://127.0.0.1/", None)]
        random.Random(19).shuffle(lines)
        lines.append((url("/special.html"), [quoted for _, quoted in SPECIAL_LINKS]))
        cls.urls = [u for u, _ in lines]
        cls.links = dict(lines)
        cls.alone = [e2e.run_scrap(u.encode() + b"\n") for u in cls.urls]
        for (u, links), alone in zip(lines, cls.alone):
            assert alone.returncode == (1 if links is None else 0), (u, alone.stderr)

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="scrap-many-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.work, self.home, self.tmp = (os.path.join(self.top, d)
                                          for d in ("work", "home", "tmp"))
        for d in (self.work, self.home, self.tmp):
            os.mkdir(d)
        with open(os.path.join(self.work, "urls.txt"), "w") as f:
            f.write("".join(u + "\n" for u in self.urls))
        # The user's own runner settings and caches stay out of it.
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp,
                        PATH=os.path.dirname(e2e.BINARY) + os.pathsep + os.environ["PATH"])
        self.env.pop("PARALLEL", None)

    def assert_like_alone(self, n, stdout, stderr, status):
        url, alone = self.urls[n - 1], self.alone[n - 1]
        self.assertEqual(stdout, alone.stdout, url)
        self.assertEqual(stderr, alone.stderr, url)
        self.assertEqual(status, alone.returncode, url)

    def assert_only_files(self, per_run):
        expected = {"urls.txt"} | {name % n for n in range(1, len(self.urls) + 1)
                                   for name in per_run}
        self.assertEqual(files_under(self.work) - {"jobs.tsv"}, expected)
        self.assertEqual(files_under(self.tmp), set())
        # GNU parallel keeps a cache of its own in the home directory.
        self.assertEqual({f for f in files_under(self.home) if not f.startswith(".parallel/")},
                         set())

    def run_listing(self, command):
        self.assert_shown_in_readme(command)
        return run_shell(command, self.work, self.env)[0]

    def run_recipe(self, command):
        self.assert_shown_in_readme(command)
        run, seconds = run_shell(command, self.work, self.env)
        print("\n%d URLs, 16 at a time: %.1f s (bound %d s)" % (len(self.urls), seconds,
                                                                 BOUND_SECONDS))
        return run

    def failed(self):
        return {n for n, alone in enumerate(self.alone, 1) if alone.returncode != 0}

    def test_parallel_runs_equal_runs_alone(self):
        if shutil.which("parallel") is None:
            self.skipTest("needs GNU parallel (tools/deps.sh installs it)")
        run = self.run_recipe(PARALLEL)
        # GNU parallel's status is the number of failed runs, up to 100.
        self.assertEqual(run.returncode, min(len(self.failed()), 101), run.stderr[-500:])
        self.assertEqual(run.stdout, b"")
        lines = self.read("jobs.tsv").decode().splitlines()
        self.assertEqual(lines[0].split("\t")[6:8], ["Exitval", "Signal"])
        statuses = {}
        for line in lines[1:]:
            fields = line.split("\t")
            self.assertEqual(fields[7], "0", line)
            statuses[int(fields[0])] = int(fields[6])
        self.assertEqual(sorted(statuses), list(range(1, len(self.urls) + 1)))
        for n, status in statuses.items():
            self.assert_like_alone(n, self.read("out/%d" % n), self.read("out/%d.err" % n), status)
        self.assert_only_files(("out/%d", "out/%d.err", "out/%d.seq"))

        listed = self.run_listing(FAILED_PARALLEL).stdout.decode().splitlines()
        self.assertEqual({int(line.split("\t")[0]) for line in listed}, self.failed())
        harvested = self.run_listing(HARVEST_ALL).stdout.splitlines()
        self.assertEqual(harvested, [s for u in self.urls for s in self.links[u] or []])

    def test_xargs_runs_equal_runs_alone(self):
        run = self.run_recipe(XARGS)
        self.assertEqual(run, e2e.Run(b"", b"", 0))
        for n in range(1, len(self.urls) + 1):
            status = int(self.read("out/%d.status" % n))
            self.assert_like_alone(n, self.read("out/%d" % n), self.read("out/%d.err" % n), status)
        self.assert_only_files(("out/%d", "out/%d.err", "out/%d.status"))

        listed = self.run_listing(FAILED_XARGS).stdout.decode().split()
        self.assertEqual(set(listed), {"out/%d.status" % n for n in self.failed()})

    def test_harvest_prints_each_string_of_the_last_line(self):
        os.mkdir(os.path.join(self.work, "out"))
        for target in ("/special.html", "/many/3.html", "/p/5.html", "/old", "/missing/1.html"):
            with self.subTest(target=target):
                url = self.server.url(target)
                with open(os.path.join(self.work, "out", "1"), "wb") as f:
                    f.write(self.alone[self.urls.index(url)].stdout)
                run = self.run_listing(HARVEST)
                self.assertEqual(run.stdout.splitlines(), self.links[url] or [], run.stderr)


if __name__ == "__main__":
    e2e.main()
