#!/usr/bin/env python3
"""The hooks of `pallun serve`: --hook-url (an HTTP receiver of the test's
own) and --hook-command (a Python script), each event checked against
host/assets/hook-event.schema.json. The pre-upload hook approves (its answer
under "hook"), refuses (its status and message reach the client, nothing is
saved), is down or hangs (503 hook_unavailable after --hook-timeout, other
requests served meanwhile). Post events survive a receiver that is down (a
short outage here; the waits are --hook-retry-first/--hook-retry-longest)
and a restart of the host: every event arrives, none twice. An https://
hook (certificates made here by openssl) is reached with the CA file that
signed its certificate, and refused with any other certificate.

    python3 hooks_test.py --pallun build/default/pallun [PreUpload|Journal|Tls ...]
"""

import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import jsonschema
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("hooks_test.py needs python3-jsonschema and python3-requests (Debian)")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_fixture import Server, multipart, run_groups  # noqa: E402

PALLUN = None
with open(os.path.join(HERE, "..", "..", "host", "assets", "hook-event.schema.json"), encoding="utf-8") as f:
    EVENTS = jsonschema.Draft202012Validator(json.load(f))


def client():
    s = requests.Session()
    s.trust_env = False
    return s


def post(server, parts, target="upload", headers=None):
    data, ctype = multipart(parts)
    return client().post(server.url + target, data=data, timeout=60,
                       headers=dict({"Accept": "application/json", "Content-Type": ctype}, **(headers or {})))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver:
    """An HTTP hook target on a fixed port: it records every event, and
    answers pre-upload by the target's query (?refuse, ?slow)."""

    def __init__(self, port):
        self.port = port
        self.events = []
        self.lock = threading.Lock()
        self.httpd = None

    def start(self, tls=None):
        """`tls`: the (certificate, key) files of an https receiver."""
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                event = json.loads(body)
                with receiver.lock:
                    receiver.events.append(event)
                status, answer = 200, {"ticket": len(receiver.events)}
                if event["event"] == "pre-upload" and "refuse" in event["target"]:
                    status, answer = 451, {"message": "blocked by policy"}
                if event["event"] == "pre-upload" and "slow" in event["target"]:
                    time.sleep(4)
                out = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            # A client that refuses the certificate is no error of the receiver's.
            self.httpd.handle_error = lambda request, address: None
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def of(self, kind):
        with self.lock:
            return [e for e in self.events if e["event"] == kind]


class PreUpload(unittest.TestCase):
    def test_url(self):
        """Approved: saved, the answer under hook, the event carries the
        headers but no secret. Refused: the hook's status and message, nothing
        saved. A hook that does not answer in time: 503, and the host serves
        others meanwhile."""
        receiver = Receiver(free_port()).start()
        folder = tempfile.mkdtemp(prefix="pallun-hooks-")
        tokens = os.path.join(folder, "tokens")
        with open(tokens, "w") as f:
            f.write("Zr4mT8qW2eY6uI0oP1aS5dF9gH3jK7lX uploader\n")
        try:
            with Server(PALLUN, "--hook-url", "http://127.0.0.1:%d/events" % receiver.port, "--hook-events",
                        "pre-upload", "--hook-timeout", "2", "--auth-token-file", tokens) as server:
                auth = {"Authorization": "Bearer Zr4mT8qW2eY6uI0oP1aS5dF9gH3jK7lX", "Cookie": "a=b"}
                r = post(server, [("files", "ok.txt", b"approved")], headers=auth)
                self.assertEqual(r.status_code, 200, r.text)
                self.assertEqual(r.json()["hook"], {"ticket": 1})
                event = receiver.of("pre-upload")[0]
                EVENTS.validate(event)
                self.assertEqual(event["token"], "uploader")
                self.assertNotIn("authorization", event["headers"])
                self.assertNotIn("cookie", event["headers"])
                self.assertTrue(event["headers"]["content-type"].startswith("multipart/form-data"))
                self.assertNotIn("Zr4mT8", json.dumps(receiver.events))

                r = post(server, [("files", "no.txt", b"refused")], target="upload?refuse", headers=auth)
                self.assertEqual(r.status_code, 451, r.text)
                self.assertEqual(r.json()["error"], {"status": 451, "code": "hook_refused",
                                                     "message": "blocked by policy"})
                # Without the token the hook is not asked.
                before = len(receiver.events)
                self.assertEqual(post(server, [("files", "x.txt", b"x")]).status_code, 401)
                self.assertEqual(len(receiver.events), before)

                result = {}
                t = threading.Thread(target=lambda: result.update(
                    r=post(server, [("files", "slow.txt", b"slow")], target="upload?slow", headers=auth)))
                started = time.monotonic()
                t.start()
                time.sleep(0.3)
                self.assertEqual(client().get(server.url, timeout=5).status_code, 200)
                self.assertLess(time.monotonic() - started, 1.5)
                t.join(30)
                self.assertEqual(result["r"].status_code, 503, result["r"].text)
                self.assertEqual(result["r"].json()["error"]["code"], "hook_unavailable")
                self.assertEqual(server.files("uploads"), {"ok.txt": b"approved"})
            receiver.stop()
            with Server(PALLUN, "--hook-url", "http://127.0.0.1:%d/" % receiver.port, "--hook-events",
                        "pre-upload", "--hook-timeout", "2") as server:
                r = post(server, [("files", "down.txt", b"x")])
                self.assertEqual(r.status_code, 503, r.text)
                self.assertEqual(server.files("uploads"), {})
        finally:
            if receiver.httpd:
                receiver.httpd.server_close()

    def test_command(self):
        """A program run without a shell gets the event on its standard input:
        exit 0 approves (what it prints is the answer), another exit refuses
        with the status and message it prints. Arguments come as words."""
        folder = tempfile.mkdtemp(prefix="pallun-hooks-")
        script = os.path.join(folder, "hook.py")
        seen = os.path.join(folder, "seen.jsonl")
        with open(script, "w") as f:
            f.write("import json, sys\n"
                    "event = json.load(sys.stdin)\n"
                    "open(sys.argv[1], 'a').write(json.dumps(event) + '\\n')\n"
                    "if 'deny' in event.get('target', ''):\n"
                    "    print(json.dumps({'status': 409, 'message': 'name taken upstream'}))\n"
                    "    sys.exit(3)\n"
                    "print(json.dumps({'checked': True, 'argv': sys.argv[2:]}))\n")
        with Server(PALLUN, "--hook-command", "%s %s %s $HOME;x" % (sys.executable, script, seen)) as server:
            r = post(server, [("files", "a.txt", b"a")])
            self.assertEqual(r.status_code, 200, r.text)
            self.assertEqual(r.json()["hook"], {"checked": True, "argv": ["$HOME;x"]})
            r = post(server, [("files", "b.txt", b"b")], target="upload?deny")
            self.assertEqual(r.status_code, 409, r.text)
            self.assertEqual(r.json()["error"]["message"], "name taken upstream")
            self.assertEqual(server.files("uploads"), {"a.txt": b"a"})
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(seen) as f:
                    events = [json.loads(line) for line in f]
                if len([e for e in events if e["event"] != "pre-upload"]) >= 2:
                    break
                time.sleep(0.1)
        for event in events:
            EVENTS.validate(event)
        kinds = sorted(e["event"] for e in events)
        self.assertEqual(kinds, ["post-refuse", "post-save", "pre-upload", "pre-upload"])
        saved = [e for e in events if e["event"] == "post-save"][0]
        self.assertEqual(saved["files"][0]["sha256"], hashlib.sha256(b"a").hexdigest())

        # --hook-events names each post event on its own: post-save alone sends
        # no post-refuse, and the other way round.
        for wanted, other in (("post-save", "post-refuse"), ("post-refuse", "post-save")):
            os.remove(seen)
            with Server(PALLUN, "--hook-command", "%s %s %s" % (sys.executable, script, seen), "--hook-events",
                        wanted) as server:
                self.assertEqual(post(server, [("files", "c.txt", b"c")]).status_code, 200)
                self.assertEqual(post(server, [("files", "c.exe", b"c")]).status_code, 422)
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not os.path.exists(seen):
                    time.sleep(0.1)
                time.sleep(0.5)
            with open(seen) as f:
                self.assertEqual([json.loads(line)["event"] for line in f], [wanted], other)


class Journal(unittest.TestCase):
    def test_outage_and_restart(self):
        """The receiver is down while uploads come (a short outage: the first
        retry waits 200 ms, the longest 1 s): once it is up it gets every
        event, each once. Then it goes down again, the host is stopped with
        events pending, started again over the same journal: the pending
        events arrive, and none of the earlier ones again."""
        port = free_port()
        folder = tempfile.mkdtemp(prefix="pallun-hooks-")
        data = os.path.join(folder, "data")
        args = ("--hook-url", "http://127.0.0.1:%d/" % port, "--hook-events", "post-save,post-refuse",
                "--hook-retry-first", "200", "--hook-retry-longest", "1", "--hook-timeout", "2")
        contents = {}
        with Server(PALLUN, *args, data=data) as server:
            for i in range(5):
                name = "f%d.txt" % i
                contents[name] = os.urandom(1000 + i)
                self.assertEqual(post(server, [("files", name, contents[name])]).status_code, 200)
            self.assertEqual(post(server, [("files", "f0.txt", b"again")]).status_code, 422)  # exists
            server.wait_for_log("is sent again in")
            time.sleep(2.5)  # the outage
            receiver = Receiver(port).start()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and len(receiver.events) < 6:
                time.sleep(0.1)
            time.sleep(1.5)  # nothing more comes
            first = list(receiver.events)
            self.assertEqual(len(first), 6, first)
            for event in first:
                EVENTS.validate(event)
            saved = [e for e in first if e["event"] == "post-save"]
            self.assertEqual(len(saved), 5)
            self.assertEqual(len([e for e in first if e["event"] == "post-refuse"]), 1)
            for e in saved:
                f = e["files"][0]
                self.assertEqual(f["sha256"], hashlib.sha256(contents[f["savedAs"]]).hexdigest())
                with open(f["path"], "rb") as stored:
                    self.assertEqual(stored.read(), contents[f["savedAs"]])
            # Sent in the order they were made.
            self.assertEqual([e["id"] for e in first], sorted(e["id"] for e in first))
            receiver.stop()
            for i in range(5, 8):
                name = "f%d.txt" % i
                self.assertEqual(post(server, [("files", name, b"later")]).status_code, 200)
            server.wait_for_log("is sent again in")
        # Stopped with three events pending; they are on disk.
        pending = [n for n in os.listdir(os.path.join(data, ".hook-journal")) if n.endswith(".json")]
        self.assertEqual(len(pending), 3)
        receiver = Receiver(port).start()
        try:
            with Server(PALLUN, *args, data=data):
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and len(receiver.events) < 3:
                    time.sleep(0.1)
                time.sleep(1.5)
            ids = [e["id"] for e in receiver.events]
            self.assertEqual(len(ids), 3, receiver.events)
            self.assertFalse(set(ids) & {e["id"] for e in first})
            self.assertEqual(sorted(e["files"][0]["savedAs"] for e in receiver.events),
                             ["f5.txt", "f6.txt", "f7.txt"])
            self.assertEqual([n for n in os.listdir(os.path.join(data, ".hook-journal"))], [])
        finally:
            receiver.stop()


def make_certificates(folder):
    """Two CAs ("good" and "other") and leaf certificates as
    (certificate, key) files: for 127.0.0.1 by the good CA, for 127.0.0.1
    by the other CA, for another name by the good CA."""

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    for ca in ("good", "other"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=pallun test %s CA" % ca, "-keyout", "ca-" + ca + ".key", "-out", "ca-" + ca + ".pem")
    leaves = {}
    for name, ca, san in (("good", "good", "IP:127.0.0.1"), ("other-ca", "other", "IP:127.0.0.1"),
                          ("other-name", "good", "DNS:hooks.example.invalid")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr")
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca-" + ca + ".pem", "-CAkey", "ca-" + ca + ".key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
        leaves[name] = (os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    return os.path.join(folder, "ca-good.pem"), leaves


class Tls(unittest.TestCase):
    def test_https_hook(self):
        """With --hook-ca-file the good CA: the pre-upload hook approves over
        TLS and the post-save event arrives. A certificate of another CA, one
        for another name, and the good one without the CA file (the system's
        store does not know the test's CA) are refused: the upload is 503,
        its post-save event stays in the journal, and once the receiver shows
        the right certificate it arrives. A CA file that cannot be read
        stops the start."""
        if not shutil.which("openssl"):
            self.fail("the https hook test needs openssl (Debian: openssl)")
        folder = tempfile.mkdtemp(prefix="pallun-hooks-tls-")
        try:
            ca, leaves = make_certificates(folder)
            port = free_port()
            url = "https://127.0.0.1:%d/events" % port
            receiver = Receiver(port).start(tls=leaves["good"])
            try:
                with Server(PALLUN, "--hook-url", url, "--hook-ca-file", ca, "--hook-timeout", "3") as server:
                    r = post(server, [("files", "ok.txt", b"over tls")])
                    self.assertEqual(r.status_code, 200, r.text)
                    self.assertEqual(r.json()["hook"], {"ticket": 1})
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and not receiver.of("post-save"):
                        time.sleep(0.1)
                    saved = receiver.of("post-save")
                    self.assertEqual(len(saved), 1, receiver.events)
                    self.assertEqual(saved[0]["files"][0]["sha256"], hashlib.sha256(b"over tls").hexdigest())
            finally:
                receiver.stop()
            cases = [("another CA", leaves["other-ca"], ("--hook-ca-file", ca), "unable to get local issuer"),
                     ("another name", leaves["other-name"], ("--hook-ca-file", ca), "IP address mismatch"),
                     ("the system's store", leaves["good"], (), "unable to get local issuer")]
            for label, leaf, ca_args, reason in cases:
                with self.subTest(label):
                    data = os.path.join(folder, "data-" + label.replace(" ", "-").replace("'", ""))
                    journal = os.path.join(data, ".hook-journal")
                    receiver = Receiver(port).start(tls=leaf)
                    try:
                        with Server(PALLUN, "--hook-url", url, *ca_args, "--hook-timeout", "3",
                                    "--hook-events", "pre-upload", data=data) as server:
                            r = post(server, [("files", "no.txt", b"x")])
                            self.assertEqual(r.status_code, 503, r.text)
                            self.assertEqual(r.json()["error"]["code"], "hook_unavailable")
                            self.assertEqual(server.files("uploads"), {})
                            self.assertEqual(receiver.events, [])
                        # Post events only: the upload is saved, its event
                        # waits in the journal while the certificate is refused.
                        with Server(PALLUN, "--hook-url", url, *ca_args, "--hook-timeout", "3",
                                    "--hook-events", "post-save", "--hook-retry-first", "200",
                                    "--hook-retry-longest", "1", data=data) as server:
                            self.assertEqual(post(server, [("files", "kept.txt", b"kept")]).status_code, 200)
                            server.wait_for_log("the hook's certificate was refused: " + reason, "is sent again in")
                            self.assertEqual(receiver.events, [])
                            self.assertEqual(len([n for n in os.listdir(journal) if n.endswith(".json")]), 1)
                    finally:
                        receiver.stop()
                    if not ca_args:
                        continue
                    # The right certificate: the journal's event arrives.
                    receiver = Receiver(port).start(tls=leaves["good"])
                    try:
                        with Server(PALLUN, "--hook-url", url, *ca_args, "--hook-events", "post-save",
                                    data=data):
                            deadline = time.monotonic() + 10
                            while time.monotonic() < deadline and not receiver.of("post-save"):
                                time.sleep(0.1)
                        self.assertEqual([e["files"][0]["savedAs"] for e in receiver.of("post-save")], ["kept.txt"])
                        self.assertEqual(os.listdir(journal), [])
                    finally:
                        receiver.stop()
            missing = subprocess.run([PALLUN, "serve", "--listen", "127.0.0.1:0", "--data", folder, "--hook-url", url,
                                      "--hook-ca-file", os.path.join(folder, "none.pem")],
                                     capture_output=True, text=True, timeout=30)
            self.assertNotEqual(missing.returncode, 0)
            self.assertIn("--hook-ca-file", missing.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    run_groups(globals(), ["PreUpload", "Journal", "Tls"], __doc__)
