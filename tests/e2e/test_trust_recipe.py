"""The README's way to trust a private CA, end to end: a server whose
certificate a made-up CA signed is refused, and after the README's two
commands add that CA to the system store, the page is harvested.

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
        script += "cd %s && { %s; } >commands.log 2>&1 && exec \"$0\"" % (
            shlex.quote(self.folder), commands.replace("\n", " && ") if commands else "true")
        run = e2e.run_scrap(self.url + b"\n", timeout=120,
                            argv_prefix=("unshare", "-m", "sh", "-c", script))
        with open(os.path.join(self.folder, "commands.log"), "rb") as f:
            self.assertEqual(run.stdout[:len(e2e.PROMPT)], e2e.PROMPT, f.read())
        return run

    def test_a_private_ca_is_trusted_once_in_the_system_store(self):
        with open(many.README) as f:
            self.assertIn("".join("    " + line + "\n" for line in ADD_CA.split("\n")), f.read())
        before = digest(SYSTEM_BUNDLE)

        refused = self.run_in_namespace("")
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn(b"certificate verify failed", e2e.error_line(refused))
        self.assertTrue(e2e.error_line(refused).endswith(b"[SslError]"), refused.stderr)

        trusted = self.run_in_namespace(ADD_CA)
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.assertEqual(trusted.stderr, b"")
        self.assertIn(b'content: @["/found"])])', trusted.stdout.splitlines()[-1])
        self.assertEqual(digest(SYSTEM_BUNDLE), before)


if __name__ == "__main__":
    e2e.main()
