#!/usr/bin/env python3
"""CORS in a real browser: a page served from another loopback port posts a
file to `pallun serve --cors-origin ORIGIN --auth-token-file FILE` with fetch
and an Authorization header (a preflighted request), in Debian's chromium
driven by playwright-core (installed as browser_test.py installs it). The
listed origin uploads; another origin is refused (403 to its preflight, and
403 cross_site to a request that needs none), and nothing of it is saved.

    python3 cors_test.py --pallun build/default/pallun --work build/default/tests/browser
"""

import argparse
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, HERE)
from serve_fixture import Server  # noqa: E402
import browser_test  # noqa: E402

PALLUN = WORK = None
TOKEN = "Cq8wN2vR5tY7uI1oP3aS6dF9gH0jK4lZ"


def page_server(folder):
    """A static server on a free loopback port: the other site's page."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *args: None
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class CorsInChromium(unittest.TestCase):
    def test_listed_origin_uploads_other_refused(self):
        chromium = shutil.which("chromium") or "/usr/bin/chromium"
        if not os.path.exists(chromium):
            self.fail("cors_test.py needs chromium (Debian: chromium)")
        browser_test.WORK = WORK
        node_dir = browser_test.prepare_node()
        shutil.copyfile(os.path.join(HERE, "cors_fetch.mjs"), os.path.join(node_dir, "cors_fetch.mjs"))
        site = tempfile.mkdtemp(prefix="pallun-site-")
        with open(os.path.join(site, "index.html"), "w", encoding="utf-8") as f:
            f.write("<!doctype html><title>another site</title><p>another site</p>\n")
        listed, other = page_server(site), page_server(site)
        tokens = os.path.join(site, "tokens")
        with open(tokens, "w", encoding="utf-8") as f:
            f.write(TOKEN + " browser\n")
        listed_origin = "http://127.0.0.1:%d" % listed.server_address[1]
        other_origin = "http://127.0.0.1:%d" % other.server_address[1]
        try:
            with Server(PALLUN, "--cors-origin", listed_origin, "--auth-token-file", tokens) as server:
                target = server.url + "upload"
                jobs = [{"page": listed_origin + "/", "target": target, "token": TOKEN, "name": "listed.txt"},
                        {"page": listed_origin + "/", "target": target, "token": "", "name": "notoken.txt"},
                        {"page": other_origin + "/", "target": target, "token": TOKEN, "name": "other.txt"},
                        {"page": other_origin + "/", "target": target, "token": "", "name": "simple.txt"}]
                out = subprocess.run(["node", "cors_fetch.mjs", json.dumps({"chromium": chromium, "jobs": jobs})],
                                     cwd=node_dir, capture_output=True, text=True, timeout=300)
                self.assertEqual(out.returncode, 0, out.stderr)
                ok, no_token, preflighted, simple = json.loads(out.stdout)
                self.assertEqual(ok["status"], 200, ok)
                self.assertTrue(ok["body"]["saved"], ok)
                self.assertEqual(ok["body"]["fields"][0]["savedAs"], "listed.txt")
                # The listed origin reads the refusal too.
                self.assertEqual(no_token["status"], 401, no_token)
                self.assertEqual(no_token["body"]["error"]["code"], "unauthorized")
                # The other origin learns nothing: the browser reports a network error.
                self.assertIn("error", preflighted)
                self.assertIn("error", simple)
                server.wait_for_log(" OPTIONS /upload 403 ", " POST /upload 403 ")
                self.assertEqual(sorted(server.files("uploads")), ["listed.txt"])
                self.assertEqual(server.files("uploads")["listed.txt"], ("from " + listed_origin).encode())
        finally:
            listed.shutdown()
            other.shutdown()
            shutil.rmtree(site, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestLoader().loadTestsFromTestCase(CorsInChromium))
    raise SystemExit(0 if result.wasSuccessful() else 1)
