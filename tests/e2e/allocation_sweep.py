"""The allocation sweep: the binary fetches one small page over loopback once
for each failure point N, with an interposer preloaded that makes the N-th
malloc, calloc or realloc of the process fail. Every run must end complete,
with the whole output of a run without failure, or with status 1, exactly
"out of memory" on standard error and whole lines of that output on standard
output.

The end-to-end test sweeps a sample of the points; run as a program it sweeps
every point of one page (tools/allocation_sweep.sh runs it on the plain
build).
"""

import argparse
import concurrent.futures
import http.server
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import e2e

OUT_OF_MEMORY = b"out of memory\n"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Small, with links to harvest and a few elements around them.
PAGE = b"<html><body>" + b"".join(
    b'<div class="css-1d60yla ehesakb4"><p>item %d</p><a href="/item/%d">item</a></div>'
    b'<div class="note"><a href="/other/%d">other</a></div>' % (i, i, i)
    for i in range(20)) + b"</body></html>"
# The chunked page comes in pieces of this size, so the run reads several.
CHUNK_BYTES = 300
# A full sweep is long; it tells how far it got this often.
PROGRESS_EVERY = 10000


class ChunkedServer(e2e.LoopbackServer):
    """Serves the page in chunks on 127.0.0.1, on a free port."""

    def __init__(self, page):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, len(page), CHUNK_BYTES):
                    piece = page[at:at + CHUNK_BYTES]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *args):
                pass

        super().__init__(Handler)
        self.url = b"http://127.0.0.1:%d/" % self.port


class HttpsPage:
    """The https page of the TLS tests, signed by a CA made for this sweep,
    which each run finds in place of the system's CA bundle."""

    def __init__(self):
        import test_https  # its CA and server; only this page needs them

        self.directory = tempfile.mkdtemp(prefix="scrap-sweep-")
        authority = test_https.Authority(self.directory, "sweep")
        self.bundle = authority.certificate
        self.server = test_https.HttpsServer(*authority.issue("localhost", "DNS:localhost"))
        # A client that stops half-way (out of memory) is no server error.
        self.server.server.handle_error = lambda request, address: None
        self.url = b"https://localhost:%d/" % self.server.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def why_https_cannot_run():
    if os.geteuid() != 0:
        return "needs root to put the test CA in place in a private mount namespace"
    for tool in ("unshare", "mount", "openssl"):
        if shutil.which(tool) is None:
            return f"needs the {tool} command"
    if not os.path.isfile(SYSTEM_BUNDLE):
        return f"needs a CA bundle file at {SYSTEM_BUNDLE} to cover"
    return None


def serve(page):
    if page == "plain":
        return e2e.PageServer(PAGE)
    if page == "chunked":
        return ChunkedServer(PAGE)
    return HttpsPage()


@dataclass
class Figures:
    points: int = 0
    complete: int = 0
    out_of_memory: int = 0
    # Points whose failing call came from libcrypto or libssl.
    inside_tls_library: int = 0
    # Points past the run's last allocation: nothing failed.
    not_reached: int = 0
    calls: int = 0  # allocations of a run without failure
    seconds: float = 0.0
    # (point, status, where the failed call came from, stderr's end, stdout's end)
    others: list = field(default_factory=list)

    def summary(self):
        return (f"{self.points} failure points of {self.calls} allocations: "
                f"{self.complete} complete, {self.out_of_memory} out of memory, "
                f"{self.inside_tls_library} inside OpenSSL, {self.not_reached} past the last, "
                f"{len(self.others)} other endings, {self.seconds:.1f} s")


class Sweep:
    def __init__(self, binary, allocator, page, work):
        self.binary = binary
        self.allocator = allocator
        self.page = page
        self.work = work
        self.url = None
        self.bundle = None

    def argv(self):
        preload = ["env", f"LD_PRELOAD={self.allocator}", self.binary]
        if self.page != "https":
            return preload
        # Only the binary gets the interposer; the namespace's tools allocate
        # as they like.
        script = (f"mount --bind {shlex.quote(self.bundle)} {shlex.quote(SYSTEM_BUNDLE)} && "
                  f'exec "$@"')
        return ["unshare", "-m", "sh", "-c", script, "sh", *preload]

    def run(self, point):
        """One run failing at point (0: none): (status, stdout, stderr, report)."""
        report = os.path.join(self.work, "report-%d" % point)
        env = dict(os.environ, SCRAP_FAIL_ALLOCATION=str(point), SCRAP_ALLOCATION_REPORT=report)
        proc = subprocess.run(self.argv(), input=self.url + b"\n", capture_output=True, env=env,
                              timeout=60)
        text = ""
        if os.path.exists(report):
            with open(report) as f:
                text = f.read()
            os.unlink(report)
        return proc.returncode, proc.stdout, proc.stderr, text

    def sweep(self, points, jobs, progress=None):
        """Runs every point, jobs at a time, and tells how they ended;
        progress, if given, hears (points done, points) now and then."""
        figures = Figures()
        began = time.monotonic()
        status, whole, err, report = self.run(0)
        if status != 0 or err:
            raise AssertionError("the run without failure ended with %d: %r" % (status, err[-300:]))
        figures.calls = int(report.split()[-1])
        chosen = points(figures.calls)
        figures.points = len(chosen)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            runs = pool.map(self.run, chosen)
            for done, (point, (status, out, err, report)) in enumerate(zip(chosen, runs), 1):
                if progress is not None and done % PROGRESS_EVERY == 0:
                    progress(done, len(chosen))
                failed = [line.split() for line in report.splitlines()
                          if line.startswith("failed ")]
                if not failed:
                    figures.not_reached += 1
                elif os.path.basename(failed[0][2]).startswith(("libcrypto", "libssl")):
                    figures.inside_tls_library += 1
                if status == 0 and err == b"" and out == whole:
                    figures.complete += 1
                elif (status == 1 and err == OUT_OF_MEMORY and whole.startswith(out) and
                      (out == b"" or out.endswith(b"\n"))):
                    figures.out_of_memory += 1
                else:
                    caller = failed[0][2] if failed else "-"
                    figures.others.append((point, status, caller, err[-400:], out[-200:]))
        figures.seconds = time.monotonic() - began
        return figures


def sample(first, spread, last):
    """Every point of the first and of the last allocations, and spread
    points evenly over those between."""
    def points(calls):
        head = set(range(1, min(first, calls) + 1))
        tail = set(range(max(calls - last, 0) + 1, calls + 1))
        middle = range(first + 1, calls - last + 1)
        if middle:
            count = min(spread, len(middle))
            head.update(middle[(i * len(middle)) // count] for i in range(count))
        return sorted(head | tail)
    return points


def every_point(calls):
    return list(range(1, calls + 1))


def sweep_page(binary, allocator, page, points, jobs, progress=None):
    with tempfile.TemporaryDirectory(prefix="scrap-sweep-") as work:
        sweep = Sweep(binary, allocator, page, work)
        with serve(page) as server:
            sweep.url = server.url
            sweep.bundle = getattr(server, "bundle", None)
            return sweep.sweep(points, jobs, progress)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--failing-allocator", required=True)
    parser.add_argument("--page", choices=("plain", "chunked", "https"), default="plain")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    if args.page == "https" and why_https_cannot_run():
        sys.exit(why_https_cannot_run())
    def progress(done, total):
        print(f"{done} of {total} failure points", file=sys.stderr, flush=True)

    figures = sweep_page(os.path.abspath(args.binary), os.path.abspath(args.failing_allocator),
                         args.page, every_point, args.jobs, progress)
    for point, status, caller, err, _ in figures.others:
        print(f"point {point}: status {status}, failed in {caller}: {err!r}")
    print(figures.summary())
    sys.exit(1 if figures.others else 0)


if __name__ == "__main__":
    main()
