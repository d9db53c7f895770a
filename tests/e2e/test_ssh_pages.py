"""The README's recipe for spreading many pages over other machines, end to
end: two private sshd on loopback ports stand for two remote hosts, and the
README's --sshlogin line runs a list of URLs over both. Every run must print
and exit exactly as the same URL run alone.

Each sshd has its own host key, configuration and authorized_keys in a
temporary folder and is stopped by its process id, and its sessions get a
home there; the client reads only a private configuration and known-hosts
file there, so nothing of the machine's or the user's own ssh set-up is read
or changed. Needs root (the
logins are root's) and sshd; otherwise the tests are skipped."""

import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import e2e
import test_many_pages as many
from nginx_fixture import NginxServer, free_port, stop_process

# sshd refuses to start unless it is called by its absolute path.
SSHD = "/usr/sbin/sshd"
# sshd's privilege separation needs this empty directory, owned by root.
PRIVSEP_DIR = "/run/sshd"
# How long a started sshd may take to greet.
START_SECONDS = 10

# The README's commands, as a user pastes them into bash. The host names are
# those of the private ssh configuration, which PARALLEL_SSH hands to parallel.
OVER_SSH = r"""parallel -j 16 --sshlogin host1,host2 --joblog jobs.tsv --results 'out/{#}' "printf '%s\n' {} | scrap" :::: urls.txt"""
WITH_RETRIES = r"""parallel -j 16 --retries 3 --sshlogin host1,host2 --joblog jobs.tsv --results 'out/{#}' "printf '%s\n' {} | scrap" :::: urls.txt"""
SSH_FAILED = r"""awk -F'\t' 'NR > 1 && $7 == 255' jobs.tsv"""
PROGRAM_FAILED = r"""awk -F'\t' 'NR > 1 && $7 == 1' jobs.tsv"""
# The README's advice for a host that takes 16 logins at once.
MAX_STARTUPS = "MaxStartups 64"

SSHD_CONFIG = """\
ListenAddress 127.0.0.1
Port {port}
HostKey {folder}/host_key
PidFile none
AuthorizedKeysFile {folder}/authorized_keys
# The keys live in a temporary folder, which is world-writable up the tree.
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
{max_startups}
# This machine's stand-in for a remote host with scrap on its PATH, and
# with a home of its own: the shell's start-up files in the real home are
# this machine's, not the host's.
SetEnv PATH={path} HOME={folder}/home
LogLevel ERROR
"""

# A login name of the README's line, mapped to one of the private servers.
HOST_CONFIG = """\
Host {name}
  HostName 127.0.0.1
  Port {port}
  HostKeyAlias {alias}
"""
CLIENT_CONFIG = """\
Host *
  User root
  IdentityFile {folder}/id
  IdentitiesOnly yes
  UserKnownHostsFile {folder}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
"""
# When this many runs have started, the lost host's server is stopped.
STOP_AFTER_RUNS = 40


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


def snapshot(directory):
    """Every folder and file under a directory, files with their size and
    change time; empty when the directory does not exist."""
    found = {}
    for root, _, names in os.walk(directory):
        found[root] = None
        for name in names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            found[path] = (info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    return found


def assert_unchanged(watched, before):
    """Fails when a folder's snapshot differs from the one taken before."""
    for directory in watched:
        if snapshot(directory) != before[directory]:
            raise AssertionError(directory + " changed")


class PrivateSshd:
    """One sshd in the foreground on a free loopback port, taking the logins
    of one user key. Raises SkipTest when it does not start."""

    def __init__(self, folder, path, user_key):
        self.name = os.path.basename(folder)
        self.folder = folder
        os.mkdir(folder)
        os.mkdir(os.path.join(folder, "home"))
        self.host_key = keygen(os.path.join(folder, "host_key"))
        with open(os.path.join(folder, "authorized_keys"), "w") as f:
            f.write(user_key + "\n")
        self.port = free_port()
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as f:
            f.write(SSHD_CONFIG.format(port=self.port, folder=folder, path=path,
                                       max_startups=MAX_STARTUPS))
        self.log_path = os.path.join(folder, "sshd.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not self.greets():
            self.stop()
            with open(self.log_path, "rb") as f:
                raise unittest.SkipTest("sshd did not start: " + f.read()[-500:].decode())

    def greets(self):
        """True once the server sends its version line."""
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    return s.recv(4).startswith(b"SSH-")
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        """Stops the listener; sessions under way end with their commands."""
        stop_process(self.process)


class SshPages(many.RecipeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the logins are root's: needs root")
        for tool in (SSHD, shutil.which("ssh"), shutil.which("ssh-keygen"),
                     shutil.which("parallel")):
            if tool is None or not os.access(tool, os.X_OK):
                raise unittest.SkipTest("needs sshd, ssh and GNU parallel "
                                        "(tools/deps.sh installs them)")
        watched = ["/etc/ssh", os.path.expanduser("~root/.ssh")]
        before = {d: snapshot(d) for d in watched}
        cls.addClassCleanup(assert_unchanged, watched, before)

        cls.top = tempfile.mkdtemp(prefix="scrap-ssh-")
        cls.addClassCleanup(shutil.rmtree, cls.top, ignore_errors=True)
        # sshd checks the permissions of the key folders and the ones above.
        os.chmod(cls.top, 0o755)
        if not os.path.isdir(PRIVSEP_DIR):
            os.makedirs(PRIVSEP_DIR, mode=0o755)
        cls.client = os.path.join(cls.top, "client")
        os.mkdir(cls.client)
        cls.user_key = keygen(os.path.join(cls.client, "id"))
        # scrap's folder and the system's only: the local PATH plays no part.
        cls.remote_path = os.pathsep.join([os.path.dirname(e2e.BINARY), "/usr/local/bin",
                                           "/usr/bin", "/bin"])
        cls.sshd1, cls.sshd2 = (cls.start_sshd(name) for name in ("sshd1", "sshd2"))
        cls.assert_logins_work()

        pages = {"p/%d.html" % i: many.ordinary_page(i) for i in range(170)}
        pages.update({"many/%d.html" % i: many.many_page(i) for i in range(10)})
        cls.server = NginxServer(pages).__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)
        # Bound and never listening: connections to it are refused.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.addClassCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        url = cls.server.url
        cls.urls = ([url("/p/%d.html" % i) for i in range(170)]
                    + [url("/many/%d.html" % i) for i in range(10)]
                    + [url("/missing/%d.html" % i) for i in range(10)]
                    + ["http://127.0.0.1:%d/%d" % (closed.getsockname()[1], i)
                       for i in range(10)])
        cls.alone = [e2e.run_scrap(u.encode() + b"\n") for u in cls.urls]
        cls.failed = {n for n, alone in enumerate(cls.alone, 1) if alone.returncode != 0}
        assert len(cls.failed) == 20, cls.failed

    @classmethod
    def start_sshd(cls, name):
        sshd = PrivateSshd(os.path.join(cls.top, name), cls.remote_path, cls.user_key)
        cls.addClassCleanup(sshd.stop)
        with open(os.path.join(cls.client, "known_hosts"), "a") as f:
            f.write(sshd.name + " " + sshd.host_key + "\n")
        return sshd

    @classmethod
    def assert_logins_work(cls):
        """Skips when the machine refuses root's key logins (a locked root
        account, say): then sshd runs but no recipe can."""
        config = os.path.join(cls.top, "probe_config")
        with open(config, "w") as f:
            f.write(HOST_CONFIG.format(name="probe", port=cls.sshd1.port, alias=cls.sshd1.name)
                    + CLIENT_CONFIG.format(folder=cls.client))
        probe = subprocess.run(["ssh", "-F", config, "probe", "true"], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        if probe.returncode != 0:
            raise unittest.SkipTest("no login to the private sshd: "
                                    + probe.stderr.decode(errors="replace")[-500:])

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="run-", dir=self.top)
        self.home = tempfile.mkdtemp(prefix="home-", dir=self.top)
        with open(os.path.join(self.work, "urls.txt"), "w") as f:
            f.write("".join(u + "\n" for u in self.urls))

    def logins(self, host1, host2):
        """The environment for the README's lines, with its logins host1 and
        host2 going to the given servers. No scrap on this side's PATH: the
        runs must find the remote one."""
        config = os.path.join(self.work, "ssh_config")
        with open(config, "w") as f:
            for name, sshd in (("host1", host1), ("host2", host2)):
                f.write(HOST_CONFIG.format(name=name, port=sshd.port, alias=sshd.name))
            f.write(CLIENT_CONFIG.format(folder=self.client))
        env = dict(os.environ, HOME=self.home, PARALLEL_SSH="ssh -F " + config)
        env.pop("PARALLEL", None)
        return env

    def run_recipe(self, command, env):
        self.assert_shown_in_readme(command)
        return many.run_shell(command, self.work, env)

    def job_log(self):
        """(host, exit status) of each run, by its number."""
        runs = {}
        for line in self.read("jobs.tsv").decode().splitlines()[1:]:
            fields = line.split("\t")
            runs[int(fields[0])] = (fields[1], int(fields[6]))
        self.assertEqual(sorted(runs), list(range(1, len(self.urls) + 1)))
        return runs

    def assert_like_alone(self, n, status):
        url, alone = self.urls[n - 1], self.alone[n - 1]
        self.assertEqual(self.read("out/%d" % n), alone.stdout, url)
        self.assertEqual(self.read("out/%d.err" % n), alone.stderr, url)
        self.assertEqual(status, alone.returncode, url)

    def listed(self, command, env):
        lines = self.run_recipe(command, env)[0].stdout.decode().splitlines()
        return {int(line.split("\t")[0]) for line in lines}

    def test_runs_over_two_hosts_equal_runs_alone(self):
        self.assert_shown_in_readme("  " + MAX_STARTUPS)
        env = self.logins(self.sshd1, self.sshd2)
        run, seconds = self.run_recipe(OVER_SSH, env)
        # No warning either: parallel's count of the logins a host allows
        # would show a MaxStartups too low for -j.
        self.assertEqual(run, e2e.Run(b"", b"", len(self.failed)))
        runs = self.job_log()
        for n, (_, status) in runs.items():
            self.assert_like_alone(n, status)
        self.assertEqual({host for host, _ in runs.values()}, {"host1", "host2"})
        self.assertEqual(self.listed(SSH_FAILED, env), set())
        self.assertEqual(self.listed(PROGRAM_FAILED, env), self.failed)

        shutil.rmtree(os.path.join(self.work, "out"))
        os.remove(os.path.join(self.work, "jobs.tsv"))
        local_env = dict(env, PATH=os.path.dirname(e2e.BINARY) + os.pathsep
                         + os.environ["PATH"])
        local, local_seconds = self.run_recipe(many.PARALLEL, local_env)
        self.assertEqual(local.returncode, len(self.failed), local.stderr[-500:])
        print("\n%d URLs, 16 at a time on each of two ssh hosts: %.1f s, %.0f pages/s; "
              "16 at a time here: %.1f s, %.0f pages/s"
              % (len(self.urls), seconds, len(self.urls) / seconds, local_seconds,
                 len(self.urls) / local_seconds))

    def run_losing_host2(self, command):
        """Runs the command with host2 stopped once some runs have started."""
        lost = self.start_sshd("lost-%s" % os.path.basename(self.work))
        env = self.logins(self.sshd1, lost)
        self.assert_shown_in_readme(command)
        out = os.path.join(self.work, "out")
        proc = subprocess.Popen(["bash", "-c", command], cwd=self.work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + many.BOUND_SECONDS
            while (time.monotonic() < deadline and proc.poll() is None
                   and len(glob.glob(os.path.join(out, "*.seq"))) < STOP_AFTER_RUNS):
                time.sleep(0.05)
            lost.stop()
            proc.wait(timeout=max(deadline - time.monotonic(), 1))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait()
        return env

    def assert_lost_with_host2(self, n, host):
        """Run n went to the stopped host: ssh's status and its message."""
        self.assertEqual(host, "host2")
        self.assertEqual(self.read("out/%d" % n), b"")
        self.assertIn(b"Connection refused", self.read("out/%d.err" % n))

    def test_a_lost_host_shows_as_ssh_status_255(self):
        env = self.run_losing_host2(OVER_SSH)
        runs = self.job_log()
        lost = {n for n, (_, status) in runs.items() if status == 255}
        self.assertTrue(lost, "no run went to the stopped host")
        for n, (host, status) in runs.items():
            if n in lost:
                self.assert_lost_with_host2(n, host)
            else:
                self.assert_like_alone(n, status)
        self.assertEqual(self.listed(SSH_FAILED, env), lost)
        self.assertEqual(self.listed(PROGRAM_FAILED, env), self.failed - lost)

    def test_retries_run_a_lost_host_s_share_elsewhere(self):
        self.run_losing_host2(WITH_RETRIES)
        # A run that fails for good keeps its last try, which may have gone
        # to the lost host; every other run ends as it does alone.
        for n, (host, status) in self.job_log().items():
            if n in self.failed and status == 255:
                self.assert_lost_with_host2(n, host)
            else:
                self.assert_like_alone(n, status)

if __name__ == "__main__":
    e2e.main()
