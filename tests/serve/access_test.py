#!/usr/bin/env python3
"""`pallun serve` as a service other programs build on: bearer tokens
(--auth-token-file, read again on SIGHUP), the loopback rule (--public),
/metrics on a listener of its own (--metrics-listen), CORS preflights
(--cors-origin), each saved file's SHA-256, the body digests of RFC 9530
(Content-Digest, Repr-Digest), a file part's Content-MD5 (RFC 1864) and the
content check (--check-content).

    python3 access_test.py --pallun build/default/pallun [Access|Cors|Checks ...]
"""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

try:
    import jsonschema
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("access_test.py needs python3-jsonschema and python3-requests (Debian)")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_fixture import Server, multipart, run_groups  # noqa: E402

PALLUN = None
with open(os.path.join(HERE, "..", "..", "host", "assets", "upload-result.schema.json"), encoding="utf-8") as f:
    VALIDATOR = jsonschema.Draft202012Validator(json.load(f))

TOKEN = "k7Qm2vX9pL4sT8wZ1nB6cF3hJ5dR0yEa"
OTHER = "u1Vb7Nq3Zc9Mx5Lk2Jh8Gf4Ds6Ap0OiW"
# The first bytes of a Windows program: MZ header pointing at a PE signature.
EXE = b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8" + b"\x00" * 7 + b"@" + b"\x00" * 35 \
    + b"\x80\x00\x00\x00" + b"\x00" * 64 + b"PE\x00\x00L\x01" + b"\x00" * 200
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")


def http():
    s = requests.Session()
    s.trust_env = False
    return s


def post(server, parts, headers=None, body=None):
    data, ctype = multipart(parts)
    headers = dict({"Accept": "application/json", "Content-Type": ctype}, **(headers or {}))
    return http().post(server.url + "upload", data=data if body is None else body, headers=headers, timeout=30)


def digest_field(data):
    return "sha-256=:%s:" % base64.b64encode(hashlib.sha256(data).digest()).decode()


def md5_part(name, filename, data, md5=None, header="Content-MD5"):
    """A file part that carries a Content-MD5 header (of `data` unless `md5`,
    the header's value as sent, is given)."""
    if md5 is None:
        md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
    return (name, filename, data, "application/octet-stream\r\n%s: %s" % (header, md5))


def token_file(folder, *lines):
    path = os.path.join(folder, "tokens")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


class Access(unittest.TestCase):
    """Bearer tokens, SIGHUP, the loopback rule and the metrics listener."""

    def test_tokens(self):
        """No token or a wrong one: 401 with a Bearer challenge and nothing
        saved; a listed token: 200. The token never reaches the log. SIGHUP
        reads the file again: a removed token stops working, a new one works."""
        folder = tempfile.mkdtemp(prefix="pallun-tokens-")
        path = token_file(folder, "# the upload robots", TOKEN + " ci robot", "", OTHER)
        with Server(PALLUN, "--auth-token-file", path) as server:
            parts = [("files", "a.txt", b"hello")]
            for headers in ({}, {"Authorization": "Bearer " + TOKEN[:-1] + "x"}, {"Authorization": TOKEN},
                            {"Authorization": "Basic " + TOKEN}):
                r = post(server, parts, headers)
                self.assertEqual(r.status_code, 401, (headers, r.text))
                self.assertEqual(r.headers["WWW-Authenticate"], 'Bearer realm="pallun"')
                self.assertEqual(r.json()["error"]["code"], "unauthorized")
            self.assertEqual(server.files("uploads"), {})
            r = post(server, parts, {"Authorization": "Bearer " + TOKEN})
            self.assertEqual(r.status_code, 200, r.text)
            r = post([server][0], [("files", "b.txt", b"x")], {"Authorization": "bearer  " + OTHER})
            self.assertEqual(r.status_code, 200, r.text)
            # The form itself stays open; only uploads ask for the token.
            self.assertEqual(http().get(server.url).status_code, 200)

            token_file(folder, TOKEN + " ci robot", "N3wT0kenN3wT0kenN3wT0ken")
            server.signal(signal.SIGHUP)
            server.wait_for_log("read the token file again: 2 token(s)")
            self.assertEqual(post(server, [("files", "c.txt", b"x")], {"Authorization": "Bearer " + OTHER})
                             .status_code, 401)
            self.assertEqual(post(server, [("files", "c.txt", b"x")],
                                  {"Authorization": "Bearer N3wT0kenN3wT0kenN3wT0ken"}).status_code, 200)
            # A file that can no longer be read keeps the tokens there were.
            os.remove(path)
            server.signal(signal.SIGHUP)
            server.wait_for_log("the tokens stay as they were")
            self.assertEqual(post(server, [("files", "d.txt", b"x")], {"Authorization": "Bearer " + TOKEN})
                             .status_code, 200)
            log = server.current_log()
        for secret in (TOKEN, OTHER, "N3wT0ken"):
            self.assertNotIn(secret, log)

    def test_start_up_rules(self):
        """Beyond loopback without tokens the host does not start, and says
        why; a token file that is missing, empty or holds a short token stops
        it too, without showing a token."""
        folder = tempfile.mkdtemp(prefix="pallun-tokens-")
        data = os.path.join(folder, "data")

        def start(*args):
            return subprocess.run([PALLUN, "serve", "--data", data, *args], capture_output=True, text=True,
                                  timeout=30)

        out = start("--listen", "0.0.0.0:0", "--max-size", "1")
        self.assertEqual(out.returncode, 2, out)
        self.assertIn("not a loopback address", out.stderr)
        self.assertIn("--auth-token-file", out.stderr)
        self.assertIn("--public", out.stderr)
        empty = os.path.join(folder, "empty")
        open(empty, "w").close()
        short = token_file(folder, "tooshort label")
        for path, text in ((os.path.join(folder, "missing"), "cannot read"), (empty, "holds no token"),
                           (short, "shorter than 16")):
            out = start("--listen", "127.0.0.1:0", "--auth-token-file", path)
            self.assertEqual(out.returncode, 2, out)
            self.assertIn(text, out.stderr)
            self.assertNotIn("tooshort", out.stderr)

    def test_public_and_tokens_beyond_loopback(self):
        """--public, or a token file, lets the host listen on every address."""
        folder = tempfile.mkdtemp(prefix="pallun-tokens-")
        for args in (("--public",), ("--auth-token-file", token_file(folder, TOKEN))):
            proc = subprocess.Popen([PALLUN, "serve", "--listen", "0.0.0.0:0", "--data", os.path.join(folder, "d"),
                                     *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = proc.stdout.readline()
                while line and "listening on" not in line:
                    line = proc.stdout.readline()
                self.assertIn("listening on http://0.0.0.0:", line)
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0)

    def test_metrics_listener(self):
        """With --metrics-listen, /metrics is served there alone (404 on the
        main listener) and still counts the main listener's requests."""
        with Server(PALLUN, "--metrics-listen", "127.0.0.1:0") as server:
            import re
            found = re.search(r"metrics on (http://\S+)", server.stdout)
            self.assertIsNotNone(found, server.stdout)
            self.assertEqual(http().get(server.url + "metrics").status_code, 404)
            self.assertEqual(http().get(server.url + "healthz").status_code, 200)
            r = http().get(found.group(1), timeout=10)
            self.assertEqual(r.status_code, 200)
            self.assertIn("pallun_requests_total", r.text)
            base = found.group(1)[:-len("metrics")]
            self.assertEqual(http().get(base, timeout=10).status_code, 404)
            self.assertEqual(http().post(found.group(1), timeout=10).status_code, 405)


class Cors(unittest.TestCase):
    """Preflights and the answers' headers (the browser's side is in tests/browser/cors_test.py)."""

    ORIGIN = "http://127.0.0.1:9"

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="pallun-tokens-")
        cls.server = Server(PALLUN, "--cors-origin", cls.ORIGIN, "--cors-origin", "https://App.Example.org:443",
                            "--auth-token-file", token_file(folder, TOKEN)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def preflight(self, origin):
        return http().options(self.server.url + "upload", headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization,content-digest"}, timeout=10)

    def test_preflight(self):
        """A listed origin (compared as browsers serialise origins) gets 204
        with the methods, the headers (Authorization among them) and a max-age;
        any other gets 403."""
        for origin in (self.ORIGIN, "https://app.example.org"):
            r = self.preflight(origin)
            self.assertEqual(r.status_code, 204, r.text)
            self.assertEqual(r.headers["Access-Control-Allow-Origin"], origin)
            self.assertIn("POST", r.headers["Access-Control-Allow-Methods"])
            allowed = [h.strip().lower() for h in r.headers["Access-Control-Allow-Headers"].split(",")]
            self.assertIn("authorization", allowed)
            self.assertIn("content-digest", allowed)
            self.assertEqual(r.headers["Access-Control-Max-Age"], "600")
        for origin in ("http://127.0.0.1:10", "https://app.example.org:8443", "null", "http://evil.example"):
            r = self.preflight(origin)
            self.assertEqual(r.status_code, 403, origin)
            self.assertNotIn("Access-Control-Allow-Origin", r.headers)

    def test_upload_from_listed_origin(self):
        """A cross-site upload from a listed origin is taken and its answer
        allows that origin; from another site it is refused."""
        headers = {"Origin": self.ORIGIN, "Sec-Fetch-Site": "same-site", "Authorization": "Bearer " + TOKEN}
        r = post(self.server, [("files", "cors.txt", b"from another port")], headers)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], self.ORIGIN)
        self.assertIn("Origin", r.headers["Vary"])
        # Without the token the refusal is readable by that origin too.
        r = post(self.server, [("files", "cors2.txt", b"x")], dict(headers, Authorization=""))
        self.assertEqual(r.status_code, 401)
        self.assertEqual(r.headers["Access-Control-Allow-Origin"], self.ORIGIN)
        r = post(self.server, [("files", "cors3.txt", b"x")], dict(headers, Origin="http://127.0.0.1:10"))
        self.assertEqual(r.status_code, 403)
        self.assertEqual(r.json()["error"]["code"], "cross_site")
        self.assertNotIn("Access-Control-Allow-Origin", r.headers)
        self.assertEqual(sorted(self.server.files("uploads")), ["cors.txt"])


class Checks(unittest.TestCase):
    """SHA-256 of the saved files, body digests and the content check."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--check-content", "--allow-exts", "", "--on-exists", "rename",
                            "--max-size", str(8 << 20)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def stored_sha256(self, name):
        out = subprocess.run(["sha256sum", self.server.path("uploads", name)], capture_output=True, text=True,
                             check=True)
        return out.stdout.split()[0]

    def test_checksums_match_stored_files(self):
        """Every saved file's sha256 in the answer is sha256sum of the stored
        file (a large one streamed in pieces, an empty one, a renamed one); the
        log carries it too; a refused file has none."""
        big = os.urandom(3 << 20)
        parts = [("title", "t"), ("files", "big.bin", big), ("files", "notes.txt", b"plain text\n"),
                 ("files", "pic.png", PNG), ("files", "pic.png", PNG + b"2")]
        r = post(self.server, parts)
        self.assertEqual(r.status_code, 200, r.text)
        result = r.json()
        VALIDATOR.validate(result)
        files = [f for f in result["fields"] if f["kind"] == "file"]
        self.assertEqual(len(files), 4)
        for f in files:
            self.assertTrue(f["saved"], f)
            self.assertEqual(f["sha256"], self.stored_sha256(f["savedAs"]), f)
        self.assertEqual(files[0]["sha256"], hashlib.sha256(big).hexdigest())
        self.assertEqual(files[1]["sha256"], hashlib.sha256(b"plain text\n").hexdigest())
        self.assertEqual(files[1]["mediaType"], "text/plain")
        self.assertEqual(files[2]["mediaType"], "image/png")
        self.assertEqual(files[3]["savedAs"], "pic (2).png")
        self.server.wait_for_log("sha256=" + files[0]["sha256"])

    def test_body_digest(self):
        """Content-Digest or Repr-Digest of the whole body: the right one saves,
        a wrong one answers 422 checksum_mismatch with nothing saved (a
        digest of another algorithm alone is not checked); a malformed sha-256
        member is a 400."""
        parts = [("files", "digest.txt", b"the bytes as sent")]
        body, _ = multipart(parts)
        before = set(self.server.files("uploads"))
        for field in ("Content-Digest", "Repr-Digest"):
            r = post(self.server, parts, {field: "sha-512=:AAAA:, " + digest_field(body + b"x")})
            self.assertEqual(r.status_code, 422, r.text)
            self.assertEqual(r.json()["error"]["code"], "checksum_mismatch")
            self.assertEqual(set(self.server.files("uploads")), before)
            self.assertEqual(self.server.files("temp"), {})
        r = post(self.server, parts, {"Content-Digest": digest_field(body)})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json()["fields"][0]["sha256"], hashlib.sha256(b"the bytes as sent").hexdigest())
        # A body past the first MiB, which is hashed on a thread of its own:
        # one byte changed in its last part is caught, the right digest saves.
        big = [("files", "big.bin", os.urandom(3 << 20)), ("files", "tail.txt", b"end")]
        big_body, _ = multipart(big)
        before = set(self.server.files("uploads"))
        r = post(self.server, big, {"Content-Digest": digest_field(big_body[:-20] + b"x" + big_body[-19:])})
        self.assertEqual(r.status_code, 422, r.text)
        self.assertEqual(set(self.server.files("uploads")), before)
        r = post(self.server, big, {"Content-Digest": digest_field(big_body)})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json()["fields"][0]["sha256"], hashlib.sha256(big[0][2]).hexdigest())
        r = post(self.server, [("files", "other.txt", b"more text\n")], {"Content-Digest": "sha-512=:AAAA:"})
        self.assertEqual(r.status_code, 200, r.text)
        for bad in ("sha-256=abc", "sha-256=:" + "A" * 44 + ":", "sha-256=:QUJD:"):
            r = post(self.server, parts, {"Content-Digest": bad})
            self.assertEqual(r.status_code, 400, (bad, r.text))
            self.assertEqual(r.json()["error"]["code"], "bad_digest")

    def assert_md5_refused(self, server, parts, why):
        before = set(server.files("uploads"))
        r = post(server, parts)
        self.assertEqual(r.status_code, 422, (why, r.text))
        self.assertEqual(r.json()["error"]["code"], "checksum_mismatch", why)
        self.assertEqual(set(server.files("uploads")), before, why)
        self.assertEqual(server.files("temp"), {}, why)

    def check_part_md5(self, server):
        """Content-MD5 on file parts against the bytes stored for each."""
        big = os.urandom(3 << 20)
        right = [md5_part("files", "md5.txt", b"the bytes as sent"),
                 md5_part("files", "case.txt", b"lower case name", header="content-md5"),
                 ("files", "plain.txt", b"no digest")]
        r = post(server, right)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual([f["saved"] for f in r.json()["fields"]], [True, True, True])
        # An empty part with the MD5 of no bytes passes the check: only its
        # own message (no file chosen) stops the saving.
        r = post(server, [md5_part("files", "empty.txt", b""), ("files", "ok.txt", b"ok")])
        self.assertNotIn("error", r.json(), r.text)
        self.assertEqual(r.json()["errors"][0]["code"], "no_file_chosen")
        # Streamed in pieces, past what one buffer holds.
        r = post(server, [md5_part("files", "big.bin", big), md5_part("files", "tail.txt", b"end")])
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(server.files("uploads")[r.json()["fields"][0]["savedAs"]], big)
        wrong = base64.b64encode(hashlib.md5(b"other bytes").digest()).decode()
        cases = {
            "wrong": [md5_part("files", "wrong.txt", b"the bytes as sent", wrong)],
            "one right, one wrong": [md5_part("files", "first.txt", b"first"),
                                     md5_part("files", "second.txt", b"second", wrong)],
            "wrong after a plain part": [("title", "t"), ("files", "plain.txt", b"x"),
                                         md5_part("files", "w.txt", b"y", wrong)],
            "a streamed file changed": [md5_part("files", "big.bin", big, base64.b64encode(
                hashlib.md5(big[:-1] + b"x").digest()).decode()), ("files", "tail.txt", b"end")],
            "an empty part not empty when sent": [md5_part("files", "empty.txt", b"", wrong),
                                                  ("files", "ok.txt", b"ok")],
            "sent twice": [("files", "twice.txt", b"twice", "text/plain\r\nContent-MD5: %s\r\nContent-MD5: %s" % (
                (base64.b64encode(hashlib.md5(b"twice").digest()).decode(),) * 2))],
        }
        # Malformed: not the base64 of 16 bytes.
        for bad in ("", "abc", base64.b64encode(hashlib.md5(b"x").digest()).decode().rstrip("="),
                    base64.b64encode(hashlib.sha1(b"x").digest()).decode(), "!" * 22 + "==",
                    hashlib.md5(b"x").hexdigest()):
            cases["malformed %r" % bad] = [md5_part("files", "bad.txt", b"x", bad), ("files", "ok.txt", b"ok")]
        for why, parts in cases.items():
            self.assert_md5_refused(server, parts, why)

    def test_part_md5(self):
        """A file part's Content-MD5 (RFC 1864): a right one saves (any case of
        the name, an empty part too); a wrong or malformed one, on any file of
        the request, answers 422 checksum_mismatch with nothing saved. Checked
        here beside the SHA-256 and the content check, and on a host that
        hashes nothing else (--no-checksums, files written on threads of
        their own)."""
        self.check_part_md5(self.server)
        with Server(PALLUN, "--no-checksums", "--allow-exts", "", "--max-size", str(8 << 20)) as plain:
            self.check_part_md5(plain)

    def test_content_mismatch(self):
        """A Windows program named .jpg (or .png, .pdf, .txt) is refused with
        content_mismatch and a message naming the file and the type; nothing
        of the request is kept. Extensions outside the table are not checked."""
        before = set(self.server.files("uploads"))
        for name in ("holiday.jpg", "Pic.PNG", "report.pdf", "notes.txt"):
            r = post(self.server, [("files", "fine.png", PNG), ("files", name, EXE)])
            self.assertEqual(r.status_code, 422, (name, r.text))
            error = r.json()["error"]
            self.assertEqual(error["code"], "content_mismatch")
            self.assertIn(name, error["message"])
            self.assertIn("application/vnd.microsoft.portable-executable", error["message"])
            self.assertEqual(set(self.server.files("uploads")), before)
            self.assertEqual(self.server.files("temp"), {})
        r = post(self.server, [("files", "tool.exe", EXE)], {"Accept-Language": "en"})
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.json()["fields"][0]["mediaType"], "application/vnd.microsoft.portable-executable")
        r = post(self.server, [("files", "x.jpg", EXE)], {"Accept-Language": "en"})
        self.assertIn("nothing of the request was saved", r.json()["error"]["message"])


class Files(unittest.TestCase):
    """GET /files, GET and DELETE /files/NAME (--files-api), behind the token."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="pallun-tokens-")
        cls.server = Server(PALLUN, "--files-api", "--allow-exts", "", "--auth-token-file",
                            token_file(folder, TOKEN)).__enter__()
        cls.auth = {"Authorization": "Bearer " + TOKEN}
        cls.outside = os.path.join(folder, "secret.txt")
        with open(cls.outside, "wb") as f:
            f.write(b"outside the upload folder")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def get(self, name, headers=None, method="GET"):
        return http().request(method, self.server.url + "files/" + name, headers=dict(self.auth, **(headers or {})),
                              timeout=30)

    def upload(self, name, data):
        r = post(self.server, [("files", name, data)], self.auth)
        self.assertEqual(r.status_code, 200, r.text)
        return r.json()["fields"][0]

    def test_list_download_delete(self):
        """The listing is newest first, in pages, with each file's SHA-256;
        a download comes whole or in a range, as an attachment with its UTF-8
        name, never as HTML; DELETE removes the file."""
        import time
        for name in self.server.files("uploads"):
            os.remove(self.server.path("uploads", name))
        names = ["first.txt", "页面.html".encode(), "third.bin"]
        datas = [b"one", b"<script>alert(1)</script>", os.urandom(200000)]
        for name, data in zip(names, datas):
            self.upload(name, data)
            time.sleep(0.02)
        listing = http().get(self.server.url + "files", headers=self.auth, params={"limit": 2}, timeout=10).json()
        self.assertEqual([f["name"] for f in listing["files"]], ["third.bin", "页面.html"])
        self.assertEqual(listing["total"], 3)
        self.assertEqual(listing["next"], 2)
        rest = http().get(self.server.url + "files?offset=2&limit=2", headers=self.auth, timeout=10).json()
        self.assertEqual([f["name"] for f in rest["files"]], ["first.txt"])
        self.assertIsNone(rest["next"])
        self.assertEqual(listing["files"][0]["sha256"], hashlib.sha256(datas[2]).hexdigest())
        self.assertEqual(listing["files"][0]["size"], 200000)
        self.assertRegex(listing["files"][0]["modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        r = self.get("%E9%A1%B5%E9%9D%A2.HTML")  # letter case as the platform matches it
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.content, datas[1])
        self.assertEqual(r.headers["Content-Type"], "application/octet-stream")
        self.assertEqual(r.headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(r.headers["Content-Disposition"],
                         "attachment; filename=\"______.html\"; filename*=UTF-8''%E9%A1%B5%E9%9D%A2.html")
        etag = r.headers["ETag"]
        self.assertEqual(etag, '"sha256-%s"' % hashlib.sha256(datas[1]).hexdigest())
        self.assertEqual(self.get("%E9%A1%B5%E9%9D%A2.html", {"If-None-Match": etag}).status_code, 304)
        big = datas[2]
        for header, status, body in (("bytes=10-19", 206, big[10:20]), ("bytes=-5", 206, big[-5:]),
                                     ("bytes=199990-", 206, big[199990:]), ("bytes=5-1000000", 206, big[5:]),
                                     ("bytes=0-1,5-6", 200, big), ("bytes=200000-", 416, b"")):
            r = self.get("third.bin", {"Range": header})
            self.assertEqual(r.status_code, status, header)
            self.assertEqual(r.content, body, header)
        self.assertEqual(self.get("third.bin", {"Range": "bytes=200000-"}).headers["Content-Range"], "bytes */200000")
        self.assertEqual(self.get("third.bin", {"Range": "bytes=0-0", "If-Range": '"other"'}).status_code, 200)
        head = self.get("third.bin", method="HEAD")
        self.assertEqual((head.status_code, head.headers["Content-Length"], head.content), (200, "200000", b""))
        # A keep-alive connection goes on after a download.
        s = http()
        for _ in range(3):
            self.assertEqual(s.get(self.server.url + "files/first.txt", headers=self.auth, timeout=10).content, b"one")

        self.assertEqual(self.get("first.txt", method="DELETE").status_code, 204)
        self.assertEqual(self.get("first.txt").status_code, 404)
        self.assertEqual(self.get("first.txt", method="DELETE").status_code, 404)
        self.assertNotIn("first.txt", self.server.files("uploads"))

    def test_never_outside_the_folder(self):
        """Names with a second component, "..", a dot name, a link or a folder
        are not found, and nothing outside the folder is read or removed."""
        self.upload("inside.txt", b"inside")
        uploads = self.server.path("uploads")
        os.symlink(self.outside, os.path.join(uploads, "link.txt"))
        os.mkdir(os.path.join(uploads, "sub"))
        with open(os.path.join(uploads, "sub", "deep.txt"), "wb") as f:
            f.write(b"deep")
        try:
            for name in ("..%2Fsecret.txt", "%2E%2E", "%2e%2E%2Fsecret.txt", "sub%2Fdeep.txt", "sub%5Cdeep.txt", "sub", "link.txt",
                         ".pallun-0.tmp", "%00inside.txt", "inside.txt%00", "%ZZ", "", "a%3Ab", "CON",
                         "..%5C..%5Csecret.txt"):
                for method in ("GET", "DELETE"):
                    r = self.get(name, method=method)
                    self.assertIn(r.status_code, (404, 405) if name == "" else (404,), (name, method, r.status_code))
            listing = http().get(self.server.url + "files", headers=self.auth, timeout=10).json()
            self.assertNotIn("link.txt", [f["name"] for f in listing["files"]])
            self.assertNotIn("sub", [f["name"] for f in listing["files"]])
            with open(self.outside, "rb") as f:
                self.assertEqual(f.read(), b"outside the upload folder")
            self.assertTrue(os.path.islink(os.path.join(uploads, "link.txt")))
        finally:
            os.remove(os.path.join(uploads, "link.txt"))
            shutil.rmtree(os.path.join(uploads, "sub"))

    def test_access(self):
        """Without the token 401, from another site 403, methods it does not
        take 405; the API is off unless --files-api is given."""
        self.upload("guarded.txt", b"guarded")
        for path in ("files", "files/guarded.txt"):
            self.assertEqual(http().get(self.server.url + path, timeout=10).status_code, 401)
            r = http().get(self.server.url + path, headers=dict(self.auth, **{"Sec-Fetch-Site": "cross-site"}),
                           timeout=10)
            self.assertEqual(r.status_code, 403)
        self.assertEqual(http().delete(self.server.url + "files/guarded.txt", timeout=10).status_code, 401)
        self.assertEqual(http().post(self.server.url + "files", headers=self.auth, timeout=10).status_code, 405)
        self.assertEqual(http().put(self.server.url + "files/guarded.txt", headers=self.auth, data=b"x",
                                    timeout=10).status_code, 405)
        self.assertEqual(self.server.files("uploads")["guarded.txt"], b"guarded")
        with Server(PALLUN) as plain:
            self.assertEqual(http().get(plain.url + "files", timeout=10).status_code, 404)
            self.assertEqual(http().get(plain.url + "files/x.txt", timeout=10).status_code, 404)


if __name__ == "__main__":
    run_groups(globals(), ["Access", "Cors", "Checks", "Files"], __doc__)
