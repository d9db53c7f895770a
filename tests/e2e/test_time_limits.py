"""What the README says about options and time limits, through the real
binary: every argument is ignored, so no argument bounds a wait; timeout(1)
around one run and GNU parallel's --timeout around many end a run that a
server never answers."""

import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import e2e
import test_many_pages as many
from scripted_server import ScriptedServer

PAGE = b'<p>x</p><div class="css-1d60yla ehesakb4"><a href="u">go</a></div>'
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PAGE) + PAGE

# The README's commands. The tests put a stalled server's port in place of
# 8000 and shorter limits in place of 60, to keep them quick.
ONE_RUN = r"""printf '%s\n' http://127.0.0.1:8000/ | timeout 60 scrap"""
MANY_RUNS = r"""parallel -j 16 --timeout 60 --joblog jobs.tsv --results 'out/{#}' "printf '%s\n' {} | scrap" :::: urls.txt"""
# timeout(1)'s status for a command it stopped.
TIMED_OUT = 124
# How long a run must keep waiting on the stalled server to count as waiting.
WAIT_SECONDS = 2


class StalledServer:
    """Accepts connections on loopback and never answers them."""

    def __enter__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.listener.close()


class TimeLimits(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="scrap-limits-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = dict(os.environ, HOME=self.work,
                        PATH=os.path.dirname(e2e.BINARY) + os.pathsep + os.environ["PATH"])
        self.env.pop("PARALLEL", None)
        with open(many.README) as f:
            self.readme = f.read()

    def test_arguments_are_ignored(self):
        for args in ([], ["--help"], ["--timeout", "1"], ["-", "http://127.0.0.1:1/"]):
            with self.subTest(args=args), ScriptedServer([[REPLY]]) as server:
                url = server.url().encode()
                run = subprocess.run([e2e.BINARY, *args], input=url + b"\n",
                                     capture_output=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(run.stdout.startswith(e2e.PROMPT + b"given url is: " + url),
                                run.stdout)
                self.assertTrue(run.stdout.endswith(b'content: @["u"])])\n'), run.stdout)

    def test_an_argument_does_not_bound_a_wait(self):
        with StalledServer() as server:
            proc = subprocess.Popen([e2e.BINARY, "--timeout", "1"], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            proc.stdin.write(server.url.encode() + b"\n")
            proc.stdin.close()
            try:
                with self.assertRaises(subprocess.TimeoutExpired):
                    proc.wait(timeout=WAIT_SECONDS)
            finally:
                proc.kill()
                proc.wait()

    def test_timeout_ends_one_run(self):
        self.assertIn("    " + ONE_RUN + "\n", self.readme)
        with StalledServer() as server:
            command = ONE_RUN.replace("http://127.0.0.1:8000/", server.url).replace(
                "timeout 60", "timeout %d" % WAIT_SECONDS)
            run, _ = many.run_shell(command, self.work, self.env)
        given = ("URL:\ngiven url is: " + server.url + "\n").encode()
        self.assertEqual(run, e2e.Run(given, b"", TIMED_OUT))

    def test_parallel_timeout_ends_a_stalled_run(self):
        if shutil.which("parallel") is None:
            self.skipTest("needs GNU parallel (tools/deps.sh installs it)")
        self.assertIn("    " + MANY_RUNS + "\n", self.readme)
        self.assertIn("    " + many.FAILED_PARALLEL + "\n", self.readme)
        with StalledServer() as stalled, ScriptedServer([[REPLY]]) as served:
            with open(os.path.join(self.work, "urls.txt"), "w") as f:
                f.write(stalled.url + "\n" + served.url() + "\n")
            command = MANY_RUNS.replace("--timeout 60", "--timeout %d" % WAIT_SECONDS)
            run, _ = many.run_shell(command, self.work, self.env)
        self.assertEqual(run.returncode, 1, run.stderr)
        with open(os.path.join(self.work, "jobs.tsv")) as f:
            runs = {int(fields[0]): (fields[6], fields[7])
                    for fields in (line.split("\t") for line in f.read().splitlines()[1:])}
        self.assertEqual(runs, {1: ("-1", "15"), 2: ("0", "0")})
        listed, _ = many.run_shell(many.FAILED_PARALLEL, self.work, self.env)
        self.assertEqual([line.split(b"\t")[0] for line in listed.stdout.splitlines()], [b"1"])


if __name__ == "__main__":
    e2e.main()
