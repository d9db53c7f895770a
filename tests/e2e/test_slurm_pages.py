"""The README's job array on a Slurm cluster, end to end: a one-node cluster
of its own (munged, slurmctld and slurmd from a temporary folder, on free
loopback ports, through SLURM_CONF) runs the README's lines as written. Every
run must print and exit exactly as the same URL run alone. Then the node is
lost while an array runs: the README's listing must name exactly the URLs
whose runs never ended, and its rerun must complete them. Nothing under /etc
changes, and every process of the cluster is stopped by its id."""

import concurrent.futures
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import e2e
import test_many_pages as many
from nginx_fixture import free_port, stop_process
from test_ssh_pages import assert_unchanged, snapshot

# The README's lines, as a user pastes them into bash.
SCRIPT = r"""#!/bin/sh
#SBATCH --job-name=scrap
#SBATCH --cpus-per-task=16
#SBATCH --output=out/task-%A_%a.log
#SBATCH --no-requeue
# Task i of k runs lines i+1, i+1+k, i+1+2k... of the numbered list in $1.
i=$((SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN)) k=$SLURM_ARRAY_TASK_COUNT
awk -v i="$i" -v k="$k" '(NR - 1) % k == i' "$1" | xargs -d '\n' -n 1 -P 16 sh -c \
  'n=${1%% *}; printf "%s\n" "${1#* }" | scrap >"out/$n" 2>"out/$n.err"; echo $? >"out/$n.status"' sh"""
NUMBER = r"""nl -ba -w1 -s' ' urls.txt > todo.txt"""
SUBMIT = r"""mkdir -p out && sbatch --array=0-9 pages.sbatch todo.txt"""
FAILED = r"""grep -lvx 0 out/*.status"""
NEVER_RAN = r"""while IFS= read -r line; do [ -s "out/${line%% *}.status" ] || printf '%s\n' "$line"; done < todo.txt > missing.txt"""
RERUN = r"""sbatch --array=0-9 pages.sbatch missing.txt"""

SLURM_CONF = """\
ClusterName=scrap
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={controller_port}
SlurmdPort={node_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={folder}/munge.socket
CredType=cred/munge
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
PlugStackConfig={folder}/plugstack.conf
# A container has no cgroup of its own to give a job: processes are
# followed by their parents and tasks are not bound to CPUs.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# One node runs the tasks one after another: start the next as soon as one
# ends, instead of up to 3 s later.
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
ReturnToService=2
# The README's tasks ask for 16 CPUs, whatever this machine has.
SlurmdParameters=config_overrides
NodeName={node} NodeAddr=127.0.0.1 CPUs=16 State=UNKNOWN
PartitionName=pages Nodes={node} Default=YES MaxTime=INFINITE State=UP
"""
NODE = "node1"
COMMANDS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "scontrol", "sinfo")
# How long a daemon may take to be ready, and an array of the README's
# 200 pages to end (about 11 s here, with 16-CPU tasks one at a time).
START_SECONDS = 20
ARRAY_SECONDS = 60
# Pages the server answers before it holds every request, once the node is
# to be lost: the first task's 20 runs and some of the second's.
ANSWERED_BEFORE_LOSS = 30
PAGES = 190
MISSING_PAGES = 10


class GatedPages(e2e.LoopbackServer):
    """Serves /p/N.html on a free loopback port, a 404 for anything else,
    and records what it answered. Once held, it answers no more until
    released: the runs it holds have started and cannot end."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answered = []
        self.first_request = None
        self.limit = None
        self.held = 0
        self.released = threading.Event()
        self.released.set()
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if not gate.admit(self.path):
                    return
                match = re.fullmatch(r"/p/(\d+)\.html", self.path)
                if match and int(match.group(1)) < PAGES:
                    body, status = many.ordinary_page(int(match.group(1))), 200
                else:
                    body, status = b"not here", 404
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(Handler)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def admit(self, path):
        with self.lock:
            if self.first_request is None:
                self.first_request = time.monotonic()
            if self.limit is None or len(self.answered) < self.limit:
                self.answered.append(path)
                return True
            self.held += 1
        self.released.wait()
        return False

    def reset(self, limit=None):
        with self.lock:
            self.answered, self.first_request, self.limit, self.held = [], None, limit, 0
            if limit is None:
                self.released.set()
            else:
                self.released.clear()

    def close(self):
        self.released.set()
        super().close()


def processes():
    """(pid, session id, command name) of every process of the machine."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        command = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        found.append((int(name), int(fields[3]), command))
    return found


def environ_has(pid, entry):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return entry in f.read().split(b"\0")
    except OSError:
        return False


def kill_until_gone(pick):
    """SIGKILLs the processes pick() names, by their ids, until none is left
    (a dying xargs may have started one more)."""
    for _ in range(50):
        pids = pick()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    raise AssertionError("processes %s outlived SIGKILL" % pick())


class Cluster:
    """munged, slurmctld and slurmd in the foreground, with their keys,
    sockets, state and logs in one folder. Raises SkipTest when one does not
    start; stop() ends them and every job step they left, by id."""

    def __init__(self, folder, path):
        self.folder = folder
        self.conf = os.path.join(folder, "slurm.conf")
        self.conf_entry = ("SLURM_CONF=" + self.conf).encode()
        self.env = dict(os.environ, SLURM_CONF=self.conf, PATH=path)
        self.daemons = {}
        self.step_sessions = set()
        for name in ("state", "spool"):
            os.mkdir(os.path.join(folder, name))
        key = os.path.join(folder, "munge.key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(os.urandom(1024))
        open(os.path.join(folder, "plugstack.conf"), "w").close()
        with open(self.conf, "w") as f:
            f.write(SLURM_CONF.format(host=socket.gethostname().split(".")[0], folder=folder,
                                      controller_port=free_port(), node_port=free_port(),
                                      node=NODE))
        socket_path = os.path.join(folder, "munge.socket")
        self.start("munged", ["munged", "-F", "--key-file=" + key, "--socket=" + socket_path,
                              "--pid-file=" + os.path.join(folder, "munged.pid"),
                              "--seed-file=" + os.path.join(folder, "munged.seed"),
                              "--log-file=" + os.path.join(folder, "munged.log")],
                   lambda: os.path.exists(socket_path))
        self.start("slurmctld", ["slurmctld", "-D"], lambda: self.query(["sinfo", "-h"]))
        self.start_node()

    def start(self, name, command, ready):
        log = open(os.path.join(self.folder, name + ".out"), "wb")
        with log:
            self.daemons[name] = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                                  stdout=log, stderr=log)
        deadline = time.monotonic() + START_SECONDS
        while not ready():
            if self.daemons[name].poll() is not None or time.monotonic() > deadline:
                with open(log.name, "rb") as f:
                    said = f.read()[-800:].decode(errors="replace")
                self.stop()
                raise unittest.SkipTest("%s did not start: %s" % (name, said))
            time.sleep(0.1)

    def start_node(self):
        self.start("slurmd", ["slurmd", "-D", "-N", NODE], lambda: self.node_state() == "idle")

    def query(self, command):
        result = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        return result.stdout if result.returncode == 0 else None

    def node_state(self):
        return (self.query(["sinfo", "-h", "-n", NODE, "-o", "%T"]) or "").strip()

    def wait_for_job(self, job):
        deadline = time.monotonic() + ARRAY_SECONDS
        while self.query(["squeue", "-h", "-j", job, "-o", "%i"]) != "":
            if time.monotonic() > deadline:
                raise AssertionError("job %s still queued after %d s:\n%s" % (
                    job, ARRAY_SECONDS, self.query(["squeue", "-j", job])))
            time.sleep(0.1)

    def job_steps(self):
        """The ids of slurmd's job steps and of everything they run: each
        step leads a session of its own, which outlives it."""
        found = processes()
        self.step_sessions |= {sid for pid, sid, command in found
                               if command == "slurmstepd" and environ_has(pid, self.conf_entry)}
        return [pid for pid, sid, _ in found if sid in self.step_sessions]

    def lose_node(self):
        """As when the node goes down: slurmd and every job on it die at once."""
        node = self.daemons.pop("slurmd")
        os.kill(node.pid, signal.SIGKILL)
        node.wait()
        kill_until_gone(self.job_steps)

    def stop(self):
        kill_until_gone(self.job_steps)
        for name in ("slurmd", "slurmctld", "munged"):
            if name in self.daemons:
                stop_process(self.daemons.pop(name))
        # What the daemons started (slurmctld's script helper) carries the
        # cluster's SLURM_CONF; this test itself does not.
        kill_until_gone(lambda: [pid for pid, _, _ in processes()
                                 if environ_has(pid, self.conf_entry)])


class SlurmPages(many.RecipeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the daemons run as root: needs root")
        for tool in COMMANDS:
            if shutil.which(tool, path=os.environ["PATH"] + ":/usr/sbin:/sbin") is None:
                raise unittest.SkipTest("needs munge and slurm-wlm (tools/deps.sh installs them)")
        watched = ["/etc/slurm", "/etc/munge"]
        before = {d: snapshot(d) for d in watched}
        cls.addClassCleanup(assert_unchanged, watched, before)

        cls.top = tempfile.mkdtemp(prefix="scrap-slurm-")
        cls.addClassCleanup(shutil.rmtree, cls.top, ignore_errors=True)
        # munged wants every folder above its socket open to all.
        os.chmod(cls.top, 0o755)
        cls.server = GatedPages()
        cls.addClassCleanup(cls.server.close)
        cls.urls = ([cls.server.url("/p/%d.html" % i) for i in range(PAGES)]
                    + [cls.server.url("/missing/%d.html" % i) for i in range(MISSING_PAGES)])
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            cls.alone = list(pool.map(lambda u: e2e.run_scrap(u.encode() + b"\n"), cls.urls))
        cls.failed = {n for n, alone in enumerate(cls.alone, 1) if alone.returncode != 0}
        assert len(cls.failed) == MISSING_PAGES, cls.failed

        cluster = os.path.join(cls.top, "cluster")
        os.mkdir(cluster, 0o755)
        path = os.pathsep.join([os.path.dirname(e2e.BINARY), os.environ["PATH"], "/usr/sbin"])
        cls.cluster = Cluster(cluster, path)
        cls.addClassCleanup(cls.cluster.stop)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="run-", dir=self.top)
        with open(os.path.join(self.work, "urls.txt"), "w") as f:
            f.write("".join(u + "\n" for u in self.urls))
        self.assert_shown_in_readme(SCRIPT)
        with open(os.path.join(self.work, "pages.sbatch"), "w") as f:
            f.write(SCRIPT + "\n")
        self.server.reset()

    def shell(self, command):
        self.assert_shown_in_readme(command)
        result = subprocess.run(["bash", "-c", command], cwd=self.work, env=self.cluster.env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=ARRAY_SECONDS)
        return result

    def submit(self, command):
        """Runs a submitting line; returns the job's id."""
        result = self.shell(command)
        self.assertEqual(result.returncode, 0, result.stderr)
        match = re.fullmatch(r"Submitted batch job (\d+)\n", result.stdout)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        return match.group(1)

    def statuses(self):
        """Exit status of each run that wrote one, by its number. A status
        file is made empty before its run writes the number into it, so one
        still empty is a run not yet ended."""
        found = {}
        for name in os.listdir(os.path.join(self.work, "out")):
            if name.endswith(".status"):
                text = self.read("out/" + name)
                if text.strip():
                    found[int(name[:-len(".status")])] = int(text)
        return found

    def assert_like_alone(self, runs):
        for n in runs:
            url, alone = self.urls[n - 1], self.alone[n - 1]
            self.assertEqual(self.read("out/%d" % n), alone.stdout, url)
            self.assertEqual(self.read("out/%d.err" % n), alone.stderr, url)
            self.assertEqual(int(self.read("out/%d.status" % n)), alone.returncode, url)

    def never_ran(self):
        """The runs the README's listing names, by their numbers."""
        result = self.shell(NEVER_RAN)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        listed = {}
        for line in self.read("missing.txt").decode().splitlines():
            n, url = line.split(" ", 1)
            listed[int(n)] = url
        for n, url in listed.items():
            self.assertEqual(url, self.urls[n - 1])
        return set(listed)

    def assert_task_logs_empty(self):
        for name in os.listdir(os.path.join(self.work, "out")):
            if name.startswith("task-"):
                self.assertEqual(self.read("out/" + name), b"", name)

    def test_array_runs_equal_runs_alone(self):
        self.assertEqual(self.shell(NUMBER).returncode, 0)
        submitted = time.monotonic()
        job = self.submit(SUBMIT)
        self.cluster.wait_for_job(job)
        ended = max(os.stat(os.path.join(self.work, "out", "%d.status" % n)).st_mtime
                    for n in range(1, len(self.urls) + 1))
        ended -= time.time() - time.monotonic()
        print("\n%d URLs through the array: %.1f s, %.1f pages/s; first run %.2f s "
              "after submission" % (len(self.urls), ended - submitted,
                                    len(self.urls) / (ended - submitted),
                                    self.server.first_request - submitted))

        all_runs = range(1, len(self.urls) + 1)
        self.assertEqual(sorted(self.statuses()), list(all_runs))
        self.assert_like_alone(all_runs)
        self.assert_task_logs_empty()
        failed = self.shell(FAILED)
        self.assertEqual(sorted(failed.stdout.split()),
                         sorted("out/%d.status" % n for n in self.failed))
        self.assertEqual(self.never_ran(), set())

    def test_listing_names_the_runs_a_lost_node_never_ended(self):
        self.assertEqual(self.shell(NUMBER).returncode, 0)
        self.server.reset(limit=ANSWERED_BEFORE_LOSS)
        job = self.submit(SUBMIT)
        deadline = time.monotonic() + ARRAY_SECONDS
        while len(self.statuses()) < ANSWERED_BEFORE_LOSS or self.server.held == 0:
            self.assertLess(time.monotonic(), deadline, "the array did not reach the gate")
            time.sleep(0.05)
        self.cluster.lose_node()
        # What the controller concludes once the node stops answering its
        # pings, without the minutes of waiting: the node is down, and its
        # tasks with it. scancel ends the tasks still waiting.
        self.assertIsNotNone(self.cluster.query(
            ["scontrol", "update", "NodeName=" + NODE, "State=DOWN", "Reason=lost"]))
        self.assertIsNotNone(self.cluster.query(["scancel", job]))
        self.cluster.wait_for_job(job)

        answered = {self.urls.index(self.server.url(path)) + 1 for path in self.server.answered}
        self.assertEqual(len(answered), ANSWERED_BEFORE_LOSS)
        self.assertEqual(set(self.statuses()), answered)
        self.assert_like_alone(answered)
        self.assertEqual(self.never_ran(), set(range(1, len(self.urls) + 1)) - answered)

        self.server.reset()
        self.cluster.start_node()
        self.cluster.wait_for_job(self.submit(RERUN))
        all_runs = range(1, len(self.urls) + 1)
        self.assertEqual(sorted(self.statuses()), list(all_runs))
        self.assert_like_alone(all_runs)
        self.assertEqual(self.never_ran(), set())


if __name__ == "__main__":
    e2e.main()
