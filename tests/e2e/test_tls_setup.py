"""The TLS set-up of the real binary when address space runs out before the
prompt: a CA bundle the library cannot load for want of memory ends the run
with the out-of-memory line, never with the report that no CA certificates
were found."""

import os
import shutil
import unittest

import e2e

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
KB = 1024
MB = 1024 * KB
# Far above what an ordinary build needs before the prompt; a sanitizer
# build reserves more than this and cannot be swept.
HIGHEST_LIMIT = 512 * MB
# Below the smallest limit that reaches the prompt lies the start-up: the
# libraries being opened, the context being built and the CA bundle loaded.
SWEEP_SPAN = 3 * MB
SWEEP_STEP = 32 * KB
OUT_OF_MEMORY = b"out of memory\n"


def why_not_runnable():
    if shutil.which("prlimit") is None:
        return "needs the prlimit command"
    if not os.path.isfile(SYSTEM_BUNDLE):
        return f"needs a CA bundle file at {SYSTEM_BUNDLE} to load"
    return None


def run_limited(limit):
    # No input: a run that gets past the set-up ends at the prompt.
    return e2e.run_scrap(b"", timeout=60, argv_prefix=("prlimit", f"--as={limit}"))


def reached_prompt(run):
    return run.stdout.startswith(e2e.PROMPT)


@unittest.skipIf(why_not_runnable(), why_not_runnable())
class TlsSetUpUnderMemoryLimits(unittest.TestCase):
    def smallest_limit_reaching_the_prompt(self):
        low, high = 0, HIGHEST_LIMIT  # low fails, high reaches the prompt
        if not reached_prompt(run_limited(high)):
            self.skipTest("the binary needs more address space than a sweep can limit")
        while high - low > SWEEP_STEP:
            middle = (low + high) // 2
            if reached_prompt(run_limited(middle)):
                high = middle
            else:
                low = middle
        return high

    def test_ca_bundle_refused_for_want_of_memory_is_out_of_memory(self):
        top = self.smallest_limit_reaching_the_prompt()
        out_of_memory_runs = 0
        for limit in range(max(top - SWEEP_SPAN, SWEEP_STEP), top + SWEEP_STEP, SWEEP_STEP):
            run = run_limited(limit)
            with self.subTest(limit=limit):
                self.assertGreaterEqual(run.returncode, 0, run.stderr[-300:])
                self.assertNotIn(b"No SSL/TLS CA certificates found.", run.stderr)
                if reached_prompt(run):
                    continue
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.returncode, 1, run.stderr[-300:])
                if run.stderr == OUT_OF_MEMORY:
                    out_of_memory_runs += 1
                    continue
                # Only the loader's own failures keep their reports: a library
                # that cannot be mapped, or a context the library refused
                # without queueing any error to say why.
                loader = run.stderr.startswith(b"could not load: ")
                refused = run.stderr.endswith(
                    b"Error: unhandled exception: Failed to create TLS context [SslError]\n")
                self.assertTrue(loader or refused, run.stderr[-300:])
        if out_of_memory_runs == 0:
            self.skipTest("no limit made the set-up run out of memory")


if __name__ == "__main__":
    e2e.main()
