"""The fixture of the object-store tests: a single-node Ceph cluster
(monitor, memstore OSD, radosgw) started under a temporary folder, two hosts
behind nginx (examples/nginx-several-hosts.conf) on one bucket, and a third
host on the store through a gate a test can close. The cluster, the hosts
and nginx are stopped by PID at the end, also when a test fails."""

import argparse
import base64
import hashlib
import http.client
import json
import os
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
from serve_fixture import Server, self_signed_certificate, start_nginx  # noqa: E402

PALLUN = None  # set by store_test.py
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


class StoreFixture(unittest.TestCase):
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
            host = Server(PALLUN, "--s3-tus-lease", "2", "--store", "s3://%s/forms" % BUCKET, "--s3-endpoint", cls.cluster.endpoint,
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
        cert, key = self_signed_certificate(prefix)
        cls.cert = cert
        port = free_port()
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(nginx_config(prefix, port, [cls.hosts[0].port, cls.hosts[1].port], cert, key))
        # The hosts' root must be passable for nginx's unprivileged worker.
        os.chmod(cls.root, 0o755)
        cls.url = "https://localhost:%d/" % port
        cls.nginx = start_nginx(prefix, conf, port)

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
