"""The Debian package, end to end: build it from this tree, check it with
lintian, install it, run the installed program against a page on loopback
and remove it again.

Needs root and apt-get or dpkg; otherwise every test is skipped. It never
touches an installation it did not make: when the package or its files are
already on the system, it skips."""

import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e
from scripted_server import ScriptedServer

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = "scrap"
INSTALLED_BINARY = "/usr/bin/scrap"
INSTALLED_MAN_PAGE = "/usr/share/man/man1/scrap.1.gz"
# apt waits this long for another package run on the machine to finish.
LOCK_WAIT_SECONDS = 300
PAGE = b'<html><body><div class="css-1d60yla ehesakb4"><a href="/found">x</a></div></body></html>'
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(PAGE), PAGE)

# Run in a session of its own, so it outlives the test even when the test is
# killed (a CTest timeout): when its standard input closes, it purges the
# package if it is still installed. Normally the test has removed it by then.
GUARD = r"""
import subprocess, sys, time
sys.stdin.buffer.read()
for _ in range(%d):
    state = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", sys.argv[1]],
                           capture_output=True, text=True).stdout
    if state in ("", "not-installed"):
        break
    if subprocess.run(["dpkg", "--purge", sys.argv[1]], capture_output=True).returncode == 0:
        break
    time.sleep(1)  # another package run holds the lock
""" % LOCK_WAIT_SECONDS


def package_state():
    """dpkg's state of the package: "" when dpkg has never heard of it."""
    return subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE],
                          capture_output=True, text=True).stdout


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root to install a package"
    for tool in ("dpkg", "dpkg-query", "dpkg-deb", "cmake", "cpack", "lintian"):
        if shutil.which(tool) is None:
            return f"needs the {tool} command"
    if package_state() not in ("", "not-installed"):
        return f"the {PACKAGE} package is already on this system; it is left alone"
    for path in (INSTALLED_BINARY, INSTALLED_MAN_PAGE):
        if os.path.lexists(path):
            return f"{path} already exists; it is left alone"
    return None


def run(command, **kwargs):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s%s" % (
            " ".join(command), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result.stdout


def build_package(directory):
    """Configures a release build of this tree and packs it; returns the .deb."""
    build = os.path.join(directory, "build")
    jobs = os.environ.get("SCRAP_JOBS", "2")
    run(["cmake", "-S", TOP, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DSCRAP_TESTS=OFF"])
    run(["cmake", "--build", build, "-j", jobs])
    run(["cpack", "-G", "DEB", "-B", os.path.join(directory, "out")], cwd=build)
    debs = glob.glob(os.path.join(directory, "out", "scrap_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one scrap_*.deb, found {debs}")
    return debs[0]


def install_command(deb):
    if shutil.which("apt-get"):
        return ["apt-get", "install", "-y", "-q", "--no-install-recommends",
                "-o", f"DPkg::Lock::Timeout={LOCK_WAIT_SECONDS}", deb]
    return ["dpkg", "-i", deb]


def remove_command():
    if shutil.which("apt-get"):
        return ["apt-get", "purge", "-y", "-q", "-o", f"DPkg::Lock::Timeout={LOCK_WAIT_SECONDS}",
                PACKAGE]
    return ["dpkg", "--purge", PACKAGE]


@unittest.skipIf(why_not_runnable() is not None, why_not_runnable() or "")
class Package(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="scrap-package-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)

    def test_installs_runs_like_the_tree_binary_and_removes(self):
        deb = build_package(self.directory)

        fields = run(["dpkg-deb", "-f", deb, "Package", "Depends"]).decode()
        self.assertIn("Package: scrap\n", fields)
        depends = [d.strip().split(" ")[0] for d in fields.split("Depends:")[1].split(",")]
        self.assertIn("libssl3", depends)
        # Read from the package, not the system: a minimal image may tell
        # dpkg to leave manual pages and documents out.
        unpacked = os.path.join(self.directory, "unpacked")
        run(["dpkg-deb", "-x", deb, unpacked])
        self.check_packed_man_page(unpacked)
        self.check_packed_copyright(unpacked)
        self.check_lintian_accepts(deb)

        guard = subprocess.Popen([sys.executable, "-c", GUARD, PACKAGE], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            try:
                run(install_command(deb), env=env)
                self.assertEqual(package_state(), "installed")
                self.assertTrue(os.access(INSTALLED_BINARY, os.X_OK))
                self.check_installed_run()
            finally:
                run(remove_command(), env=env)
        finally:
            guard.stdin.close()
            guard.wait()
        self.assertIn(package_state(), ("", "not-installed"))
        self.assertFalse(os.path.lexists(INSTALLED_BINARY))
        self.assertFalse(os.path.lexists(INSTALLED_MAN_PAGE))

    def check_packed_man_page(self, unpacked):
        with gzip.open(unpacked + INSTALLED_MAN_PAGE) as packed, \
                open(os.path.join(TOP, "doc", "scrap.1"), "rb") as source:
            self.assertEqual(packed.read(), source.read())

    def check_packed_copyright(self, unpacked):
        # The licence's own words, in the copyright file's indented form.
        with open(os.path.join(unpacked, "usr", "share", "doc", PACKAGE, "copyright")) as packed, \
                open(os.path.join(TOP, "LICENSE")) as source:
            copyright, license = packed.read(), source.read()
        self.assertIn("\nLicense: Expat\n", copyright)
        text = copyright.split("\nLicense: Expat\n", 1)[1]
        unindented = "".join("\n" if line == " .\n" else line[1:]
                             for line in text.splitlines(keepends=True))
        self.assertEqual(unindented, license[license.index("Permission is hereby granted"):])

    def check_lintian_accepts(self, deb):
        # Errors and warnings fail; the package's own overrides are applied.
        result = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def check_installed_run(self):
        # The same page through the installed program and the tree's own.
        outputs = []
        for binary in (INSTALLED_BINARY, e2e.BINARY):
            with ScriptedServer([[REPLY]]) as server:
                result = subprocess.run([binary], input=server.url("/").encode() + b"\n",
                                        capture_output=True, timeout=120)
            self.assertEqual((result.returncode, result.stderr), (0, b""), binary)
            outputs.append(result.stdout.replace(str(server.port).encode(), b"PORT"))
        self.assertIn(b'content: @["/found"]', outputs[0])
        self.assertEqual(outputs[0], outputs[1])

if __name__ == "__main__":
    e2e.main()
