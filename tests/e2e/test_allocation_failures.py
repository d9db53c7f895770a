"""Every allocation may fail: the binary fetches a small page over loopback
once for each failure point of a sample, with the N-th allocation of the
process failing, and each run ends complete or with the out-of-memory line
(see allocation_sweep.py, which also sweeps every point of a page)."""

import sys
import unittest

import allocation_sweep
import e2e

# Every point of the start: the loader, the TLS library's start and its
# context.
FIRST_POINTS = 1500
# Spread evenly over the middle, which is mostly the CA bundle's load.
SPREAD_POINTS = 400
# Every point of the end: the fetch, the reading, the matching and the
# output take the last few hundred allocations of a plain page's run.
LAST_POINTS = 500
JOBS = 6
# Each page's sweep stays well inside this on a machine of two cores.
SECONDS_PER_PAGE = 60


def why_not_runnable():
    if e2e.FAILING_ALLOCATOR is None:
        return ("the sanitizer build replaces malloc itself and must come first in the process, "
                "so no preloaded allocator can fail its allocations; the plain build sweeps")
    return None


class EveryAllocationMayFail(unittest.TestCase):
    def setUp(self):
        # Known only once the command line is read.
        if why_not_runnable():
            self.skipTest(why_not_runnable())

    def sweep(self, page):
        figures = allocation_sweep.sweep_page(
            e2e.BINARY, e2e.FAILING_ALLOCATOR, page,
            allocation_sweep.sample(FIRST_POINTS, SPREAD_POINTS, LAST_POINTS), JOBS)
        print(f"\n  {page} page: {figures.summary()}", file=sys.stderr)
        self.assertEqual(figures.others, [])
        # A sweep that saw only one ending failed nothing, or everything.
        self.assertGreater(figures.complete, 0)
        self.assertGreater(figures.out_of_memory, 0)
        self.assertLess(figures.seconds, SECONDS_PER_PAGE)

    def test_plain_page(self):
        self.sweep("plain")

    def test_chunked_page(self):
        self.sweep("chunked")

    @unittest.skipIf(allocation_sweep.why_https_cannot_run(),
                     allocation_sweep.why_https_cannot_run())
    def test_https_page_with_the_test_ca(self):
        self.sweep("https")


if __name__ == "__main__":
    e2e.main()
