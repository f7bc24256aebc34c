#!/usr/bin/env python3
"""`pallun serve --store` against a real object store: a single-node Ceph
cluster (monitor, memstore OSD, radosgw) started here under a temporary
folder, and two hosts behind nginx (examples/nginx-several-hosts.conf) on one
bucket. The cluster, the hosts and nginx are stopped by PID at the end, also
when a test fails.

    python3 store_test.py --pallun build/default/pallun
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "serve"))
from ceph_cluster import CephCluster, free_port  # noqa: E402
from serve_fixture import Server  # noqa: E402

PALLUN = None
BUCKET = "pallun-uploads"
PART = 5 << 20


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("not within %ss: %s" % (timeout, what))


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


class Gate:
    """A TCP forwarder in front of radosgw that a test can close: closed, it
    cuts every connection as it comes, as a store that went away; `close_at`
    closes it on the first request whose request line holds the text; with
    `hang` it reads requests and answers nothing."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.open = True
        self.hang = False
        self.hang_at = None
        self.close_at = None
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            head = b""
            while b"\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            if self.close_at and self.close_at in line:
                self.open = False
            if self.hang_at and self.hang_at in line:
                self.hang = True
            if not self.open:
                return
            while self.hang:  # a store that takes the request and never answers
                time.sleep(0.05)
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            upstream.sendall(head)

            def pump(a, b):
                try:
                    while True:
                        data = a.recv(1 << 16)
                        if not data:
                            break
                        b.sendall(data)
                except OSError:
                    pass
                finally:
                    for s in (a, b):
                        try:
                            s.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
            t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            t.start()
            pump(client, upstream)
            t.join(60)
            upstream.close()
        except OSError:
            pass
        finally:
            client.close()

    def stop(self):
        self.listener.close()


def nginx_config(prefix, port, upstreams, cert, key):
    """The example's server block with the test's ports and certificate, and
    without the port-80 redirect."""
    with open(os.path.join(ROOT, "examples", "nginx-several-hosts.conf"), encoding="utf-8") as f:
        text = f.read()
    text = text[:text.rindex("server {")]
    replacements = [("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port), ("listen [::]:443 ssl;", ""),
                    ("/etc/ssl/certs/upload.example.org.pem", cert),
                    ("/etc/ssl/private/upload.example.org.key", key)]
    for n, (old, new) in enumerate([("127.0.0.1:8081", "127.0.0.1:%d" % upstreams[0]),
                                    ("127.0.0.1:8082", "127.0.0.1:%d" % upstreams[1])]):
        replacements.append((old, new))
    for old, new in replacements:
        assert old in text, old
        text = text.replace(old, new)
    return ("pid {p}/nginx.pid;\nerror_log {p}/error.log info;\nworker_processes 1;\n"
            "events {{ worker_connections 256; }}\nhttp {{\n  access_log {p}/access.log;\n"
            "  client_body_temp_path {p}/body;\n  proxy_temp_path {p}/proxy;\n  fastcgi_temp_path {p}/fastcgi;\n"
            "  uwsgi_temp_path {p}/uwsgi;\n  scgi_temp_path {p}/scgi;\n{site}\n}}\n").format(p=prefix, site=text)


class Store(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="pallun-store-")
        cls.cluster = CephCluster(os.path.join(cls.root, "ceph"))
        cls.hosts = []
        cls.nginx = None
        cls.gate = None
        try:
            cls._start()
        except BaseException:
            cls._stop()
            raise

    @classmethod
    def _start(cls):
        os.makedirs(cls.cluster.root)
        cls.cluster.start()
        made = cls.cluster.s3cmd("mb", "s3://" + BUCKET)
        assert made.returncode == 0, made.stderr
        cls.creds = os.path.join(cls.root, "credentials")
        with open(cls.creds, "w") as f:
            f.write("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                    % (CephCluster.ACCESS_KEY, CephCluster.SECRET_KEY))
        os.chmod(cls.creds, 0o600)
        cls.gate = Gate(cls.cluster.rgw_port)
        common = ["--max-size", str(400 << 20), "--max-request", str(400 << 20), "--s3-part-size", str(PART)]
        # Two hosts behind nginx, on the store itself, credentials from the
        # environment; nginx passes the Host the client sent on.
        env = dict(os.environ, AWS_ACCESS_KEY_ID=CephCluster.ACCESS_KEY, AWS_SECRET_ACCESS_KEY=CephCluster.SECRET_KEY)
        for _ in range(2):
            host = Server(PALLUN, "--store", "s3://%s/forms" % BUCKET, "--s3-endpoint", cls.cluster.endpoint,
                          "--s3-retries", "2", "--s3-timeout", "10", "--trust-proxy", "--allowed-hosts", "localhost", "--max-connections-per-client", "0",
                          *common)
            cls._start_with_env(host, env)
            cls.hosts.append(host)
        # A third host straight on the store through the gate, credentials
        # from a file, parts one by one, and rename on a taken key.
        cls.gated = Server(PALLUN, "--store", "s3://%s/gated/" % BUCKET, "--s3-endpoint",
                           "http://127.0.0.1:%d" % cls.gate.port, "--s3-credentials-file", cls.creds,
                           "--s3-parallel-parts", "1", "--on-exists", "rename", *common,
                           "--s3-timeout", "2", "--s3-retries", "1")
        cls._start_with_env(cls.gated, {k: v for k, v in os.environ.items() if not k.startswith("AWS_")})
        cls.hosts.append(cls.gated)
        cls._start_nginx()

    @staticmethod
    def _start_with_env(server, env):
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)
        try:
            server.start()
        finally:
            os.environ.clear()
            os.environ.update(saved)

    @classmethod
    def _start_nginx(cls):
        prefix = cls.prefix = os.path.join(cls.root, "nginx")
        os.makedirs(prefix)
        cert, key = os.path.join(prefix, "cert.pem"), os.path.join(prefix, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
        cls.cert = cert
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(nginx_config(prefix, port, [cls.hosts[0].port, cls.hosts[1].port], cert, key))
        preexec = None
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(cls.root, 0o755)
            for dirpath, _, files in os.walk(prefix):
                os.chown(dirpath, nobody.pw_uid, nobody.pw_gid)
                for name in files:
                    os.chown(os.path.join(dirpath, name), nobody.pw_uid, nobody.pw_gid)

            def preexec():
                os.setgid(nobody.pw_gid)
                os.setgroups([])
                os.setuid(nobody.pw_uid)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        cls.nginx = subprocess.Popen([nginx, "-p", prefix, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec)
        cls.url = "https://localhost:%d/" % port

        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                assert cls.nginx.poll() is None, cls.nginx.stderr.read().decode(errors="replace")
                return False
        wait_until(up, 20, "nginx listens")

    @classmethod
    def _stop(cls):
        try:
            if cls.nginx and cls.nginx.poll() is None:
                cls.nginx.terminate()
                cls.nginx.wait(20)
            for host in cls.hosts:
                host.__exit__(None, None, None)
            if cls.gate:
                cls.gate.stop()
        finally:
            cls.cluster.stop()
            shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    # -- helpers

    def curl(self, url, *args):
        out = subprocess.run(["curl", "--noproxy", "*", "-sS", "--cacert", self.cert, "-H", "Accept: application/json",
                              *args, "-w", "\n%{http_code}", url + "upload"], capture_output=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        body, _, status = out.stdout.rpartition(b"\n")
        return int(status), json.loads(body)

    def file(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def object(self, key):
        path = os.path.join(self.root, "got")
        got = self.cluster.s3cmd("get", "--force", "s3://%s/%s" % (BUCKET, key), path)
        self.assertEqual(got.returncode, 0, got.stderr)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    def in_progress(self):
        listed = self.cluster.s3cmd("multipart", "s3://" + BUCKET)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return [line for line in listed.stdout.splitlines() if line.startswith("20")]

    def temp_files(self, host):
        """The form road's temporary files left (the resumable road keeps its
        own folder there)."""
        root = host.path("temp")
        return [n for n in os.listdir(root) if os.path.isfile(os.path.join(root, n))]

    # -- the tests

    def test_form_uploads_through_two_hosts(self):
        """Forms posted through nginx are answered by both hosts, and each file
        is in the bucket under the prefix and its name, byte-exact; a Chinese
        name is the key in UTF-8. The temporary files are gone."""
        sent = {}
        for i in range(6):
            name = "报告-%d.txt" % i if i == 0 else "form-%d.txt" % i
            data = os.urandom(1000 + i * 70000)
            status, answer = self.curl(self.url, "-F", "title=t%d" % i, "-F",
                                       "files=@%s;filename=%s" % (self.file("f%d" % i, data), name))
            self.assertEqual(status, 200, answer)
            self.assertTrue(answer["saved"], answer)
            self.assertEqual(answer["fields"][1]["savedAs"], "forms/" + name)
            sent["forms/" + name] = data
        for key, data in sent.items():
            self.assertEqual(self.object(key), data, key)
        for host in self.hosts[:2]:
            self.assertIn(" POST /upload 200 ", host.wait_for_log(" POST /upload 200 "))
            self.assertEqual(self.temp_files(host), [])

    def test_large_file_as_multipart_upload(self):
        """300 MiB through nginx: a multipart upload (its ETag tells the parts),
        byte-exact in the bucket, nothing left in progress."""
        data = os.urandom(300 << 20)
        path = self.file("large.bin", data)
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=large.zip" % path)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["fields"][0]["savedAs"], "forms/large.zip")
        info = self.cluster.s3cmd("info", "s3://%s/forms/large.zip" % BUCKET)
        self.assertRegex(info.stdout, r"MD5 sum:\s+\S+-60\b")
        self.assertEqual(hashlib.sha256(self.object("forms/large.zip")).digest(), hashlib.sha256(data).digest())
        self.assertEqual(self.in_progress(), [])
        os.remove(path)
        # The file went from its temporary file in small reads: neither host
        # held it (the peak is that of the host that took it, or of the other).
        peaks = [peak_mib(host.process.pid) for host in self.hosts[:2]]
        print("\nstore: peak resident memory of the two hosts after 300 MiB: %s MiB" % peaks, file=sys.stderr)
        if not os.environ.get("PALLUN_SANITIZED"):
            self.assertLess(max(peaks), 64, peaks)

    def test_on_exists_on_keys(self):
        """refuse (the two hosts): a key taken is answered 422 exists and the
        object is kept; rename (the gated host): the next free key."""
        first, second = b"first", b"second"
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=taken.txt" % self.file("a", first))
        self.assertEqual(status, 200, answer)
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=taken.txt" % self.file("b", second))
        self.assertEqual(status, 422, answer)
        self.assertEqual(answer["fields"][0]["error"]["code"], "exists")
        self.assertEqual(self.object("forms/taken.txt"), first)
        keys = []
        for data in (first, second):
            status, answer = self.curl(self.gated.url, "-F", "files=@%s;filename=again.txt" % self.file("c", data))
            self.assertEqual(status, 200, answer)
            keys.append(answer["fields"][0]["savedAs"])
        self.assertEqual(keys, ["gated/again.txt", "gated/again (2).txt"])
        self.assertEqual(self.object("gated/again (2).txt"), second)

    def test_store_away_gives_503_and_leaves_no_parts(self):
        """A store that goes away in the middle of a multipart upload: 503
        store_unavailable, the temporary file removed, and once the store is
        back the upload is aborted (nothing in progress). A stopped radosgw:
        503 as well, and the next upload after its restart is stored."""
        data = os.urandom(8 * PART + 100)
        self.gate.close_at = "partNumber=3"
        try:
            status, answer = self.curl(self.gated.url, "-F", "files=@%s;filename=cut.zip" % self.file("cut", data))
        finally:
            self.gate.close_at = None
        self.assertEqual(status, 503, answer)
        self.assertEqual(answer["error"]["code"] if "error" in answer else answer.get("code"), "store_unavailable")
        self.assertEqual(self.temp_files(self.gated), [])
        self.assertEqual(len(self.in_progress()), 1)
        self.gate.open = True
        wait_until(lambda: self.in_progress() == [], 30, "the cut upload aborted")
        self.assertNotEqual(self.cluster.s3cmd("info", "s3://%s/gated/cut.zip" % BUCKET).returncode, 0)

        self.cluster.stop_rgw()
        try:
            status, answer = self.curl(self.url, "-F", "files=@%s;filename=down.txt" % self.file("d", b"down"))
            self.assertEqual(status, 503, answer)
        finally:
            self.cluster.start_rgw()
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=down.txt" % self.file("d", b"down"))
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.object("forms/down.txt"), b"down")

    def test_hung_store_holds_only_its_request(self):
        """A store that takes a request and never answers: the upload gets 503
        after the timeouts (two tries of --s3-timeout 2), and meanwhile the same
        host answers /healthz and the form."""
        self.gate.hang = True
        try:
            answers = []
            started = time.monotonic()
            upload = threading.Thread(target=lambda: answers.append(self.curl(
                self.gated.url, "-F", "files=@%s;filename=hung.txt" % self.file("h", b"hung"))))
            upload.start()
            time.sleep(0.5)
            for path in ("healthz", ""):
                out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                      "--max-time", "2", self.gated.url + path], capture_output=True, timeout=10)
                self.assertEqual(out.stdout, b"200", path)
            upload.join(60)
        finally:
            self.gate.hang = False
        elapsed = time.monotonic() - started
        self.assertEqual(answers[0][0], 503, answers)
        self.assertGreater(elapsed, 4)
        self.assertLess(elapsed, 30)

    def tus(self, method, path, body=None, **headers):
        conn = http.client.HTTPConnection("127.0.0.1", self.gated.port, timeout=60)
        fields = {"Tus-Resumable": "1.0.0"}
        fields.update({k.replace("_", "-"): v for k, v in headers.items()})
        conn.request(method, path, body=body, headers=fields)
        response = conn.getresponse()
        response.data = response.read()
        conn.close()
        return response

    def tus_upload(self, name, data):
        r = self.tus("POST", "/tus/", Upload_Length=str(len(data)),
                     Upload_Metadata="filename " + base64.b64encode(name.encode()).decode())
        self.assertEqual(r.status, 201, r.data)
        half = len(data) // 2
        location = r.getheader("Location")
        for offset, piece in ((0, data[:half]), (half, data[half:])):
            r = self.tus("PATCH", location, piece, Upload_Offset=str(offset),
                         Content_Type="application/offset+octet-stream", Accept="application/json")
        return r

    def test_resumable_uploads_go_to_the_store(self):
        """A finished resumable upload is stored as a form's file is: its data
        (a multipart upload here) under the next free key, savedAs the key;
        a store that is away answers the finishing PATCH with 503."""
        data = os.urandom(2 * PART + 10)
        keys = []
        for _ in range(2):
            r = self.tus_upload("tus.zip", data)
            self.assertEqual(r.status, 200, r.data)
            answer = json.loads(r.data)
            self.assertEqual(answer["fields"][0]["size"], len(data))
            keys.append(answer["fields"][0]["savedAs"])
        self.assertEqual(keys, ["gated/tus.zip", "gated/tus (2).zip"])
        self.assertEqual(self.object("gated/tus (2).zip"), data)
        self.gate.open = False
        try:
            r = self.tus_upload("away.txt", b"away")
        finally:
            self.gate.open = True
        self.assertEqual(r.status, 503, r.data)
        self.assertEqual(json.loads(r.data)["error"]["code"], "store_unavailable")

    def test_parts_of_a_killed_host_are_aborted(self):
        """A host killed in the middle of a multipart upload leaves it in
        progress; a host with --s3-abort-stale aborts it when it starts."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        killed = Server(PALLUN, "--store", "s3://%s/killed/" % BUCKET, "--s3-endpoint",
                        "http://127.0.0.1:%d" % self.gate.port, "--s3-credentials-file", self.creds,
                        "--s3-parallel-parts", "1", "--s3-part-size", str(PART), "--max-size", str(64 << 20),
                        "--max-request", str(64 << 20))
        self._start_with_env(killed, env)
        path = self.file("killed", os.urandom(3 * PART))
        self.gate.hang_at = "partNumber=2"
        try:
            upload = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-F", "files=@%s;filename=k.zip" % path,
                                       killed.url + "upload"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: self.gate.hang, 30, "the second part sent")
            killed.process.kill()
            killed.wait()
            upload.wait(30)
        finally:
            self.gate.hang_at = None
            self.gate.hang = False
            shutil.rmtree(killed.scratch, ignore_errors=True)
        self.assertEqual(len(self.in_progress()), 1)
        time.sleep(1.5)  # older than --s3-abort-stale 1
        sweeper = Server(PALLUN, "--store", "s3://%s/killed" % BUCKET, "--s3-endpoint", self.cluster.endpoint,
                         "--s3-credentials-file", self.creds, "--s3-abort-stale", "1")
        self._start_with_env(sweeper, env)
        try:
            wait_until(lambda: self.in_progress() == [], 20, "the killed host's upload aborted")
        finally:
            sweeper.__exit__(None, None, None)


def main():
    global PALLUN
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pallun", required=True)
    args, rest = parser.parse_known_args()
    PALLUN = os.path.abspath(args.pallun)
    for tool in ("ceph-mon", "ceph-osd", "radosgw", "s3cmd", "nginx", "openssl", "curl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("the store test needs %s (scripts/packages.sh installs it)" % tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
