#!/usr/bin/env python3
"""The virus scan of `pallun serve --clamd` against a real clamd, started by
this test with a configuration of its own in a scratch folder and a
signature file built here with sigtool (MD5 signatures of the EICAR test
string and of a fixture), stopped by its PID. Also: an unreachable scanner
(503 scanner_unavailable, or saved unscanned with --clamd-optional) and one
that accepts and never answers (--clamd-timeout bounds the wait, and the
host serves others meanwhile). Skipped, saying why, when clamd cannot start.

    python3 clamd_test.py --pallun build/default/pallun [Scan|Unreachable ...]
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("clamd_test.py needs python3-requests (Debian)")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_fixture import Server, multipart, run_groups  # noqa: E402

PALLUN = None
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
FIXTURE = bytes((i * 7919 + 13) % 251 for i in range(300000))


def http():
    s = requests.Session()
    s.trust_env = False
    return s


def post(server, parts, headers=None):
    data, ctype = multipart(parts)
    return http().post(server.url + "upload", data=data, timeout=60,
                       headers=dict({"Accept": "application/json", "Content-Type": ctype}, **(headers or {})))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Clamd:
    """A clamd of the test's own: its configuration, signatures and sockets in a scratch folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pallun-clamd-")
        self.socket = os.path.join(self.folder, "clamd.sock")
        self.port = free_port()
        self.process = None

    def start(self):
        clamd = shutil.which("clamd") or "/usr/sbin/clamd"
        sigtool = shutil.which("sigtool")
        if not os.path.exists(clamd) or not sigtool:
            raise unittest.SkipTest("clamd or sigtool is not installed (Debian: clamav-daemon clamav)")
        db = os.path.join(self.folder, "db")
        os.mkdir(db)
        lines = []
        for name, data in (("Pallun.Test.EICAR", EICAR), ("Pallun.Test.Fixture", FIXTURE)):
            path = os.path.join(self.folder, name)
            with open(path, "wb") as f:
                f.write(data)
            out = subprocess.run([sigtool, "--md5", path], capture_output=True, text=True, check=True, timeout=60)
            md5, size, _ = out.stdout.strip().split(":", 2)
            lines.append("%s:%s:%s" % (md5, size, name))
        with open(os.path.join(db, "pallun-test.hdb"), "w", encoding="ascii") as f:
            f.write("\n".join(lines) + "\n")
        conf = os.path.join(self.folder, "clamd.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write("DatabaseDirectory %s\nLocalSocket %s\nTCPSocket %d\nTCPAddr 127.0.0.1\nForeground yes\n"
                    "LogFile %s\nStreamMaxLength 20M\n"
                    % (db, self.socket, self.port, os.path.join(self.folder, "clamd.log")))
            if os.getuid() == 0:
                f.write("User root\n")
        self.process = subprocess.Popen([clamd, "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise unittest.SkipTest("clamd did not start: %s" % self.process.stdout.read().decode(errors="replace"))
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                    s.sendall(b"zPING\0")
                    if s.recv(16).startswith(b"PONG"):
                        return self
            except OSError:
                pass
            time.sleep(0.2)
        self.stop()
        raise unittest.SkipTest("clamd did not answer within 90 s")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Scan(unittest.TestCase):
    """A real clamd over its unix socket and over TCP."""

    @classmethod
    def setUpClass(cls):
        cls.clamd = Clamd().start()

    @classmethod
    def tearDownClass(cls):
        cls.clamd.stop()

    def test_infected_refused_clean_saved(self):
        """EICAR, and the fixture's signature, refuse the request with code
        infected and the signature's name; nothing of it is kept. Clean files,
        a large one among them, are saved. Both socket kinds."""
        for address in ("unix:" + self.clamd.socket, "tcp:127.0.0.1:%d" % self.clamd.port):
            with self.subTest(address=address), Server(PALLUN, "--clamd", address, "--allow-exts", "",
                                                       "--max-size", str(16 << 20)) as server:
                for name, data, signature in (("eicar.com", EICAR, "Pallun.Test.EICAR"),
                                              ("fixture.bin", FIXTURE, "Pallun.Test.Fixture")):
                    r = post(server, [("files", "clean.txt", b"clean"), ("files", name, data)])
                    self.assertEqual(r.status_code, 422, r.text)
                    error = r.json()["error"]
                    self.assertEqual(error["code"], "infected")
                    self.assertIn(signature, error["message"])
                    self.assertEqual(server.files("uploads"), {})
                    self.assertEqual(server.files("temp"), {})
                big = os.urandom(6 << 20)
                r = post(server, [("files", "big.bin", big), ("files", "near.bin", FIXTURE[:-1])])
                self.assertEqual(r.status_code, 200, r.text)
                self.assertEqual(server.files("uploads"), {"big.bin": big, "near.bin": FIXTURE[:-1]})
                server.wait_for_log("is infected (Pallun.Test.EICAR")

    def test_scanner_limit_is_a_failed_scan(self):
        """A file beyond the daemon's own StreamMaxLength (20 MiB here) is not
        passed as clean: the scan failed, 503."""
        with Server(PALLUN, "--clamd", "unix:" + self.clamd.socket, "--allow-exts", "", "--max-size",
                    str(32 << 20), "--max-request", str(64 << 20)) as server:
            r = post(server, [("files", "huge.bin", os.urandom(21 << 20))])
            self.assertEqual(r.status_code, 503, r.text)
            self.assertEqual(r.json()["error"]["code"], "scanner_unavailable")
            self.assertEqual(server.files("uploads"), {})


class Unreachable(unittest.TestCase):
    """No scanner, or one that hangs: no clamd needed."""

    def test_unreachable(self):
        folder = tempfile.mkdtemp(prefix="pallun-clamd-")
        try:
            missing = "unix:" + os.path.join(folder, "none.sock")
            with Server(PALLUN, "--clamd", missing) as server:
                r = post(server, [("files", "a.txt", b"text")])
                self.assertEqual(r.status_code, 503, r.text)
                self.assertEqual(r.json()["error"]["code"], "scanner_unavailable")
                self.assertEqual(server.files("uploads"), {})
                self.assertEqual(server.files("temp"), {})
            with Server(PALLUN, "--clamd", "tcp:127.0.0.1:%d" % free_port(), "--clamd-optional") as server:
                r = post(server, [("files", "a.txt", b"text")])
                self.assertEqual(r.status_code, 200, r.text)
                self.assertEqual(server.files("uploads"), {"a.txt": b"text"})
                server.wait_for_log("saved unscanned")
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_hanging_scanner_holds_its_request_only(self):
        """A daemon that takes the connection and never answers: the upload
        gets 503 once --clamd-timeout has passed, and the form is served
        meanwhile without waiting."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        held = []
        threading.Thread(target=lambda: [held.append(listener.accept()) for _ in range(16)], daemon=True).start()
        try:
            with Server(PALLUN, "--clamd", "tcp:127.0.0.1:%d" % listener.getsockname()[1], "--clamd-timeout",
                        "2") as server:
                answer = {}
                t = threading.Thread(target=lambda: answer.update(r=post(server, [("files", "a.txt", b"x")])))
                started = time.monotonic()
                t.start()
                time.sleep(0.3)
                form = http().get(server.url, timeout=5)
                self.assertEqual(form.status_code, 200)
                self.assertLess(time.monotonic() - started, 1.9)
                t.join(30)
                self.assertEqual(answer["r"].status_code, 503, answer["r"].text)
                self.assertEqual(server.files("uploads"), {})
        finally:
            listener.close()
            for conn, _ in held:
                conn.close()

    def test_bad_options(self):
        for args in (["--clamd", "clamd.sock"], ["--clamd", "tcp:host"], ["--clamd-optional"],
                     ["--clamd", "unix:/x", "--clamd-timeout", "0"]):
            out = subprocess.run([PALLUN, "serve", "--listen", "127.0.0.1:0", "--data",
                                  tempfile.mkdtemp(prefix="pallun-clamd-"), *args], capture_output=True, text=True,
                                 timeout=30)
            self.assertEqual(out.returncode, 2, (args, out))
            self.assertIn("--clamd", out.stderr)


if __name__ == "__main__":
    run_groups(globals(), ["Scan", "Unreachable"], __doc__)
