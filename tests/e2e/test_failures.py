"""How runs end when something fails, through the real binary: memory
exhaustion, an interrupt during a fetch, and standard input that cannot be
read."""

import errno
import os
import signal
import socket
import subprocess
import sys
import unittest

import e2e

OUT_OF_MEMORY = b"out of memory\n"
CONTEXT = b'<div class="css-1d60yla ehesakb4">'
MB = 1 << 20


def listing_page():
    """About 4 MB: filler blocks, and a matching div with a link every tenth."""
    parts = []
    for i in range(40000):
        parts.append(b'<div class="note"><p>Filler for block %d, with <b>bold</b> words '
                     b'and <a href="/other/%d">a link</a>.</p></div>' % (i, i))
        if i % 10 == 0:
            parts.append(CONTEXT + b'<a href="/item/%d">item %d</a></div>' % (i, i))
    return b"<html><body>" + b"".join(parts) + b"</body></html>"


def sanitized(binary):
    """A sanitizer build reserves terabytes of shadow memory at start-up, so an
    address-space limit says nothing about the program there."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def loader_failed(run):
    """The dynamic loader could not map the program and its libraries: it
    says so itself, or the process dies before it can."""
    return run.returncode < 0 or (run.returncode == 127 and
                                  b"error while loading shared libraries" in run.stderr)


class OutOfMemory(unittest.TestCase):
    # Below about 6 MiB the dynamic loader cannot start the program at all;
    # the sweep starts at the lowest limit, in these steps, where it can.
    LOADER_STEP = MB // 4
    # Up to here every step is tried: the libraries' loads, the TLS start-up
    # and the CA bundle's load run out in turn.
    DENSE_UP_TO = 16 * MB

    def run_limited(self, url, limit):
        return e2e.run_scrap(url + b"\n", argv_prefix=("prlimit", "--as=%d" % limit))

    def lowest_starting_limit(self, url):
        for limit in range(self.LOADER_STEP, self.DENSE_UP_TO, self.LOADER_STEP):
            if not loader_failed(self.run_limited(url, limit)):
                return limit
        self.fail("the loader started nothing below %d bytes" % self.DENSE_UP_TO)

    def test_every_limit_completes_or_ends_with_the_out_of_memory_line(self):
        if sanitized(e2e.BINARY):
            self.skipTest("address-space limits do not apply to a sanitizer build")
        with e2e.PageServer(listing_page()) as server:
            lowest = self.lowest_starting_limit(server.url)
            limits = list(range(lowest, self.DENSE_UP_TO, self.LOADER_STEP))
            limits += [mb * MB for mb in
                       list(range(16, 64, 2)) + list(range(64, 161, 8)) + [256, 512]]
            whole = e2e.run_scrap(server.url + b"\n")
            self.assertEqual(whole.returncode, 0, whole.stderr[-300:])
            outcomes = []
            for limit in limits:
                with self.subTest(limit=limit):
                    run = self.run_limited(server.url, limit)
                    if run.returncode == 0:
                        self.assertEqual(run.stderr, b"")
                        self.assertEqual(run.stdout, whole.stdout)
                        outcomes.append("completed")
                    else:
                        self.assertEqual((run.returncode, run.stderr), (1, OUT_OF_MEMORY))
                        # Whole lines only, the ones a complete run starts with;
                        # none when the start-up ran out.
                        self.assertTrue(whole.stdout.startswith(run.stdout))
                        self.assertTrue(run.stdout == b"" or run.stdout.endswith(b"\n"))
                        outcomes.append("out of memory")
        print("\n  " + ", ".join("%g MB: %s" % (limit / MB, outcome)
                                  for limit, outcome in zip(limits, outcomes)), file=sys.stderr)
        # The sweep must see both endings to say anything about either.
        self.assertIn("completed", outcomes)
        self.assertIn("out of memory", outcomes)


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.url = b"http://127.0.0.1:%d/" % self.listener.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()


class Interrupt(unittest.TestCase):
    def test_sigint_while_the_fetch_waits_on_a_silent_server(self):
        with SilentServer() as server:
            proc = subprocess.Popen([e2e.BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                proc.stdin.write(server.url + b"\n")
                proc.stdin.close()
                server.listener.settimeout(30)
                connection, _ = server.listener.accept()
                with connection:
                    # The request arrives whole before the reply is awaited.
                    request = b""
                    while not request.endswith(b"\r\n\r\n"):
                        request += connection.recv(4096)
                    os.kill(proc.pid, signal.SIGINT)
                    proc.wait(timeout=30)
                out, err = proc.stdout.read(), proc.stderr.read()
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
                proc.stdout.close()
                proc.stderr.close()
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(out, e2e.PROMPT + b"given url is: " + server.url + b"\n")
        lines = err.split(b"\n")
        self.assertEqual(lines[0], b"Traceback (most recent call last)")
        self.assertRegex(lines[1], rb"^main\.cpp\(\d+\) +main$")
        self.assertTrue(any(line.endswith(b" fetchPage") for line in lines), err)
        self.assertEqual(lines[-2], b"SIGINT: Interrupted by Ctrl-C.")
        self.assertEqual(lines[-1], b"")


class UnreadableInput(unittest.TestCase):
    def test_a_read_error_on_standard_input_is_an_io_error(self):
        # (what standard input is, the error its read gives)
        cases = [
            ("a directory", lambda: os.open("/", os.O_RDONLY | os.O_DIRECTORY), errno.EISDIR),
            ("a write-only pipe end", lambda: os.pipe()[1], errno.EBADF),
        ]
        for name, open_input, number in cases:
            with self.subTest(name):
                fd = open_input()
                try:
                    proc = subprocess.run([e2e.BINARY], stdin=fd, capture_output=True, timeout=60)
                finally:
                    os.close(fd)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, e2e.PROMPT)
                lines = proc.stderr.split(b"\n")
                self.assertRegex(lines[-3], rb"^console\.cpp\(\d+\) +readInputLine$")
                self.assertEqual(lines[-2], b"Error: unhandled exception: errno: %d `%s` [IOError]"
                                 % (number, os.strerror(number).encode()))


if __name__ == "__main__":
    e2e.main()
