"""The console dialogue and the failure reports, through the real binary."""

import os
import re
import signal
import subprocess
import time
import unittest

import e2e


class Console(unittest.TestCase):
    def test_empty_input_reports_eof(self):
        run = e2e.run_scrap(b"")
        self.assertEqual(run.stdout, e2e.PROMPT)
        self.assertEqual(run.returncode, 1)
        lines = run.stderr.split(b"\n")
        self.assertEqual(lines[-2], b"Error: unhandled exception: EOF reached [EOFError]")
        self.assertEqual(lines[-1], b"")
        # The main flow's frame comes first, then the reading routines.
        self.assertRegex(lines[0], rb"^main\.cpp\(\d+\) +main$")
        self.assertRegex(lines[-3], rb"^console\.cpp\(\d+\) +readInputLine$")
        for line in lines[:-2]:
            file_part = re.match(rb"^(\S+)( +)\S+$", line)
            self.assertIsNotNone(file_part, line)
            self.assertEqual(len(file_part.group(1)) + len(file_part.group(2)),
                             max(25, len(file_part.group(1)) + 1))

    def test_url_line_rules(self):
        # (input, the URL echoed)
        cases = [
            (b"x\r\n", b"x"),
            (b"x\r", b"x\r"),
            (b"x", b"x"),
            (b" x \t\n", b" x \t"),
            (b"a\rb\n", b"a\rb"),
            (b"\n", b""),
            (b"first\nsecond\n", b"first"),
            (b"u" * 5000 + b"\n", b"u" * 5000),
        ]
        for given, url in cases:
            with self.subTest(given=given[:20]):
                run = e2e.run_scrap(given)
                self.assertTrue(run.stdout.startswith(e2e.PROMPT + b"given url is: " + url + b"\n"),
                                run.stdout[:100])

    def test_a_run_whose_output_is_lost_still_completes(self):
        page = (b'<div class="css-1d60yla ehesakb4">' + b'<a href="u">go</a>' * 100 + b"</div>")

        def closed_pipe():
            read_end, write_end = os.pipe()
            os.close(read_end)  # every write now fails with EPIPE
            return write_end

        # (what standard output is) Every write to it fails.
        cases = [
            ("a pipe nobody reads", closed_pipe),
            ("a full device", lambda: os.open("/dev/full", os.O_WRONLY)),
        ]
        with e2e.PageServer(page) as server:
            for name, open_output in cases:
                with self.subTest(name):
                    fd = open_output()
                    try:
                        proc = subprocess.run([e2e.BINARY], input=server.url + b"\n", stdout=fd,
                                              stderr=subprocess.PIPE, timeout=60)
                    finally:
                        os.close(fd)
                    self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_every_line_is_written_on_its_own(self):
        page = b'<div></div><div class="css-1d60yla ehesakb4"><a href="u">go</a><a href="v"></a></div>'
        # In packet mode each read returns exactly what one write wrote.
        read_end, write_end = os.pipe2(os.O_DIRECT)
        with e2e.PageServer(page) as server:
            try:
                proc = subprocess.run([e2e.BINARY], input=server.url + b"\n", stdout=write_end,
                                      stderr=subprocess.PIPE, timeout=60)
            finally:
                os.close(write_end)
            packets = []
            while packet := os.read(read_end, 4096):
                packets.append(packet)
            os.close(read_end)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(len(packets), 15)
        self.assertEqual(packets[0], e2e.PROMPT)
        for packet in packets:
            self.assertEqual(packet.count(b"\n"), 1, packet)
            self.assertTrue(packet.endswith(b"\n"), packet)

    def test_sigint_while_waiting_for_input(self):
        proc = subprocess.Popen([e2e.BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            self.assertEqual(proc.stdout.readline(), b"URL:\n")
            time.sleep(0.2)
            os.kill(proc.pid, signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(out, b"")
        lines = err.split(b"\n")
        self.assertEqual(lines[0], b"Traceback (most recent call last)")
        self.assertRegex(lines[1], rb"^main\.cpp\(\d+\) +main$")
        self.assertRegex(lines[-3], rb"readInputLine$")
        self.assertEqual(lines[-2], b"SIGINT: Interrupted by Ctrl-C.")


if __name__ == "__main__":
    e2e.main()
