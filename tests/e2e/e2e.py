"""Shared helpers for the end-to-end tests: run the real binary with a given
standard input and compare what it prints, byte for byte."""

import argparse
import os
import signal
import subprocess
import sys
import unittest
from dataclasses import dataclass

BINARY = None
# The exit status CTest is told to show as "skipped" (SKIP_RETURN_CODE).
SKIPPED_EVERYTHING = 77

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


def run_scrap(stdin=b"", timeout=120, argv_prefix=(), stdout=subprocess.PIPE):
    """Runs the binary to its end and returns what it wrote."""
    proc = subprocess.Popen(
        [*argv_prefix, BINARY],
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


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A script whose every test was skipped (no root, a missing tool) tested
    # nothing, and must not be counted as passed.
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(SKIPPED_EVERYTHING)
