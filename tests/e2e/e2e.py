"""Shared helpers for the end-to-end tests: run the real binary with a given
standard input and compare what it prints, byte for byte."""

import argparse
import http.server
import os
import shlex
import signal
import subprocess
import sys
import threading
import unittest
from dataclasses import dataclass

BINARY = None
# The command in front of the binary: an emulator's, for a build of another
# architecture; empty for a native build.
EMULATOR = []
# A native build of the same source, which an emulated build must match byte
# for byte; None when the tests run a native build.
REFERENCE_BINARY = None
# The exit status CTest is told to show as "skipped" (SKIP_RETURN_CODE).
SKIPPED_EVERYTHING = 77
# The build's limit of nested routines (the call-depth report quotes it).
CALL_DEPTH_LIMIT = None
# The preloadable allocator that fails one allocation; none in a build that
# cannot use it.
FAILING_ALLOCATOR = None

# The first lines of every run that reaches the fetch.
PROMPT = b"URL:\n"
DESCRIPTOR_LIST = (
    b'(desc: @[(name: "", html_tag: "a", html_context_tag: "div", '
    b'html_context_attrs: "class", html_context_key: "css-1d60yla ehesakb4", '
    b'contains_string: "", attrs: "href", content: @[])])\n'
)


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    returncode: int


def run_scrap(stdin=b"", timeout=120, argv_prefix=(), stdout=subprocess.PIPE, binary=None):
    """Runs the binary (this build's, through its emulator, unless another is
    given) to its end and returns what it wrote."""
    proc = subprocess.Popen(
        [*argv_prefix, *([binary] if binary else [*EMULATOR, BINARY])],
        stdin=subprocess.PIPE,
        stdout=stdout,
        stderr=subprocess.PIPE,
    )
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    return Run(out or b"", err, proc.returncode)


def error_line(run):
    """The last line of the failure report."""
    return run.stderr.splitlines()[-1] if run.stderr else b""


class LoopbackServer:
    """Serves with an HTTP handler class on 127.0.0.1, on a free port, from
    a thread of its own until closed."""

    def __init__(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        # A client that stops reading (out of memory, or killed while it
        # waits) is no server error.
        self.httpd.handle_error = lambda request, address: None
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.1,))
        self.thread.start()
        self.port = self.httpd.server_address[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.httpd.shutdown()
        self.thread.join()
        self.httpd.server_close()


class PageServer(LoopbackServer):
    """Serves one page with a Content-Length on 127.0.0.1, on a free port."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        super().__init__(Handler)
        self.url = b"http://127.0.0.1:%d/" % self.port


def main():
    global BINARY, CALL_DEPTH_LIMIT, EMULATOR, REFERENCE_BINARY, FAILING_ALLOCATOR
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--call-depth-limit", type=int, default=None)
    parser.add_argument("--emulator", default="", help="command line in front of the binary")
    parser.add_argument("--reference-binary", default=None)
    parser.add_argument("--failing-allocator", default=None)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    CALL_DEPTH_LIMIT = args.call_depth_limit
    EMULATOR = shlex.split(args.emulator)
    REFERENCE_BINARY = os.path.abspath(args.reference_binary) if args.reference_binary else None
    if args.failing_allocator:
        FAILING_ALLOCATOR = os.path.abspath(args.failing_allocator)
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A script whose every test was skipped (no root, a missing tool) tested
    # nothing, and must not be counted as passed.
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED_EVERYTHING)
