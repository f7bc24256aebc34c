#!/usr/bin/env python3
"""examples/nginx.conf for real: nginx (Debian's nginx-light, its own prefix
and a self-signed certificate made here by openssl, on a free loopback port)
in front of `pallun serve --trust-proxy`; uploads through it with curl and
with chromium (playwright-core, as the browser test installs it).

    python3 nginx_test.py --pallun build/default/pallun --work build/default/tests/serve
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
from serve_fixture import Server, self_signed_certificate, start_nginx  # noqa: E402
import browser_test  # noqa: E402

PALLUN = WORK = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site_config(upstream_port, port, cert, key):
    """The example's server block, pointed at the test's ports and certificate
    (nothing else changed), without the port-80 redirect."""
    with open(os.path.join(ROOT, "examples", "nginx.conf"), encoding="utf-8") as f:
        text = f.read()
    text = text[:text.rindex("server {")]  # the redirect on port 80 needs root
    replacements = [("server 127.0.0.1:8080;", "server 127.0.0.1:%d;" % upstream_port),
                    ("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % port), ("listen [::]:443 ssl;", ""),
                    ("/etc/ssl/certs/upload.example.org.pem", cert),
                    ("/etc/ssl/private/upload.example.org.key", key)]
    for old, new in replacements:
        assert old in text, old
        text = text.replace(old, new)
    return text


class BehindNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx) or not shutil.which("openssl"):
            raise RuntimeError("the nginx test needs nginx and openssl (Debian: nginx-light openssl)")
        # nginx passes the Host the browser sent (localhost:NGINX-PORT) on.
        cls.server = Server(PALLUN, "--trust-proxy", "--allowed-hosts", "localhost",
                            "--max-size", str(32 << 20)).__enter__()
        cls.prefix = tempfile.mkdtemp(prefix="pallun-nginx-")
        cert, key = self_signed_certificate(cls.prefix)
        cls.cert = cert
        cls.port = free_port()
        conf = os.path.join(cls.prefix, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("pid %s/nginx.pid;\nerror_log %s/error.log info;\nworker_processes 1;\n"
                    "events { worker_connections 64; }\nhttp {\n"
                    "  access_log %s/access.log;\n  client_body_temp_path %s/body;\n"
                    "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                    "  scgi_temp_path %s/scgi;\n%s\n}\n"
                    % ((cls.prefix,) * 8 + (site_config(cls.server.port, cls.port, cert, key),)))
        cls.url = "https://localhost:%d/" % cls.port
        cls.nginx = start_nginx(cls.prefix, conf, cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(20)
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def curl(self, *args):
        out = subprocess.run(["curl", "--noproxy", "*", "-sS", "--cacert", self.cert, *args],
                             capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_metrics_not_exposed(self):
        """/metrics is not served through the proxy (the example sends 404),
        whatever the host behind it serves."""
        answer = self.curl("-o", "/dev/null", "-w", "%{http_code}", self.url + "metrics")
        self.assertEqual(answer, b"404")
        answer = self.curl("-o", "/dev/null", "-w", "%{http_code}", self.url + "metrics?x=1")
        self.assertEqual(answer, b"404")

    def test_curl_upload_streams_through(self):
        """A 24 MiB file from 127.0.0.2 over TLS: saved intact, the page's answer
        in JSON, and the log shows the address nginx forwarded."""
        path = os.path.join(self.prefix, "big.zip")
        data = os.urandom(24 << 20)
        with open(path, "wb") as f:
            f.write(data)
        answer = self.curl("--interface", "127.0.0.2", "-H", "Accept: application/json", "-F", "title=via nginx",
                           "-F", "files=@%s" % path, "-w", "\n%{http_code}", self.url + "upload")
        body, _, status = answer.rpartition(b"\n")
        self.assertEqual(status, b"200", body)
        result = json.loads(body)
        self.assertTrue(result["saved"], result)
        self.assertEqual(result["fields"][1]["savedAs"], "big.zip")
        self.assertEqual(self.server.files("uploads")["big.zip"], data)
        self.assertEqual(self.server.files("temp"), {})
        log = self.server.wait_for_log(" POST /upload 200 ")
        self.assertRegex(log, r"Z 127\.0\.0\.2 POST /upload 200 ")
        # nginx passed the body on as it came: nothing of it was spooled.
        spooled = [n for _, _, files in os.walk(os.path.join(self.prefix, "body")) for n in files]
        self.assertEqual(spooled, [])

    def test_chromium_upload(self):
        browser_test.WORK = os.path.join(WORK, "nginx-browser")
        node_dir = browser_test.prepare_node()
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        a = os.path.join(self.prefix, "through-nginx.png")
        with open(a, "wb") as f:
            f.write(os.urandom(50000))
        shots = os.path.join(browser_test.WORK, "artifacts")
        os.makedirs(shots, exist_ok=True)
        job = {"url": self.url, "chromium": chromium, "javascript": True, "title": "nginx", "locale": "en-US",
               "ignoreHTTPSErrors": True, "steps": [{"do": "choose", "files": [a]}], "screenshots": shots}
        out = subprocess.run([shutil.which("node"), os.path.join(node_dir, "upload_form.mjs"), json.dumps(job)],
                             cwd=node_dir, capture_output=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr.decode(errors="replace"))
        seen = json.loads(out.stdout)["steps"][0]
        self.assertEqual(seen["result"]["verdict"], "Every file was saved.")
        self.assertEqual(seen["result"]["rows"][1][4], "saved as through-nginx.png")
        with open(a, "rb") as f:
            self.assertEqual(self.server.files("uploads")["through-nginx.png"], f.read())


def main():
    global PALLUN, WORK
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestLoader().loadTestsFromTestCase(BehindNginx))
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
