"""Starts `pallun serve` for a test: a free loopback port, a scratch data folder.

    with Server(pallun, "--max-size", "1000") as server:
        requests.get(server.url)
        server.files("uploads")   # {name: bytes} of drive C's uploads folder

The server runs with its defaults except the port and the data folder; extra
arguments are passed on. On leaving, it is stopped with SIGTERM and must exit
with status 0; its access log (standard error) is kept in `server.log`.
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

START_TIMEOUT = 20
STOP_TIMEOUT = 30


class Server:
    def __init__(self, pallun, *args, data=None, preexec_fn=None):
        self.pallun = pallun
        self.preexec_fn = preexec_fn
        self.args = list(args)
        self.scratch = tempfile.mkdtemp(prefix="pallun-serve-")
        self.data = data or os.path.join(self.scratch, "data")
        self.process = None
        self.url = None
        self.log = ""
        self.stdout = ""
        self.exit_code = None
        self._err_lines = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, tb):
        try:
            if self.process and self.process.poll() is None:
                self.stop()
        finally:
            shutil.rmtree(self.scratch, ignore_errors=True)
        if kind is None and self.exit_code not in (0, None):
            raise AssertionError("pallun serve exited with %s\n%s" % (self.exit_code, self.log))

    def start(self):
        self.process = subprocess.Popen(
            # No drain period unless a test asks for one: the fixture's stop is at once.
            [self.pallun, "serve", "--listen", "127.0.0.1:0", "--data", self.data]
            + ([] if "--drain-seconds" in self.args else ["--drain-seconds", "0"]) + self.args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=self.preexec_fn)
        # Standard error is read on a thread so that a chatty log never blocks the server.
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._err_thread.start()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            line = self.process.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            self.stdout += line
            found = re.search(r"listening on (http://\S+)", line)
            if found:
                self.url = found.group(1)
                return
        self.process.kill()
        self.process.wait()
        raise AssertionError("pallun serve did not start:\n%s%s" % (self.stdout, "".join(self._err_lines)))

    def _read_err(self):
        for raw in self.process.stderr:
            self._err_lines.append(raw.decode("utf-8", "replace"))

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1].strip("/"))

    def signal(self, number=signal.SIGTERM):
        self.process.send_signal(number)

    def stop(self):
        """SIGTERM, then waits for the exit; returns the exit status."""
        self.signal(signal.SIGTERM)
        return self.wait()

    def wait(self):
        try:
            self.exit_code = self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.exit_code = self.process.wait()
        self.stdout += self.process.stdout.read().decode("utf-8", "replace")
        self._err_thread.join(5)
        self.log = "".join(self._err_lines)
        return self.exit_code

    def current_log(self):
        return "".join(self._err_lines)

    def wait_for_log(self, *needles, timeout=10):
        """The log once it holds every needle; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.current_log()
            if all(n in log for n in needles) or time.monotonic() > deadline:
                missing = [n for n in needles if n not in log]
                if missing:
                    raise AssertionError("not in the log after %ss: %r\n%s" % (timeout, missing, log))
                return log
            time.sleep(0.02)

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def files(self, folder):
        """Name -> bytes of every file in a folder of drive C."""
        root = self.path(folder)
        out = {}
        for name in sorted(os.listdir(root)):
            with open(os.path.join(root, name), "rb") as f:
                out[name] = f.read()
        return out


def self_signed_certificate(folder):
    """cert.pem and key.pem for localhost and 127.0.0.1 in `folder`, valid a day."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def start_nginx(prefix, conf, port, timeout=20):
    """nginx over `prefix` with `conf`, in the foreground, until it listens on
    `port`. As root it runs as nobody over a prefix it then owns (an
    unprivileged process, as in production)."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    preexec = None
    if os.getuid() == 0:
        nobody = pwd.getpwnam("nobody")
        for dirpath, _, files in os.walk(prefix):
            os.chown(dirpath, nobody.pw_uid, nobody.pw_gid)
            for name in files:
                os.chown(os.path.join(dirpath, name), nobody.pw_uid, nobody.pw_gid)

        def preexec():
            os.setgid(nobody.pw_gid)
            os.setgroups([])
            os.setuid(nobody.pw_uid)
    proc = subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    raise RuntimeError("nginx did not start:\n%s" % proc.stderr.read().decode(errors="replace"))


def multipart(parts, boundary="----PallunTestBoundary7MA4YWxkTrZu0gW"):
    """A multipart/form-data body as a browser posts it, from (name, value) for
    text fields and (name, filename, data[, content_type]) for files; names
    and values given as bytes are sent as they are (GBK, say), str as ASCII."""

    def raw(text):
        return text if isinstance(text, bytes) else text.encode("ascii")

    body = b""
    for part in parts:
        body += b"--" + raw(boundary) + b"\r\n"
        if len(part) == 2:
            name, value = part
            body += b'Content-Disposition: form-data; name="' + raw(name) + b'"\r\n\r\n' + raw(value) + b"\r\n"
        else:
            name, filename, data = part[:3]
            ctype = part[3] if len(part) > 3 else "application/octet-stream"
            body += (b'Content-Disposition: form-data; name="' + raw(name) + b'"; filename="' + raw(filename)
                     + b'"\r\nContent-Type: ' + raw(ctype) + b"\r\n\r\n" + data + b"\r\n")
    body += b"--" + raw(boundary) + b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary


def read_head(sock):
    """One answer's head (an interim 100 Continue, say), byte by byte so
    nothing after it is taken."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def run_groups(namespace, default_groups, description):
    """The command line of a serve test script: --pallun PATH [GROUP...].

    Sets PALLUN in the script's `namespace` to the program's absolute path, runs
    the named test classes (or `default_groups`) and exits with unittest's verdict.
    """
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    namespace["PALLUN"] = os.path.abspath(args.pallun)
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(namespace[n]) for n in args.groups or default_groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    raise SystemExit(0 if result.wasSuccessful() else 1)
