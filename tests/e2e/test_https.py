"""Pages fetched over TLS by the real binary, with a test CA put in place of
the system's CA bundle inside a private mount namespace."""

import http.server
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import e2e

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Every place the program looks for CA certificates, in its order.
CA_LOCATIONS = [
    SYSTEM_BUNDLE,
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/usr/share/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/certs",
    "/data/data/com.termux/files/usr/etc/tls/cert.pem",
    "/system/etc/security/cacerts",
]

PAGE = b'<html><body><div class="css-1d60yla ehesakb4"><a href="/found">x</a></div></body></html>'


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root to make a private mount namespace"
    for tool in ("unshare", "mount", "openssl"):
        if shutil.which(tool) is None:
            return f"needs the {tool} command"
    if not os.path.isfile(SYSTEM_BUNDLE):
        return f"needs a CA bundle file at {SYSTEM_BUNDLE} to cover"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace here: " + probe.stderr.decode(errors="replace")
    return None


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Authority:
    """A CA made for this run, and the server certificates it signs."""

    def __init__(self, directory, name):
        self.directory = directory
        self.name = name
        self.certificate = os.path.join(directory, f"{name}-ca.pem")
        self.key = os.path.join(directory, f"{name}-ca.key")
        self.serial = 0
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", f"/CN={name} test CA", "-keyout", self.key,
                "-out", self.certificate, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, common_name, alt_names):
        self.serial += 1
        stem = os.path.join(self.directory, f"{self.name}-leaf{self.serial}")
        with open(stem + ".ext", "w") as ext:
            ext.write(f"subjectAltName={alt_names}\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", f"/CN={common_name}", "-keyout", stem + ".key",
                "-out", stem + ".csr")
        openssl("x509", "-req", "-in", stem + ".csr", "-CA", self.certificate, "-CAkey",
                self.key, "-set_serial", str(self.serial), "-days", "2", "-extfile",
                stem + ".ext", "-out", stem + ".pem")
        return stem + ".pem", stem + ".key"


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class HttpsServer:
    """An HTTPS server on 127.0.0.1, on a thread of this process."""

    def __init__(self, certificate, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PageHandler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class ToCloseServer:
    """A TLS server on 127.0.0.1 that answers one request with a page framed
    only by the end of the connection, and then ends the session with its
    close notification (notify) or drops the connection without it, as a
    cut made on the path looks."""

    def __init__(self, certificate, key, notify):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.notify = notify
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            plain, _ = self.listener.accept()
            with self.context.wrap_socket(plain, server_side=True) as conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(4096)
                    if not piece:
                        return
                    data += piece
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + PAGE)
                if self.notify:
                    conn.unwrap().close()
        except OSError:
            pass

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()


class ClientCertificateServer:
    """openssl s_server on 127.0.0.1, speaking only the given protocol version
    and requiring a client certificate, which this client never sends. Stopped
    by its process id."""

    def __init__(self, certificate, key, authority, protocol):
        self.process = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate, "-key", key,
             "-CAfile", authority, "-Verify", "1", protocol, "-www"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = None
        for line in self.process.stdout:
            found = re.match(rb"ACCEPT 127\.0\.0\.1:(\d+)$", line.strip())
            if found:
                self.port = int(found.group(1))
                break
        if self.port is None:
            self.close()
            raise RuntimeError("openssl s_server did not start")

    def close(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process.stdout.close()


def trace_pattern(frames):
    """A report's trace lines: each file and routine exactly, any line number."""
    return b"".join(re.escape(file) + rb"\(\d+\) +" + re.escape(routine) + b"\n"
                    for file, routine in frames)


@unittest.skipIf(why_not_runnable() is not None, why_not_runnable() or "")
class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="scrap-https-")
        cls.trusted = Authority(cls.directory, "trusted")
        cls.stranger = Authority(cls.directory, "stranger")
        cls.junk = os.path.join(cls.directory, "junk.crt")
        with open(cls.junk, "w") as junk:
            junk.write("not a certificate\n")
        cls.empty_directory = os.path.join(cls.directory, "empty")
        os.mkdir(cls.empty_directory)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def serve(self, authority, common_name, alt_names):
        server = HttpsServer(*authority.issue(common_name, alt_names))
        self.addCleanup(server.close)
        return server.port

    def run_with_bundle(self, url, bundle, cover_other_locations=False):
        """Runs the binary with bundle mounted over the system's CA bundle."""
        mounts = [(bundle, SYSTEM_BUNDLE)]
        if cover_other_locations:
            for location in CA_LOCATIONS[1:]:
                if os.path.isdir(location):
                    mounts.append((self.empty_directory, location))
                elif os.path.exists(location):
                    mounts.append((self.junk, location))
        script = " && ".join(f"mount --bind {shlex.quote(source)} {shlex.quote(target)}"
                             for source, target in mounts)
        script += ' && exec "$0"'
        return e2e.run_scrap(url.encode() + b"\n", timeout=60,
                             argv_prefix=("unshare", "-m", "sh", "-c", script))

    def assert_harvested(self, run):
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith(e2e.PROMPT), run.stdout[:200])
        self.assertIn(b'content: @["/found"])])', run.stdout.splitlines()[-1])
        self.assertEqual(run.stderr, b"")

    def assert_failed(self, run, last_line):
        self.assertEqual(run.returncode, 1, run.stdout[-300:])
        self.assertEqual(e2e.error_line(run), last_line)

    def test_page_over_tls_by_name_and_by_address(self):
        port = self.serve(self.trusted, "localhost", "DNS:localhost,IP:127.0.0.1")
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host=host):
                run = self.run_with_bundle(f"https://{host}:{port}/", self.trusted.certificate)
                self.assert_harvested(run)

    def test_certificate_for_another_host_is_refused(self):
        # A DNS name overrules the subject's name, as other clients check it.
        for common_name, alt_names in (("other.test", "DNS:other.test"),
                                       ("localhost", "DNS:other.example")):
            with self.subTest(common_name=common_name, alt_names=alt_names):
                port = self.serve(self.trusted, common_name, alt_names)
                run = self.run_with_bundle(f"https://localhost:{port}/", self.trusted.certificate)
                self.assert_failed(
                    run, b"Error: unhandled exception: SSL Certificate check failed. [SslError]")

    def test_page_to_the_close_needs_the_close_notification(self):
        certificate, key = self.trusted.issue("localhost", "DNS:localhost")
        for notify in (True, False):
            with self.subTest(notify=notify):
                server = ToCloseServer(certificate, key, notify)
                self.addCleanup(server.close)
                run = self.run_with_bundle(f"https://localhost:{server.port}/",
                                           self.trusted.certificate)
                if notify:
                    self.assert_harvested(run)
                    continue
                line = e2e.error_line(run)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(line.startswith(b"Error: unhandled exception: "), line)
                self.assertIn(b"unexpected eof while reading", line)
                self.assertTrue(line.endswith(b" [SslError]"), line)

    def test_a_server_requiring_a_client_certificate_refuses_with_its_alert(self):
        # Under TLS 1.3 the refusal comes after the client's side of the
        # handshake, as the reply is awaited; under TLS 1.2 within it.
        certificate, key = self.trusted.issue("localhost", "DNS:localhost")
        reply = [(b"web_client.cpp", b"sendRequest"), (b"web_client.cpp", b"readReply"),
                 (b"web_client.cpp", b"readHead"), (b"buffered_reader.cpp", b"receiveLine")]
        handshake = [(b"web_client.cpp", b"sendRequest"), (b"web_client.cpp", b"ensureConnection"),
                     (b"web_client.cpp", b"openTransport"), (b"transport.cpp", b"startTls")]
        cases = [
            ("-tls1_3", reply, b"error:0A00045C:SSL routines::tlsv13 alert certificate required"),
            ("-tls1_2", handshake, b"error:0A000410:SSL routines::sslv3 alert handshake failure"),
        ]
        for protocol, frames, text in cases:
            with self.subTest(protocol=protocol):
                server = ClientCertificateServer(certificate, key, self.trusted.certificate,
                                                 protocol)
                self.addCleanup(server.close)
                url = b"https://localhost:%d/" % server.port
                run = self.run_with_bundle(url.decode(), self.trusted.certificate)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, e2e.PROMPT + b"given url is: " + url + b"\n")
                frames = [(b"main.cpp", b"main"), (b"web_client.cpp", b"fetchPage"), *frames,
                          (b"transport.cpp", b"reportTransportFailure"),
                          (b"tls_library.cpp", b"tlsErrorText")]
                expected = (trace_pattern(frames) + re.escape(
                    b"Error: unhandled exception: " + text + b" [SslError]\n"))
                self.assertRegex(run.stderr, b"^" + expected + b"$")

    def test_certificate_from_an_unknown_authority_is_refused(self):
        port = self.serve(self.stranger, "localhost", "DNS:localhost")
        run = self.run_with_bundle(f"https://localhost:{port}/", self.trusted.certificate)
        line = e2e.error_line(run)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(line.startswith(b"Error: unhandled exception: "), line)
        self.assertIn(b"certificate verify failed", line)
        self.assertTrue(line.endswith(b" [SslError]"), line)

    def test_no_ca_certificates_ends_the_run_before_the_prompt(self):
        # Even a plain http URL never gets as far as the prompt.
        run = self.run_with_bundle("http://127.0.0.1:9/", self.junk, cover_other_locations=True)
        self.assertEqual(run.stdout, b"")
        self.assert_failed(run, b"Error: unhandled exception: No SSL/TLS CA certificates found. [IOError]")


if __name__ == "__main__":
    e2e.main()
