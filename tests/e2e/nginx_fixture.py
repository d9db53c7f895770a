"""A real web server for end-to-end tests: nginx on a free loopback port, with
its configuration, prefix and pages in a temporary directory. It runs in the
foreground as one process and is stopped by its process id."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 32; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    types {{ text/html html; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        server_name localhost;
        root {prefix}/www;
        absolute_redirect off;
        location = /old {{ return 302 /page.html; }}
        location = /older {{ return 301 /old; }}
        location = /absolute {{ return 307 http://127.0.0.1:{port}/page.html; }}
        location /filtered/ {{ sub_filter 'GO' 'go'; }}
        {extra}
    }}
}}
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(process):
    """Stops a server by its process id: asked first, then killed."""
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


class NginxServer:
    """pages: {relative path: bytes} served from the document root."""

    def __init__(self, pages, extra_config=""):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        self.prefix = tempfile.mkdtemp(prefix="scrap-nginx-")
        self.process = None
        os.mkdir(os.path.join(self.prefix, "tmp"))
        for path, body in pages.items():
            full = os.path.join(self.prefix, "www", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(body)
        self._extra = extra_config

    def url(self, target="/"):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def __enter__(self):
        for _ in range(5):
            self.port = free_port()
            config = os.path.join(self.prefix, "nginx.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(prefix=self.prefix, port=self.port, extra=self._extra))
            self.process = subprocess.Popen(
                [self.binary, "-p", self.prefix, "-c", config, "-e",
                 os.path.join(self.prefix, "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return self
            self._stop_process()
        self._cleanup()
        raise RuntimeError("nginx did not start")

    def __exit__(self, *exc):
        self._stop_process()
        self._cleanup()

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop_process(self):
        if self.process is None:
            return
        stop_process(self.process)
        self.process = None

    def _cleanup(self):
        shutil.rmtree(self.prefix, ignore_errors=True)
