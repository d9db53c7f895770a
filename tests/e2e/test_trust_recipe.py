"""The README's way to trust a private CA, end to end: a server whose
certificate a made-up CA signed is refused, and after the README's two
commands add that CA to the system store, the page is harvested. The
README's two commands that take it out again leave the server refused and
no link in the store pointing at nothing.

The commands run inside a private mount namespace, over copies of the
store's folders, so the machine's own store never changes; the store's
hooks, which would record the change elsewhere, are covered by an empty
folder. Needs root; otherwise the test is skipped."""

import hashlib
import os
import shlex
import shutil
import tempfile
import unittest

import e2e
import test_many_pages as many
from test_https import Authority, HttpsServer, SYSTEM_BUNDLE, why_not_runnable

# The README's commands, run from a folder holding my-ca.crt.
ADD_CA = """cp my-ca.crt /usr/local/share/ca-certificates/
update-ca-certificates"""
REMOVE_CA = """rm /usr/local/share/ca-certificates/my-ca.crt
update-ca-certificates --fresh"""
STORE = "/etc/ssl/certs"
LOCAL_CAS = "/usr/local/share/ca-certificates"
HOOKS = "/etc/ca-certificates/update.d"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def unavailable():
    reason = why_not_runnable()
    if reason is None and shutil.which("update-ca-certificates") is None:
        reason = "needs update-ca-certificates (the ca-certificates package)"
    if reason is None and not os.path.isdir(LOCAL_CAS):
        reason = "needs " + LOCAL_CAS
    return reason


@unittest.skipIf(unavailable() is not None, unavailable() or "")
class TrustRecipe(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="scrap-trust-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        authority = Authority(self.folder, "private")
        server = HttpsServer(*authority.issue("localhost", "DNS:localhost,IP:127.0.0.1"))
        self.addCleanup(server.close)
        self.url = b"https://127.0.0.1:%d/" % server.port
        shutil.copy(authority.certificate, os.path.join(self.folder, "my-ca.crt"))
        # Copies that the namespace's mounts put in place of the real folders.
        self.mounts = []
        for name, real in (("store", STORE), ("local", LOCAL_CAS)):
            copy = os.path.join(self.folder, name)
            shutil.copytree(real, copy, symlinks=True)
            self.mounts.append((copy, real))
        if os.path.isdir(HOOKS):
            empty = os.path.join(self.folder, "no-hooks")
            os.mkdir(empty)
            self.mounts.append((empty, HOOKS))

    def run_in_namespace(self, commands):
        """Runs the commands, then the binary, in a private mount namespace."""
        script = "".join("mount --bind %s %s && " % (shlex.quote(copy), shlex.quote(real))
                         for copy, real in self.mounts)
        # What the commands print (rehash warns about the bundle) is theirs.
        # The store's links that point at nothing, as the namespace sees
        # them, go to dangling.txt.
        script += ("cd %s && { %s; } >commands.log 2>&1 && find -L %s -type l >dangling.txt"
                   " && exec \"$0\"") % (
            shlex.quote(self.folder), commands.replace("\n", " && ") if commands else "true",
            STORE)
        run = e2e.run_scrap(self.url + b"\n", timeout=120,
                            argv_prefix=("unshare", "-m", "sh", "-c", script))
        with open(os.path.join(self.folder, "commands.log"), "rb") as f:
            self.assertEqual(run.stdout[:len(e2e.PROMPT)], e2e.PROMPT, f.read())
        return run

    def dangling(self):
        with open(os.path.join(self.folder, "dangling.txt")) as f:
            return f.read()

    def assert_refused(self, run):
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertIn(b"certificate verify failed", e2e.error_line(run))
        self.assertTrue(e2e.error_line(run).endswith(b"[SslError]"), run.stderr)

    def test_a_private_ca_is_trusted_once_in_the_system_store_and_not_after(self):
        with open(many.README) as f:
            readme = f.read()
        for commands in (ADD_CA, REMOVE_CA):
            self.assertIn("".join("    " + line + "\n" for line in commands.split("\n")), readme)
        before = digest(SYSTEM_BUNDLE)

        self.assert_refused(self.run_in_namespace(""))
        dangling_before = self.dangling()

        trusted = self.run_in_namespace(ADD_CA)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.assertEqual(trusted.stderr, b"")
        self.assertIn(b'content: @["/found"])])', trusted.stdout.splitlines()[-1])
        self.assertTrue(os.path.islink(os.path.join(self.folder, "store", "my-ca.pem")))

        self.assert_refused(self.run_in_namespace(REMOVE_CA))
        self.assertEqual(self.dangling(), dangling_before)
        self.assertFalse(os.path.lexists(os.path.join(self.folder, "store", "my-ca.pem")))
        self.assertEqual(digest(SYSTEM_BUNDLE), before)


if __name__ == "__main__":
    e2e.main()
