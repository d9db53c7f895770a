#!/usr/bin/env python3
"""Side-by-side speed and memory of the scraper against two peer HTML parsers.

    python3 bench/compare.py [--build DIR] [--baseline DIR] [--runs N] [--pages NAME,...]

Run by hand from a build configured with -DSCRAP_BENCH=ON (targets scrap,
parse_timer, part_timer, footprint, http_get, http_store, line_replay and
tree_floor).
In one run it:
  1. writes the pages of pages.py into a temporary directory;
  2. builds the peers in bench/peers/ with cc (gumbo and libxml2's HTML parser);
  3. times the in-process parse of each page (file already in memory) by
     parse_timer, gumbo_extract and libxml2_extract (the peers in rounds of
     their own after parse_timer's, for the reason in 5), and by
     bench/peers/tree_floor, the floor of any tree build (it finds tags and
     text and makes the records, and does none of the reader's other work),
     in parse_timer's rounds; it runs footprint once
     on each page for the memory the parse touches ("touched": the resident
     set's growth over the parse, per page byte);
  4. serves the pages from a local nginx on a free loopback port and times the
     whole scraper (URL answered on standard input, trace written to a file)
     against "curl -s URL | PEER_extract -" and "curl -s URL -o /dev/null",
     and part_timer on the same URL: the program's flow in one process, with
     the receive (fetchPage), the parse (parseDocument) and the matcher with
     its trace timed apart; its output must be the scraper's less the prompt;
  5. times the floor of the scraper's output contract on each page, the sum of
     three whole processes no program with the same output could avoid: the
     scraper on empty standard input (start, TLS library, CA bundle, prompt,
     the EOF report), a fetch of the page from the same nginx, and
     bench/peers/line_replay writing the scraper's own standard output on
     that page into a file, one write(2) per line. The fetch is timed two
     ways, giving two floors: "discarding", by bench/peers/http_get, which
     throws the reply away as it arrives, and "page kept", by
     bench/peers/http_store, which receives it straight into one mapping as
     the scraper must; the targets use the page-kept floor. The large peers
     (curl|gumbo, curl|libxml2) run in rounds of their own after the
     scraper's: memory that they free is handed back to the host, and
     whatever touches fresh memory next pays for fetching it again (15
     percent of the scraper's whole run on the synthetic page), so no round
     of the scraper or of its floor follows one of them;
  6. prints one table of medians: MB/s, ratios to the peers, peak memory
     (maximum resident set size of the largest process) divided by page size,
     both floors and the whole run's ratio to each, and the bytes touched
     beyond the page per page byte, end to end ((the scraper's peak resident
     set - that of the floor's start - the page) / the page) and in process
     (footprint's "touched"); then per page a table of the parts of a run
     and the whole run; then the spread of every timed job (median, lowest
     and highest of its rounds); then how the figures stand against the
     targets.
With --baseline DIR, an older build of the project with the same bench
targets, its app/scrap and bench/part_timer also run in every round of step
4, and the parts table shows before (the baseline), after (--build) and
after/before; a baseline without part_timer gives its whole run only.
Every job of a page runs once per round, the rounds interleaved. Anything
missing (a binary not built, a peer library not installed, nginx or curl
absent) is skipped and said so. Every process started is waited for by its
id, and killed by its id when it runs past --timeout. Python 3 standard
library only.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MB = 1_000_000

PAGE_ORDER = ("realistic", "synthetic", "small", "unclosed", "attributes", "text", "amp", "bold")
# Pages whose shape is hostile; each is held to the realistic page's pace.
HOSTILE = ("unclosed", "attributes", "text", "amp", "bold")
# The peers, with the pkg-config package each is built against.
PEERS = (("gumbo", "gumbo"), ("libxml2", "libxml-2.0"))

# Targets the scraper is tuned to meet.
MIN_PARSE_RATIO = {"gumbo": 12.0, "libxml2": 7.0}
MAX_E2E_SHARE_OF_LIBXML2 = 0.35
MEMORY_FACTOR, MEMORY_SLACK = 1.5, 8 * MB
MAX_LARGE_PAGE_SLOWDOWN = 1.2
MAX_HOSTILE_SLOWDOWN = 2.0
# Against the floor that keeps the page, per page.
MAX_FLOOR_RATIO = {"realistic": 1.15, "synthetic": 1.20}
# Memory the scraper touches beyond the page itself, per page byte.
MAX_TOUCHED_BEYOND_PAGE = 1.0
# The matcher with its trace (part_timer's last part) against the floor's
# replay of the same lines, one write(2) each.
MAX_MATCH_OVER_REPLAY = 1.10
# The share of gumbo's links the scraper must harvest from a page: the pages
# are plain well-formed markup, so a shortfall means a construct that stops
# reading early and the figures measure too little of the page.
MIN_LINK_SHARE_OF_GUMBO = 0.99
# Jobs that free hundreds of MB: their rounds come after the scraper's.
LARGE_PEER_JOBS = tuple("curl|" + peer for peer, _ in PEERS)
# The floor's parts, each a job of its own beside the scraper's run. Its fetch
# is measured two ways: "floor fetch" (http_get) throws the page away as it
# arrives, "floor store" (http_store) keeps it in memory as the scraper must.
FLOOR_JOBS = ("floor start", "floor fetch", "floor store", "floor replay")
FLOORS = (("discarding", ("floor start", "floor fetch", "floor replay")),
          ("page kept", ("floor start", "floor store", "floor replay")))
# The parts part_timer times, with the figure each is printed under.
PARTS = (("receive", "receive_seconds"), ("parse", "parse_seconds"),
         ("matcher and trace", "match_seconds"))


def say(message):
    print(message, file=sys.stderr, flush=True)


class Run:
    """One finished process or pipeline: wall time, peak memory, its output."""

    def __init__(self, seconds, peak_bytes, codes, err, timed_out=False):
        self.seconds, self.peak_bytes, self.codes = seconds, peak_bytes, codes
        self.err, self.timed_out = err, timed_out
        self.complete = True  # False when a run ended well but did less than asked
        self.figures = {}  # what the wrapper wrote about the last stage
        self.same_output = None  # part_timer: whether it printed the scraper's trace

    def figure(self, name):
        for line in self.err.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == name:
                return float(parts[1])
        return None


def run_pipeline(commands, args, stdin_bytes=None, stdout_path=None):
    """Runs the commands as a pipeline, each under the peak_rss wrapper, and
    returns a Run. Every process started is reaped here; when the time runs
    out each stage's process group (the wrapper and its command) is killed by
    its id."""
    scratch = tempfile.mkdtemp(dir=args.workdir_path)
    err_files = [tempfile.TemporaryFile() for _ in commands]
    stat_paths = [os.path.join(scratch, "stage%d" % i) for i in range(len(commands))]
    out_file = open(stdout_path or os.devnull, "wb")
    procs = []
    start = time.monotonic()
    try:
        for i, command in enumerate(commands):
            first, last = i == 0, i == len(commands) - 1
            procs.append(subprocess.Popen(
                [args.wrapper, stat_paths[i], str(args.memory_limit_mb)] + command,
                stdin=subprocess.PIPE if first and stdin_bytes is not None
                else (procs[-1].stdout if not first else subprocess.DEVNULL),
                stdout=out_file if last else subprocess.PIPE,
                stderr=err_files[i],
                start_new_session=True,
                env=args.child_env))
            if not first:
                procs[-2].stdout.close()  # the reader holds the only copy now
        if stdin_bytes is not None:
            try:
                procs[0].stdin.write(stdin_bytes)
                procs[0].stdin.close()
            except BrokenPipeError:
                pass
        expired = threading.Event()

        def kill_pending():
            expired.set()
            for p in procs:
                if p.returncode is None:
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass

        timer = threading.Timer(args.timeout, kill_pending)
        timer.start()
        # Each process is waited for by its own id, so nothing else this
        # script started (the web server) is reaped by mistake.
        for p in procs:
            _, status, _ = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
        timer.cancel()
        timed_out = expired.is_set()
    finally:
        for p in procs:
            if p.returncode is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        out_file.close()
    codes, peak = [], 0
    for path, p in zip(stat_paths, procs):
        figures = {}
        if os.path.exists(path):
            with open(path) as f:
                figures = dict(line.split() for line in f if line.strip())
        codes.append(int(figures.get("exit", p.returncode)))
        peak = max(peak, int(figures.get("peak_kb", 0)) * 1024)
    shutil.rmtree(scratch, ignore_errors=True)
    err = []
    for f in err_files:
        f.seek(0)
        err.append(f.read().decode("utf-8", "replace"))
        f.close()
    run = Run(seconds, peak or None, codes, "\n".join(err), timed_out)
    run.figures = figures
    return run


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Measure:
    """The runs of one program on one page, summed up as medians."""

    def __init__(self, runs, timed, accept=None):
        self.runs = runs
        self.last = runs[-1]
        accept = accept or ok
        self.values = [v for v in (timed(r) for r in runs if not r.timed_out and accept(r))
                       if v is not None]
        self.seconds = median(self.values)
        # A page nested too deep ends the scraper with the call-depth report
        # by design; then the time to that report is what counts.
        self.depth_stop = self.seconds is None and depth_stopped(self.last)
        if self.depth_stop:
            self.values = [stopped_after(r) for r in runs if depth_stopped(r)]
            self.seconds = median(self.values)
        self.peak = median([r.peak_bytes for r in runs if not r.timed_out])

    def state(self):
        if self.last.timed_out:
            return "timeout"
        if self.seconds is None:
            return "failed" if self.last.complete else "no-trace"
        return "depth" if self.depth_stop else "ok"


def stopped_after(run):
    """From the parse start a program printed to its end, else the whole run."""
    start, end = run.figure("parse_start_monotonic"), run.figures.get("end_monotonic")
    return float(end) - start if start is not None and end is not None else run.seconds


def depth_stopped(run):
    return not run.timed_out and run.codes[0] == 1 and "call depth limit" in run.err


def ok(run):
    return run.complete and all(code == 0 for code in run.codes)


def measure_all(jobs, args, swapped=()):
    """jobs: name -> callable returning a Run. Runs them in turn, one run of
    each per round, so a drift of the machine's speed hits all alike. A job
    that timed out is not run again. swapped: pairs of jobs that trade places
    every other round, so neither of two programs compared always runs in the
    other's wake (the first job of a round runs measurably slower)."""
    results = {name: [] for name in jobs}
    trade = dict(swapped)
    trade.update((b, a) for a, b in swapped)
    for round_index in range(args.runs + 1):  # round 0 warms the page cache
        order = list(jobs)
        if round_index % 2 == 1:
            order = [trade.get(name, name) for name in order]
        for name in order:
            job = jobs[name]
            if results[name] and results[name][-1].timed_out:
                continue
            run = job()
            if round_index == 0 and not run.timed_out:
                continue
            results[name].append(run)
    return results


def build_wrapper(workdir):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    target = os.path.join(workdir, "peak_rss")
    result = subprocess.run([cc, "-O2", "-o", target, os.path.join(HERE, "peers", "peak_rss.c")],
                            capture_output=True, text=True)
    if result.returncode != 0:
        say(result.stderr)
        return None
    return target


def build_peers(workdir):
    built = {}
    cc = shutil.which("cc") or shutil.which("gcc")
    pkg_config = shutil.which("pkg-config")
    for peer, package in PEERS:
        source = os.path.join(HERE, "peers", peer + "_extract.c")
        flags = pkg_config and subprocess.run([pkg_config, "--cflags", "--libs", package],
                                              capture_output=True, text=True)
        if cc is None or not flags or flags.returncode != 0:
            say("skip %s: no C compiler or pkg-config cannot find %s" % (peer, package))
            continue
        target = os.path.join(workdir, peer + "_extract")
        result = subprocess.run([cc, "-O2", "-o", target, source] + flags.stdout.split(),
                                capture_output=True, text=True)
        if result.returncode != 0:
            say("skip %s: build failed:\n%s" % (peer, result.stderr))
            continue
        built[peer] = target
    return built


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """A private nginx serving one directory on loopback; stopped by its pid."""

    def __init__(self, root, workdir):
        self.port = free_port()
        conf_dir = os.path.join(workdir, "nginx")
        os.makedirs(conf_dir, exist_ok=True)
        conf = os.path.join(conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
daemon off;
master_process off;
worker_processes 1;
error_log {d}/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  types {{ text/html html; }}
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""".format(d=conf_dir, port=self.port, root=root))
        self.proc = subprocess.Popen([shutil.which("nginx"), "-p", conf_dir, "-c", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: "
                                   + self.proc.stderr.read().decode("utf-8", "replace"))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not listen on port %d" % self.port)
                time.sleep(0.05)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def find_binary(build, relative):
    path = os.path.join(build, relative)
    return path if os.path.isfile(path) and os.access(path, os.X_OK) else None


def parse_jobs(page_path, ours, tree_floor, peers, args):
    jobs = {}
    if ours:
        jobs["scrap"] = lambda: run_pipeline([[ours, page_path]], args)
    if tree_floor:
        jobs["tree floor"] = lambda: run_pipeline([[tree_floor, page_path]], args)
    for peer, binary in peers.items():
        jobs[peer] = (lambda b: lambda: run_pipeline([[b, page_path]], args))(binary)
    return jobs


def same_bytes(a, b):
    if not (os.path.exists(a) and os.path.exists(b)):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")


def without_prompt(lines):
    """The scraper's standard output less the prompt and the echoed URL, which
    part_timer does not print."""
    if lines[:1] == [b"URL:"]:
        lines = lines[1:]
    if lines[:1] and lines[0].startswith(b"given url is: "):
        lines = lines[1:]
    return lines


def scrap_job(scrap, url, trace, args):
    def job():
        run = run_pipeline([[scrap]], args, stdin_bytes=(url + "\n").encode(), stdout_path=trace)
        lines = read_lines(trace)
        # A run that printed no end of the candidate loop never matched.
        run.complete = b"out of for loop" in lines
        run.err += "\nlinks %d\n" % sum(1 for l in lines if l.startswith(b"value: "))
        return run

    return job


def parts_job(part_timer, url, output, scrap_trace, args):
    """part_timer on the page; its output is compared with the trace the same
    build's scraper wrote earlier in the round."""

    def job():
        run = run_pipeline([[part_timer, url]], args, stdout_path=output)
        lines = read_lines(output)
        run.complete = b"out of for loop" in lines
        run.same_output = os.path.exists(scrap_trace) and \
            without_prompt(read_lines(scrap_trace)) == lines
        return run

    return job


def e2e_jobs(server, page, builds, peers, curl, floor_peers, workdir, args):
    """builds: "after" (the build measured) and, with --baseline, "before";
    each a dict of its binaries "scrap" and "parts" (None when not built)."""
    page_file = page["file"]
    url = server.url(page_file)
    trace = os.path.join(workdir, "trace.txt")
    jobs = {}
    scrap = builds["after"]["scrap"]
    for build, binaries in builds.items():
        suffix = "" if build == "after" else " " + build
        # Each build writes its own trace: the floor replays the measured one.
        build_trace = trace if build == "after" else os.path.join(workdir, "trace-%s.txt" % build)
        if binaries["scrap"]:
            jobs["scrap" + suffix] = scrap_job(binaries["scrap"], url, build_trace, args)
        if binaries["parts"]:
            jobs["parts" + suffix] = parts_job(
                binaries["parts"], url, os.path.join(workdir, "parts-%s.txt" % build),
                build_trace, args)
    fetch = [curl, "-s", "--noproxy", "*", url]
    for peer, binary in peers.items():
        jobs["curl|" + peer] = (lambda b: lambda: run_pipeline([fetch, [b, "-"]], args))(binary)
    jobs["curl"] = lambda: run_pipeline([fetch + ["-o", os.devnull]], args)
    if scrap and floor_peers:
        jobs["floor start"] = lambda: run_pipeline([[scrap]], args, stdin_bytes=b"")

        def fetch_job(binary):
            def job():
                run = run_pipeline([[binary, "127.0.0.1", str(server.port), "/" + page_file]],
                                   args)
                # Less than the page came back: an error reply, not the transfer.
                run.complete = (run.figure("reply_bytes") or 0) >= page["bytes"]
                return run

            return job

        for name in ("floor fetch", "floor store"):
            if floor_peers.get(name):
                jobs[name] = fetch_job(floor_peers[name])
        # Replays the trace the scraper's job wrote earlier in the same round.
        jobs["floor replay"] = lambda: run_pipeline(
            [[floor_peers["floor replay"], trace, os.path.join(workdir, "replay.txt")]], args)
    return jobs


def ended_at_eof(run):
    """The scraper on empty standard input ends with the EOF report."""
    return not run.timed_out and run.codes == [1] and "[EOFError]" in run.err


def floor_seconds(table, parts):
    """The sum of the floor's parts' medians, or None when one is missing."""
    parts = [table.get(part) for part in parts]
    if any(m is None or m.seconds is None for m in parts):
        return None
    return sum(m.seconds for m in parts)


def touched_beyond_page(table, size):
    """Bytes the scraper's run touched beyond the page, per page byte: its peak
    resident set less that of its start on empty input, less the page."""
    run, start = table.get("scrap"), table.get("floor start")
    if run is None or start is None or run.peak is None or start.peak is None:
        return None
    return (run.peak - start.peak - size) / size


def fmt(value, pattern="%.1f", missing="-"):
    return missing if value is None else pattern % value


def ratio(a, b):
    return a / b if a is not None and b else None


def mbps(size, seconds):
    return size / MB / seconds if seconds else None


def shown(measure, text):
    state = measure.state()
    if state == "depth":
        return text + "*"
    return text if state == "ok" else state


def print_table(pages, manifest, parse, e2e, peers, footprint):
    peer_names = [p for p, _ in PEERS]
    head = ["page", "MB"]
    head += ["parse MB/s " + n for n in ["scrap"] + peer_names]
    head += ["x" + n for n in peer_names]
    head += ["parse MB/s tree floor", "scrap/tree floor parse"]
    head += ["e2e MB/s scrap", "e2e s scrap"] + ["e2e s curl|" + n for n in peer_names]
    head += ["e2e s curl", "scrap/curl|libxml2", "scrap/curl"]
    head += ["e2e s " + part for part in FLOOR_JOBS]
    for floor, _ in FLOORS:
        head += ["e2e s floor " + floor, "scrap/floor " + floor]
    head += ["touched beyond page e2e", "touched parse (footprint)"]
    head += ["mem/page e2e scrap"] + ["mem/page parse " + n for n in ["scrap"] + peer_names]
    head += ["links scrap parse", "links scrap e2e"] + ["links " + n for n in peer_names]
    head += ["links expected"]
    rows = []
    for name in pages:
        size = manifest[name]["bytes"]
        p, e = parse.get(name, {}), e2e.get(name, {})

        def sec(table, key):
            m = table.get(key)
            if m is None:
                return None
            return m.seconds

        def cell_mbps(table, key):
            m = table.get(key)
            if m is None:
                return "n/a"
            return shown(m, fmt(mbps(size, m.seconds)))

        def cell_sec(table, key):
            m = table.get(key)
            if m is None:
                return "n/a"
            return shown(m, fmt(m.seconds, "%.3f"))

        def cell_mem(table, key):
            m = table.get(key)
            return "n/a" if m is None or m.peak is None else "%.2f" % (m.peak / size)

        def cell_links(table, key):
            m = table.get(key)
            return "n/a" if m is None else fmt(m.last.figure("links"), "%d")

        row = [name, "%.2f" % (size / MB)]
        row += [cell_mbps(p, n) for n in ["scrap"] + peer_names]
        row += [fmt(ratio(sec(p, n), sec(p, "scrap")), "%.2f") for n in peer_names]
        row += [cell_mbps(p, "tree floor"), fmt(ratio(sec(p, "scrap"), sec(p, "tree floor")), "%.2f")]
        row += [cell_mbps(e, "scrap"), cell_sec(e, "scrap")]
        row += [cell_sec(e, "curl|" + n) for n in peer_names] + [cell_sec(e, "curl")]
        row += [fmt(ratio(sec(e, "scrap"), sec(e, "curl|libxml2")), "%.2f"),
                fmt(ratio(sec(e, "scrap"), sec(e, "curl")), "%.2f")]
        row += [cell_sec(e, part) for part in FLOOR_JOBS]
        for _, parts in FLOORS:
            floor = floor_seconds(e, parts)
            row += [fmt(floor, "%.3f"), fmt(ratio(sec(e, "scrap"), floor), "%.2f")]
        row += [fmt(touched_beyond_page(e, size), "%.2f"), fmt(footprint.get(name), "%.2f")]
        row += [cell_mem(e, "scrap")] + [cell_mem(p, n) for n in ["scrap"] + peer_names]
        row += [cell_links(p, "scrap"), cell_links(e, "scrap")]
        row += [cell_links(p, n) for n in peer_names]
        row += [str(manifest[name]["links"])]
        rows.append(row)
    # Transposed: one column per page keeps the table readable in a terminal.
    width = max(len(h) for h in head)
    col_w = [max(len(r[0]), max(len(c) for c in r)) for r in rows]
    print()
    print("Medians. x<peer>: peer parse time / scrap parse time. mem/page: peak RSS / page bytes.")
    print("tree floor: the least a tree build costs (tags, text and records, nothing else);")
    print("   scrap/tree floor parse: scrap parse time / its time.")
    print("floor discarding: start + fetch (page thrown away) + replay; floor page kept: start +")
    print("   store (page kept in memory) + replay. touched beyond page e2e: (scrap's peak RSS -")
    print("   floor start's - page bytes) / page bytes; touched parse: footprint's RSS growth over")
    print("   the parse / page bytes.")
    print("*: ended with the call-depth report; the time runs to that report (parse: from the")
    print("   parse start; end to end: the whole process).")
    for i, h in enumerate(head):
        print(h.ljust(width) + "  " + "  ".join(r[i].rjust(col_w[j]) for j, r in enumerate(rows)))


def check_targets(pages, manifest, parse, e2e, footprint):
    lines = []

    def verdict(good):
        return "PASS" if good else "FAIL"

    def sec(table, page, key):
        m = table.get(page, {}).get(key)
        return m.seconds if m is not None else None

    for page in ("realistic", "synthetic"):
        if page not in pages:
            continue
        for peer, target in MIN_PARSE_RATIO.items():
            r = ratio(sec(parse, page, peer), sec(parse, page, "scrap"))
            lines.append("%-4s parse %s: %s x %s (target >= %.0f)" % (
                "n/a" if r is None else verdict(r >= target), page, fmt(r, "%.2f"), peer, target))
        r = ratio(sec(e2e, page, "scrap"), sec(e2e, page, "curl|libxml2"))
        lines.append("%-4s e2e %s: %s of curl|libxml2 (target <= %.2f)" % (
            "n/a" if r is None else verdict(r <= MAX_E2E_SHARE_OF_LIBXML2), page, fmt(r, "%.2f"),
            MAX_E2E_SHARE_OF_LIBXML2))
        r = ratio(sec(e2e, page, "scrap"), floor_seconds(e2e.get(page, {}), dict(FLOORS)["page kept"]))
        limit = MAX_FLOOR_RATIO[page]
        lines.append("%-4s floor %s: %s x the page-kept floor (target <= %.2f)" % (
            "n/a" if r is None else verdict(r <= limit), page, fmt(r, "%.2f"), limit))
        r = ratio(part_median(e2e.get(page, {}).get("parts"), dict(PARTS)["matcher and trace"]),
                  sec(e2e, page, "floor replay"))
        lines.append("%-4s matcher %s: %s x replaying its lines (target <= %.2f)" % (
            "n/a" if r is None else verdict(r <= MAX_MATCH_OVER_REPLAY), page, fmt(r, "%.2f"),
            MAX_MATCH_OVER_REPLAY))
        size = manifest[page]["bytes"]
        for title, r in (("e2e", touched_beyond_page(e2e.get(page, {}), size)),
                         ("parse", footprint.get(page))):
            lines.append("%-4s touched %s %s: %s bytes beyond the page per page byte "
                         "(target <= %.1f)" % (
                             "n/a" if r is None else verdict(r <= MAX_TOUCHED_BEYOND_PAGE), title,
                             page, fmt(r, "%.2f"), MAX_TOUCHED_BEYOND_PAGE))
    for page in pages:
        m = e2e.get(page, {}).get("scrap")
        if m is None or m.peak is None or m.state() not in ("ok", "depth"):
            continue
        size = manifest[page]["bytes"]
        allowed = MEMORY_FACTOR * size + MEMORY_SLACK
        lines.append("%-4s memory %s: %.1f MB peak (target <= %.1f MB)" % (
            verdict(m.peak <= allowed), page, m.peak / MB, allowed / MB))

    def per_mb(table, page):
        return ratio(sec(table, page, "scrap"), manifest[page]["bytes"] / MB) \
            if page in manifest else None

    # The scraper's pace per MB against the realistic page's, in process and
    # end to end. The deep page is left out end to end: it stops early by
    # design, and its check follows.
    for title, table in (("parse", parse), ("e2e", e2e)):
        base = per_mb(table, "realistic") if "realistic" in pages else None
        for page in ("synthetic",) + HOSTILE:
            if page not in pages or (title == "e2e" and page == "unclosed"):
                continue
            limit = MAX_LARGE_PAGE_SLOWDOWN if page == "synthetic" else MAX_HOSTILE_SLOWDOWN
            r = ratio(per_mb(table, page), base)
            lines.append("%-4s %s s/MB %s / realistic: %s (target <= %.1f)" % (
                "n/a" if r is None else verdict(r <= limit), title, page, fmt(r, "%.2f"), limit))
    for page in pages:
        if page not in ("realistic", "synthetic", "small"):
            continue
        want = links_of(parse, page, "gumbo")
        for title, table in (("parse", parse), ("e2e", e2e)):
            got = links_of(table, page, "scrap")
            if want is None or got is None:
                continue
            good = got >= MIN_LINK_SHARE_OF_GUMBO * want
            lines.append("%-4s links %s %s: %d of gumbo's %d (target >= %.0f%%)%s" % (
                verdict(good), title, page, got, want, 100 * MIN_LINK_SHARE_OF_GUMBO,
                "" if good else "; the scraper stops short on this page, and its times "
                "measure only part of it"))
    m = e2e.get("unclosed", {}).get("scrap")
    if m is not None:
        run = m.last
        reported = "depth" in run.err.lower()
        lines.append("%-4s e2e unclosed: exit %s in %.3f s, stderr %s" % (
            verdict(run.codes[0] == 1 and reported and not run.timed_out), run.codes[0],
            run.seconds, "mentions the call depth" if reported else "has no call-depth report"))
    print()
    print("Targets")
    for line in lines:
        print("  " + line)


def links_of(table, page, key):
    m = table.get(page, {}).get(key)
    figure = None if m is None else m.last.figure("links")
    return None if figure is None else int(figure)


def part_median(measure, key):
    """The median of one part's time over the runs that printed it; a run the
    call-depth limit stopped still gives the parts before the stop."""
    if measure is None:
        return None
    return median([r.figure(key) for r in measure.runs if not r.timed_out])


def print_parts(pages, e2e, builds):
    """Per page, part_timer's medians and the whole run's; with a baseline,
    before and after side by side."""
    columns = ["before", "after", "after/before"] if "before" in builds else ["seconds"]
    print()
    if "before" in builds:
        print("Parts of a run, medians in seconds: before = the baseline build, after = this one.")
        if not builds["before"]["parts"]:
            print("The baseline has no bench/part_timer: only its whole run is timed.")
    else:
        print("Parts of a run, medians in seconds (no --baseline).")
    print("Parts from bench/part_timer in one process; whole run: the scraper's own process, start")
    print("and exit included. same trace: part_timer printed the scraper's output less its prompt.")
    if not builds["after"]["parts"]:
        print("This build has no bench/part_timer: only its whole run is timed.")

    def cell(measure):
        if measure is None:
            return "n/a"
        return shown(measure, fmt(measure.seconds, "%.4f"))

    def same_trace(measure):
        if measure is None or measure.last.same_output is None:
            return "-"
        return "yes" if measure.last.same_output else "NO"

    for name in pages:
        e = e2e.get(name)
        if not e:
            continue
        rows = []
        for label, key in PARTS:
            after, before = part_median(e.get("parts"), key), part_median(e.get("parts before"), key)
            rows.append([label, fmt(before, "%.4f"), fmt(after, "%.4f"),
                         fmt(ratio(after, before), "%.2f")])
        after, before = e.get("scrap"), e.get("scrap before")
        rows.append(["whole run", cell(before), cell(after),
                     fmt(ratio(after and after.seconds, before and before.seconds), "%.2f")])
        rows.append(["same trace", same_trace(e.get("parts before")), same_trace(e.get("parts")),
                     "-"])
        if "before" not in builds:
            rows = [[r[0], r[2]] for r in rows]
        print()
        print("  %-18s" % name + "".join("%14s" % c for c in columns))
        for r in rows:
            print("  %-18s" % r[0] + "".join("%14s" % c for c in r[1:]))


def print_spreads(pages, parse, e2e):
    """Per page, every timed job's median with the lowest and highest of its
    rounds, and the spread (highest - lowest) / median; part_timer's parts
    the same way. With a baseline, the ratio after/before taken round by
    round, which a drift of the machine's speed moves least."""
    print()
    print("Spreads: median, lowest and highest over the counted rounds, in seconds; spread =")
    print("(highest - lowest) / median. after/before: the ratio of each round's pair.")

    def row(label, values):
        values = [v for v in values if v is not None]
        if not values:
            return
        mid = statistics.median(values)
        spread = (max(values) - min(values)) / mid if mid else 0.0
        print("  %-34s %9.4f %9.4f %9.4f %7.1f%%  n=%d" % (
            label, mid, min(values), max(values), 100 * spread, len(values)))

    for name in pages:
        print()
        print("  %-34s %9s %9s %9s %8s" % (name, "median", "lowest", "highest", "spread"))
        for job, m in parse.get(name, {}).items():
            row("parse " + job, m.values)
        jobs = e2e.get(name, {})
        for job, m in jobs.items():
            if job.startswith("parts"):
                for label, key in PARTS:
                    row("%s: %s" % (job, label), [r.figure(key) for r in m.runs if not r.timed_out])
            else:
                row("e2e " + job, m.values)
        # Sums and ratios of jobs run in one round, round by round.
        for floor, parts in FLOORS:
            if all(jobs.get(part) is not None for part in parts):
                row("floor " + floor, [sum(v) for v in zip(*(jobs[part].values for part in parts))])
        if jobs.get("parts") is not None and jobs.get("floor replay") is not None:
            key = dict(PARTS)["matcher and trace"]
            row("matcher / floor replay", [
                a / b for a, b in zip([r.figure(key) for r in jobs["parts"].runs],
                                      jobs["floor replay"].values) if a is not None and b])
        for job in ("scrap", "parts"):
            after, before = jobs.get(job), jobs.get(job + " before")
            if after is None or before is None:
                continue
            if job == "scrap":
                pairs = zip(after.values, before.values)
            else:
                key = dict(PARTS)["matcher and trace"]
                pairs = zip([r.figure(key) for r in after.runs], [r.figure(key) for r in before.runs])
            row("%s after/before" % ("whole run" if job == "scrap" else "matcher"),
                [a / b for a, b in pairs if a is not None and b])


def run_footprint(binary, path, args):
    """footprint's "touched" figure for one page file, or None."""
    out = os.path.join(args.workdir_path, "footprint.txt")
    run = run_pipeline([[binary, path]], args, stdout_path=out)
    if run.timed_out or run.codes != [0]:
        return None
    with open(out) as f:
        rows = [line.split() for line in f]
    if not rows or "touched" not in rows[0]:
        return None
    column = rows[0].index("touched")
    for fields in rows[1:]:
        if len(fields) > column and fields[0] == os.path.basename(path):
            return float(fields[column])
    return None


def print_failures(table, title):
    for page, jobs in table.items():
        for name, m in jobs.items():
            if m.state() in ("ok", "depth"):
                continue
            first = next((l for l in m.last.err.splitlines() if l.strip()), "")
            print("  %s %s %s: %s, exit %s; %s" % (title, page, name, m.state(), m.last.codes,
                                                  first[:160]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build directory holding app/scrap and bench/parse_timer")
    parser.add_argument("--runs", type=int, default=7, help="counted runs of each program")
    parser.add_argument("--pages", default="", help="comma-separated page names (default all)")
    parser.add_argument("--workdir", help="keep pages and peers here instead of a temporary dir")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds one run may take before it is killed and not repeated")
    parser.add_argument("--memory-limit-mb", type=int, default=4096,
                        help="address-space limit of every program measured")
    parser.add_argument("--no-e2e", action="store_true", help="skip the whole-program runs")
    parser.add_argument("--baseline",
                        help="an older build directory with the same targets, timed beside --build")
    args = parser.parse_args()
    args.child_env = {k: v for k, v in os.environ.items()
                      if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}

    workdir = args.workdir or tempfile.mkdtemp(prefix="scrap-bench-")
    os.makedirs(workdir, exist_ok=True)
    try:
        return compare(args, workdir)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


def compare(args, workdir):
    pagedir = os.path.join(workdir, "pages")
    command = [sys.executable, os.path.join(HERE, "pages.py"), pagedir]
    if args.pages:
        command += ["--only", args.pages]
    say("writing pages")
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(pagedir, "pages.json")) as f:
        manifest = json.load(f)
    pages = args.pages.split(",") if args.pages else [n for n in PAGE_ORDER if n in manifest]

    args.workdir_path = workdir
    args.wrapper = build_wrapper(workdir)
    if args.wrapper is None:
        say("cannot build bench/peers/peak_rss.c with cc; nothing can be measured")
        return 1
    peers = build_peers(workdir)
    ours = find_binary(args.build, "bench/parse_timer")
    tree_floor = find_binary(args.build, "bench/tree_floor")
    if not tree_floor:
        say("skip the tree floor: no bench/tree_floor in the build directory")
    scrap = find_binary(args.build, "app/scrap")
    if not ours:
        say("skip scrap parse: no bench/parse_timer in the build directory "
            "(configure with -DSCRAP_BENCH=ON, build target parse_timer)")
    if not scrap:
        say("skip scrap end to end: no app/scrap in the build directory")
    builds = {"after": {"scrap": scrap, "parts": find_binary(args.build, "bench/part_timer")}}
    if not builds["after"]["parts"]:
        say("skip this build's parts: no bench/part_timer in the build directory")
    if args.baseline:
        before = find_binary(args.baseline, "app/scrap")
        if not before:
            say("skip the baseline: no app/scrap in %s" % args.baseline)
        else:
            builds["before"] = {"scrap": before,
                                "parts": find_binary(args.baseline, "bench/part_timer")}
            if not builds["before"]["parts"]:
                say("the baseline has no bench/part_timer: only its whole run is timed")
    floor_peers = {name: find_binary(args.build, "bench/" + peer) for name, peer in (
        ("floor fetch", "http_get"), ("floor store", "http_store"), ("floor replay", "line_replay"))}
    if not floor_peers["floor replay"] or not (floor_peers["floor fetch"]
                                               or floor_peers["floor store"]):
        say("skip the floor: no bench/line_replay, or neither bench/http_get nor "
            "bench/http_store, in the build directory")
        floor_peers = None
    else:
        for name, peer in (("floor fetch", "http_get"), ("floor store", "http_store")):
            if not floor_peers[name]:
                say("skip %s: no bench/%s in the build directory" % (name, peer))

    def parse_seconds(run):
        return run.figure("parse_seconds")

    parse = {}
    for name in pages:
        say("parse %s" % name)
        path = os.path.join(pagedir, manifest[name]["file"])
        jobs = parse_jobs(path, ours, tree_floor, peers, args)
        # As end to end, the peers' rounds come after the scraper's.
        results = measure_all({k: v for k, v in jobs.items() if k not in peers}, args)
        results.update(measure_all({k: v for k, v in jobs.items() if k in peers}, args))
        # The parse time is printed before the walk, so it counts even when
        # the walk of a too-deep tree ends the process.
        parse[name] = {k: Measure(v, parse_seconds, lambda r: parse_seconds(r) is not None)
                       for k, v in results.items()}

    footprint_binary = find_binary(args.build, "bench/footprint")
    footprint = {}
    if not footprint_binary:
        say("skip the in-process touched figure: no bench/footprint in the build directory")
    else:
        for name in pages:
            say("footprint %s" % name)
            footprint[name] = run_footprint(
                footprint_binary, os.path.join(pagedir, manifest[name]["file"]), args)

    e2e = {}
    identical = {}  # per page: whether the baseline's last trace is this build's
    curl, nginx = shutil.which("curl"), shutil.which("nginx")
    if args.no_e2e:
        say("skip end to end: --no-e2e")
    elif not curl or not nginx:
        say("skip end to end: curl or nginx not found")
    else:
        server = Nginx(pagedir, workdir)
        try:
            for name in pages:
                say("end to end %s" % name)
                jobs = e2e_jobs(server, manifest[name], builds, peers, curl, floor_peers,
                                workdir, args)
                # Each build's part_timer stays after its scraper: it is
                # checked against the trace that run wrote. The large peers
                # get rounds of their own, after all of the scraper's.
                ours = {k: v for k, v in jobs.items() if k not in LARGE_PEER_JOBS}
                results = measure_all(ours, args, swapped=[
                    (job, job + " before") for job in ("scrap", "parts")
                    if job in jobs and job + " before" in jobs])
                results.update(measure_all(
                    {k: v for k, v in jobs.items() if k in LARGE_PEER_JOBS}, args))
                e2e[name] = {k: Measure(v, lambda r: r.seconds,
                                        ended_at_eof if k == "floor start" else None)
                             for k, v in results.items()}
                if "scrap before" in results:
                    identical[name] = same_bytes(os.path.join(workdir, "trace.txt"),
                                                 os.path.join(workdir, "trace-before.txt"))
        finally:
            server.stop()

    print_table(pages, manifest, parse, e2e, peers, footprint)
    if not footprint_binary:
        print("touched parse: not measured, bench/footprint is not built")
    if e2e:
        print_parts(pages, e2e, builds)
        print_spreads(pages, parse, e2e)
    check_targets(pages, manifest, parse, e2e, footprint)
    if identical:
        print()
        print("Output against the baseline (the last round's standard output of each)")
        for name, same in identical.items():
            print("  %-4s %s: %s" % ("PASS" if same else "FAIL", name,
                                     "byte-identical" if same else "DIFFERS"))
    print()
    print("Runs that did not finish cleanly")
    print_failures(parse, "parse")
    print_failures(e2e, "e2e")
    return 0


if __name__ == "__main__":
    sys.exit(main())
