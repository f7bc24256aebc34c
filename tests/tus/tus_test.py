#!/usr/bin/env python3
"""The resumable road of `pallun serve` (/tus/) against clients written elsewhere:
tus-js-client in Node and, on the host's resumable page, in Debian's chromium
(driven by playwright-core; both installed here with `npm ci` from package-lock.json),
python3-tuspy (Debian), and raw HTTP for the protocol's error codes, a link cut
mid-PATCH, two PATCHes at once, and a kill -9 of the host during a PATCH.

    tus_test.py --pallun PATH --work DIR [GROUP...]

The 3 GiB upload (a sparse source) runs where the disk has 5 GiB free;
PALLUN_TUS_BIG=0 skips it.
"""

import base64
import hashlib
import http.client
import json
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
from serve_fixture import Server  # noqa: E402

try:
    import tusclient.client  # noqa: E402
except ImportError:  # Debian's package, under an interpreter of another prefix
    sys.path.append("/usr/lib/python3/dist-packages")
    import tusclient.client  # noqa: E402

import jsonschema  # noqa: E402

PALLUN = None
WORK = None
V = {"Tus-Resumable": "1.0.0"}
OCTETS = "application/offset+octet-stream"
SCHEMA = os.path.join(HERE, "..", "..", "host", "assets", "upload-result.schema.json")


def meta(**values):
    return ",".join("%s %s" % (k, base64.b64encode(v.encode("utf-8")).decode("ascii")) for k, v in values.items())


class Tus:
    """Requests to one server, each on a connection of its own."""

    def __init__(self, server):
        self.server = server

    def request(self, method, path, body=None, **headers):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        fields = dict(V)
        fields.update({k.replace("_", "-"): v for k, v in headers.items()})
        fields = {k: v for k, v in fields.items() if v is not None}
        conn.request(method, path, body=body, headers=fields)
        response = conn.getresponse()
        response.data = response.read()
        conn.close()
        return response

    def create(self, length, name="a.txt", **headers):
        headers.setdefault("Upload_Metadata", meta(filename=name))
        r = self.request("POST", "/tus/", Upload_Length=str(length), **headers)
        return r, r.getheader("Location")

    def patch(self, path, offset, data, **headers):
        headers.setdefault("Content_Type", OCTETS)
        return self.request("PATCH", path, data, Upload_Offset=str(offset), **headers)

    def head(self, path):
        return self.request("HEAD", path)


def raw_patch_start(port, path, offset, length, first):
    """A PATCH sent by hand: the header and the first bytes; the socket is returned."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: %d\r\n"
               "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (path, port, offset, OCTETS, length)).encode()
              + first)
    return s


def wait_offset(tus, path, wanted, timeout=10):
    """The upload's offset once it is at least `wanted` (or after `timeout`).
    A HEAD refused meanwhile (the request before it still being let go: 429,
    or the upload still held by it: 423) is asked again."""
    deadline = time.monotonic() + timeout
    offset = None
    while True:
        answer = tus.head(path)
        if answer.getheader("Upload-Offset") is not None:
            offset = int(answer.getheader("Upload-Offset"))
        if (offset is not None and offset >= wanted) or time.monotonic() > deadline:
            return offset
        time.sleep(0.05)


class Protocol(unittest.TestCase):
    """The core and the extensions, answer by answer."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--allow-exts", "", "--max-size", "1000000")
        cls.server.start()
        cls.tus = Tus(cls.server)

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        shutil.rmtree(cls.server.scratch, ignore_errors=True)
        assert code == 0, "pallun serve exited with %s\n%s" % (code, cls.server.log)

    def test_options_and_version(self):
        r = self.tus.request("OPTIONS", "/tus/", Tus_Resumable=None)
        self.assertEqual(r.status, 204)
        self.assertEqual(r.getheader("Tus-Version"), "1.0.0")
        self.assertEqual(r.getheader("Tus-Resumable"), "1.0.0")
        self.assertEqual(r.getheader("Tus-Max-Size"), "1000000")
        self.assertEqual(r.getheader("Tus-Checksum-Algorithm"), "sha1,md5,sha256")
        for ext in ("creation", "creation-with-upload", "creation-defer-length", "termination", "checksum",
                    "expiration", "concatenation"):
            self.assertIn(ext, r.getheader("Tus-Extension").split(","))
        for version in (None, "0.2.2", "2.0.0"):
            r = self.tus.request("POST", "/tus/", Tus_Resumable=version, Upload_Length="5")
            self.assertEqual(r.status, 412, version)
            self.assertEqual(r.getheader("Tus-Version"), "1.0.0")
            self.assertEqual(r.getheader("Tus-Resumable"), "1.0.0")

    def test_upload_in_pieces_with_every_error_on_the_way(self):
        r, url = self.tus.create(10, "pieces.txt")
        self.assertEqual(r.status, 201)
        self.assertRegex(url, r"^/tus/[0-9a-f]{32}$")
        self.assertTrue(r.getheader("Upload-Expires").endswith("GMT"))
        h = self.tus.head(url)
        self.assertEqual((h.status, h.getheader("Upload-Offset"), h.getheader("Upload-Length")), (200, "0", "10"))
        self.assertEqual(h.getheader("Cache-Control"), "no-store")
        self.assertEqual(base64.b64decode(h.getheader("Upload-Metadata").split(" ")[1]), b"pieces.txt")
        cases = [  # (what, headers, status)
            ("another type", dict(Content_Type="application/octet-stream"), 415),
            ("no type", dict(Content_Type=None), 415),
            ("offset ahead", dict(offset=3), 409),
            ("offset not a number", dict(offset="x"), 400),
            ("beyond the length", dict(data=b"0123456789A"), 413),
            ("unknown checksum", dict(Upload_Checksum="crc32 AAAAAA=="), 400),
            ("checksum not base64", dict(Upload_Checksum="sha1 ***"), 400),
        ]
        for what, headers, status in cases:
            offset = headers.pop("offset", 0)
            data = headers.pop("data", b"01234")
            r = self.tus.patch(url, offset, data, **headers)
            self.assertEqual(r.status, status, what)
            self.assertEqual(r.getheader("Tus-Resumable"), "1.0.0", what)
        self.assertEqual(self.tus.head(url).getheader("Upload-Offset"), "0")
        r = self.tus.patch(url, 0, b"01234")
        self.assertEqual((r.status, r.getheader("Upload-Offset")), (204, "5"))
        r = self.tus.patch(url, 0, b"01234")
        self.assertEqual((r.status, r.getheader("Upload-Offset")), (409, "5"))
        # A PATCH through POST, for networks that pass only GET and POST.
        r = self.tus.request("POST", url, b"56789", X_HTTP_Method_Override="PATCH", Upload_Offset="5",
                             Content_Type=OCTETS)
        self.assertEqual((r.status, r.getheader("Upload-Offset")), (204, "10"))
        self.assertEqual(self.server.files("uploads")["pieces.txt"], b"0123456789")
        result = json.loads(self.tus.request("GET", url, Tus_Resumable=None).data)
        with open(SCHEMA, encoding="utf-8") as f:
            jsonschema.validate(result, json.load(f))
        self.assertTrue(result["saved"])
        self.assertEqual(len(result["fields"]), 1)
        self.assertEqual((result["fields"][0]["savedAs"], result["fields"][0]["size"]), ("pieces.txt", 10))

    def test_checksums(self):
        data = b"checked data"
        r, url = self.tus.create(len(data) * 2, "sums.txt")
        wrong = base64.b64encode(hashlib.sha1(b"other").digest()).decode()
        r = self.tus.patch(url, 0, data, Upload_Checksum="sha1 " + wrong)
        self.assertEqual(r.status, 460)
        self.assertEqual(self.tus.head(url).getheader("Upload-Offset"), "0")  # the chunk is dropped
        offset = 0
        for name in ("md5", "sha256"):
            digest = base64.b64encode(hashlib.new(name, data).digest()).decode()
            r = self.tus.patch(url, offset, data, Upload_Checksum=name + " " + digest)
            self.assertEqual(r.status, 204, name)
            offset += len(data)
        self.assertEqual(self.server.files("uploads")["sums.txt"], data * 2)

    def test_creation_with_upload_and_its_refusals(self):
        r = self.tus.request("POST", "/tus/", b"abc", Upload_Length="3", Upload_Metadata=meta(filename="cwu.txt"),
                             Content_Type=OCTETS)
        self.assertEqual((r.status, r.getheader("Upload-Offset")), (201, "3"))
        self.assertEqual(self.server.files("uploads")["cwu.txt"], b"abc")
        cases = [  # (what, headers, status)
            ("over Tus-Max-Size", dict(Upload_Length="1000001"), 413),
            ("a length beyond 63 bits", dict(Upload_Length="99999999999999999999"), 400),
            ("no length", dict(), 400),
            ("both lengths", dict(Upload_Length="3", Upload_Defer_Length="1"), 400),
            ("bad metadata", dict(Upload_Length="3", Upload_Metadata="filename ***"), 400),
            ("metadata key twice", dict(Upload_Length="3", Upload_Metadata="a YQ==,a YQ=="), 400),
            ("data of another type", dict(Upload_Length="3", Content_Type="text/plain", body=b"abc"), 415),
            ("no file name", dict(Upload_Length="3", Upload_Metadata=""), 422),
            ("an empty file", dict(Upload_Length="0"), 422),
        ]
        for what, headers, status in cases:
            body = headers.pop("body", None)
            headers.setdefault("Upload_Metadata", meta(filename="x.txt"))
            r = self.tus.request("POST", "/tus/", body, **headers)
            self.assertEqual(r.status, status, what)

    def test_paths_methods_and_termination(self):
        for path in ("/tus/../uploads/x", "/tus/ABCDEF", "/tus/" + "0" * 32, "/tus/" + "0" * 32 + "/x"):
            self.assertEqual(self.tus.head(path).status, 404, path)
        self.assertEqual(self.tus.request("PUT", "/tus/").status, 405)
        r, url = self.tus.create(4, "gone.txt")
        self.assertEqual(self.tus.request("PUT", url, b"x").status, 405)
        self.assertEqual(self.tus.request("DELETE", url).status, 204)
        self.assertEqual(self.tus.head(url).status, 404)
        self.assertEqual(self.tus.patch(url, 0, b"abcd").status, 404)
        self.assertEqual(self.tus.request("DELETE", url).status, 404)
        self.assertEqual(os.listdir(self.server.path("temp", "resumable")).count(url[5:] + ".data"), 0)

    def test_defer_length_and_concatenation_by_hand(self):
        r = self.tus.request("POST", "/tus/", Upload_Defer_Length="1", Upload_Metadata=meta(filename="late.txt"))
        url = r.getheader("Location")
        self.assertEqual(self.tus.head(url).getheader("Upload-Defer-Length"), "1")
        self.assertEqual(self.tus.patch(url, 0, b"abc").status, 204)
        self.assertEqual(self.tus.patch(url, 3, b"def", Upload_Length="5").status, 400)  # shorter than the data
        self.assertEqual(self.tus.patch(url, 3, b"def", Upload_Length="6").status, 204)
        self.assertEqual(self.server.files("uploads")["late.txt"], b"abcdef")
        parts = []
        for piece in (b"first-", b"", b"second"):
            r = self.tus.request("POST", "/tus/", Upload_Length=str(len(piece)), Upload_Concat="partial")
            self.assertEqual(r.status, 201)
            parts.append(r.getheader("Location"))
            if piece:
                self.assertEqual(self.tus.patch(parts[-1], 0, piece).status, 204)
        self.assertEqual(self.tus.head(parts[0]).getheader("Upload-Concat"), "partial")
        final = "final;" + " ".join(["http://127.0.0.1:%d%s" % (self.server.port, parts[0])] + parts[1:])
        r = self.tus.request("POST", "/tus/", Upload_Concat=final, Upload_Metadata=meta(filename="joined.txt"))
        self.assertEqual(r.status, 201)
        self.assertEqual(self.server.files("uploads")["joined.txt"], b"first-second")
        joined = r.getheader("Location")
        self.assertEqual(self.tus.head(joined).getheader("Upload-Offset"), "12")
        self.assertEqual(self.tus.patch(joined, 12, b"").status, 403)
        # An unfinished part, or one already used, cannot be joined.
        r = self.tus.request("POST", "/tus/", Upload_Length="5", Upload_Concat="partial")
        open_part = r.getheader("Location")
        for concat in ("final;" + open_part, "final;" + parts[0], "final;/elsewhere/x", "final;"):
            r = self.tus.request("POST", "/tus/", Upload_Concat=concat, Upload_Metadata=meta(filename="j2.txt"))
            self.assertEqual(r.status, 400, concat)

    def test_cut_link_keeps_what_came(self):
        r, url = self.tus.create(100000, "cut.txt")
        s = raw_patch_start(self.server.port, url, 0, 100000, b"x" * 30000)
        time.sleep(0.3)
        self.assertEqual(wait_offset(self.tus, url, 0), 0)  # nothing acknowledged while it runs
        s.close()
        self.assertEqual(wait_offset(self.tus, url, 30000), 30000)
        self.assertEqual(self.tus.patch(url, 30000, b"y" * 70000).status, 204)
        self.assertEqual(self.server.files("uploads")["cut.txt"], b"x" * 30000 + b"y" * 70000)

    def test_concurrent_patches_are_refused(self):
        r, url = self.tus.create(20, "two.txt")
        s = raw_patch_start(self.server.port, url, 0, 10, b"01234")
        time.sleep(0.3)
        self.assertEqual(self.tus.patch(url, 0, b"abcde").status, 423)
        self.assertEqual(self.tus.request("DELETE", url).status, 423)
        s.sendall(b"56789")
        self.assertIn(b" 204 ", s.recv(4096))
        s.close()
        self.assertEqual(self.tus.patch(url, 10, b"abcdefghij").status, 204)
        self.assertEqual(self.server.files("uploads")["two.txt"], b"0123456789abcdefghij")


class Rules(unittest.TestCase):
    """The component's rules for the file name, the size and an existing file."""

    def test_refused_at_creation_and_on_completion(self):
        with Server(PALLUN, "--allow-exts", "txt,bin", "--max-size", "100", "--tus-max-size", "5000000000") as server:
            tus = Tus(server)
            for name, code in (("a.exe", "extension_refused"), ("con.txt", "failure"), ("noext", "extension_refused")):
                r, _ = tus.create(5, name)
                self.assertEqual((r.status, json.loads(r.data)["error"]["code"]), (422, code), name)
            # Over 2 GiB is allowed by --tus-max-size where the form's MaxSize is not.
            r, url = tus.create(3 << 30, "big.bin")
            self.assertEqual(r.status, 201)
            self.assertEqual(tus.head(url).getheader("Upload-Length"), str(3 << 30))
            self.assertEqual(tus.create(5000000001, "big.bin")[0].status, 413)
            # The base name only: a path in the name does not climb out of the folder.
            r, url = tus.create(3, "../../etc/sub/ok.txt")
            self.assertEqual(tus.patch(url, 0, b"abc").status, 204)
            self.assertEqual(server.files("uploads"), {"ok.txt": b"abc"})
            # A file of that name appears while the upload runs: refused on completion, the same way.
            r, url = tus.create(3, "late.txt")
            self.assertEqual(tus.patch(url, 0, b"ab").status, 204)
            r, _ = tus.create(3, "ok.txt")
            self.assertEqual((r.status, json.loads(r.data)["error"]["code"]), (422, "exists"))
            with open(server.path("uploads", "late.txt"), "wb") as f:
                f.write(b"first")
            r = tus.patch(url, 2, b"c")
            self.assertEqual(r.status, 422)
            result = json.loads(r.data)
            with open(SCHEMA, encoding="utf-8") as f:
                jsonschema.validate(result, json.load(f))
            self.assertEqual(result["errors"][0]["code"], "exists")
            self.assertEqual(server.files("uploads")["late.txt"], b"first")
            self.assertEqual(tus.request("GET", url).status, 422)

    def test_a_chinese_name_in_both_code_pages(self):
        # The name comes as UTF-8 in the metadata; the component reads it in the host's code page.
        for codepage in ("65001", "936"):
            with Server(PALLUN, "--codepage", codepage) as server:
                tus = Tus(server)
                r, url = tus.create(3, "中文 名字.txt")
                r = tus.patch(url, 0, b"abc", Accept="application/json")
                self.assertEqual(json.loads(r.data)["fields"][0]["savedAs"], "中文 名字.txt", codepage)
                self.assertEqual(server.files("uploads"), {"中文 名字.txt": b"abc"}, codepage)

    def test_rename_and_overwrite(self):
        for on_exists, names in (("rename", {"a.txt": b"old", "a (2).txt": b"new"}), ("overwrite", {"a.txt": b"new"})):
            with Server(PALLUN, "--on-exists", on_exists) as server:
                os.makedirs(server.path("uploads"), exist_ok=True)
                with open(server.path("uploads", "a.txt"), "wb") as f:
                    f.write(b"old")
                tus = Tus(server)
                r, url = tus.create(3, "a.txt")
                r = tus.patch(url, 0, b"new", Accept="application/json")
                self.assertEqual(r.status, 200, on_exists)
                self.assertTrue(json.loads(r.data)["saved"])
                self.assertEqual(server.files("uploads"), names)


def prepare_node():
    """tests/tus/package.json's packages, installed with npm ci into the work folder."""
    node_dir = os.path.join(WORK, "tus-node")
    os.makedirs(node_dir, exist_ok=True)
    for name in ("package.json", "package-lock.json", "tus_client.mjs", "resumable_page.mjs"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(node_dir, name))
    with open(os.path.join(HERE, "package-lock.json"), encoding="utf-8") as f:
        packages = json.load(f)["packages"]

    def installed(name):
        path = os.path.join(node_dir, "node_modules", name, "package.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return json.load(f)["version"]

    if any(installed(name) != packages["node_modules/" + name]["version"]
           for name in ("tus-js-client", "playwright-core")):
        npm = shutil.which("npm")
        if not npm:
            sys.exit("tus_test.py needs npm (Debian: nodejs npm)")
        subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=node_dir, check=True,
                       timeout=600)
    return node_dir


class Limits(unittest.TestCase):
    """The host's caps on bodies and clients hold for every resumable request."""

    def test_slow_patch_and_client_cap(self):
        with Server(PALLUN, "--min-body-rate", "100000", "--body-grace", "5", "--max-requests-per-client", "1") \
                as server:
            tus = Tus(server)
            r, url = tus.create(1 << 20, "slow.txt")
            s = raw_patch_start(server.port, url, 0, 1 << 20, b"s" * 1000)
            # The client's one request slot is taken by the PATCH under way,
            # once the server has read its header (a loaded machine may take
            # a moment).
            deadline = time.monotonic() + 4
            while (status := tus.head(url).status) != 429 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(status, 429)
            s.settimeout(10)
            answer = s.recv(4096)
            s.close()
            self.assertIn(b" 408 ", answer)
            self.assertIn(b"Tus-Resumable: 1.0.0", answer)
            self.assertIn(b"Upload-Offset: 1000", answer)
            self.assertEqual(wait_offset(tus, url, 1000), 1000)  # what came is kept


class Expiry(unittest.TestCase):
    def test_expiration(self):
        # --tus-expire 1: an upload left alone for a second is gone.
        with Server(PALLUN, "--tus-expire", "1") as server:
            tus = Tus(server)
            r, url = tus.create(10, "old.txt")
            self.assertEqual(tus.patch(url, 0, b"abc").status, 204)
            time.sleep(1.5)
            self.assertEqual(tus.head(url).status, 410)
            self.assertEqual(tus.patch(url, 3, b"def").status, 410)



class Clients(unittest.TestCase):
    """tus-js-client in Node and tuspy upload, resume and finish."""

    @classmethod
    def setUpClass(cls):
        cls.node_dir = prepare_node()
        cls.source = os.path.join(WORK, "tus-source.bin")
        with open(cls.source, "wb") as f:
            f.write(os.urandom(1000000))
        with open(cls.source, "rb") as f:
            cls.data = f.read()

    def node(self, server, scenario, name):
        p = subprocess.run(["node", "tus_client.mjs", server.url + "tus/", scenario, self.source, name],
                           cwd=self.node_dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return json.loads(p.stdout)

    def test_tus_js_client(self):
        with Server(PALLUN, "--allow-exts", "bin") as server:
            for scenario in ("creation-with-upload", "chunks", "defer-length", "parallel", "cut-and-resume"):
                with self.subTest(scenario):
                    result = self.node(server, scenario, scenario + ".bin")
                    self.assertEqual(server.files("uploads")[scenario + ".bin"], self.data)
                    if scenario == "cut-and-resume":
                        # Resumed where the host's offset stood: more than nothing, less than all.
                        self.assertGreater(result["offsetAfterCut"], 0)
                        self.assertLess(result["offsetAfterCut"], len(self.data))
                        self.assertEqual(result["resumedFrom"], result["offsetAfterCut"])
            result = self.node(server, "terminate", "terminated.bin")
            self.assertNotIn("terminated.bin", server.files("uploads"))
            self.assertEqual(Tus(server).head(result["url"].split(str(server.port), 1)[1]).status, 404)
            # Parallel uploads leave no partial upload behind.
            left = [n for n in os.listdir(server.path("temp", "resumable")) if n.endswith(".data")]
            self.assertEqual(left, [])

    def test_tuspy_with_checksums(self):
        with Server(PALLUN, "--allow-exts", "bin") as server:
            client = tusclient.client.TusClient(server.url + "tus/")
            uploader = client.uploader(self.source, chunk_size=300000, metadata={"filename": "tuspy.bin"},
                                       upload_checksum=True)
            uploader.upload()
            self.assertEqual(server.files("uploads")["tuspy.bin"], self.data)
            # A checksum that does not match is refused with 460 and the chunk dropped.
            uploader = client.uploader(self.source, chunk_size=300000, metadata={"filename": "bad.bin"},
                                       upload_checksum=True)
            uploader._BaseUploader__checksum_algorithm = lambda chunk: hashlib.sha1(chunk + b"!")
            with self.assertRaises(Exception) as caught:
                uploader.upload_chunk()
            self.assertIn("460", str(caught.exception) + str(getattr(caught.exception, "status_code", "")))
            path = uploader.url.split(str(server.port), 1)[1]
            self.assertEqual(Tus(server).head(path).getheader("Upload-Offset"), "0")
            # tuspy resumes an upload it began, from the host's offset.
            uploader = client.uploader(self.source, chunk_size=300000, metadata={"filename": "resumed.bin"})
            uploader.upload_chunk()
            url = uploader.url
            again = client.uploader(self.source, url=url, chunk_size=300000)
            self.assertEqual(again.offset, 300000)
            again.upload()
            self.assertEqual(server.files("uploads")["resumed.bin"], self.data)


class Page(unittest.TestCase):
    """The resumable upload page (GET /tus/) in Debian's chromium: an upload
    cut off by a reload after its first piece, resumed by choosing the file
    again, saved byte-exact."""

    def test_cut_by_a_reload_then_resumed(self):
        node_dir = prepare_node()
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not chromium:
            raise RuntimeError("the page test needs chromium on PATH (Debian: chromium)")
        source = os.path.join(WORK, "page-source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(20 << 20))
        with Server(PALLUN, "--allow-exts", "bin", "--tus-max-size", str(64 << 20)) as server:
            r = Tus(server).request("GET", "/tus/")
            self.assertEqual((r.status, r.getheader("Content-Type")), (200, "text/html; charset=UTF-8"))
            self.assertIn("script-src 'self'", r.getheader("Content-Security-Policy"))
            p = subprocess.run(["node", "resumable_page.mjs", server.url, chromium, source], cwd=node_dir,
                               capture_output=True, text=True, timeout=180)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            result = json.loads(p.stdout)
            self.assertNotIn("error", result, result)
            self.assertEqual((result["resumed"], result["outcome"]), ("yes", "saved as page-source.bin"))
            with open(source, "rb") as f:
                self.assertEqual(server.files("uploads")["page-source.bin"], f.read())
            # The resumed upload sent only what the host lacked: the first
            # piece (and what came of the cut one) was not sent again.
            sent = [int(line.split("in=")[1].split()[0]) for line in server.current_log().splitlines()
                    if " PATCH " in line]
            self.assertGreaterEqual(len(sent), 3)
            self.assertLess(sum(sent), (20 << 20) + (8 << 20))


class Crash(unittest.TestCase):
    """kill -9 of the host during a PATCH, then a restart on the same folder:
    what was acknowledged is there, the offset never passes what the data
    file holds, and the upload finishes byte-exact."""

    def crash_and_resume(self, data, sent, wait_for):
        scratch = tempfile.mkdtemp(prefix="pallun-tus-crash-")
        try:
            folder = os.path.join(scratch, "data")
            server = Server(PALLUN, "--allow-exts", "bin", "--tus-max-size", str(64 << 20), data=folder)
            server.start()
            tus = Tus(server)
            r, url = tus.create(len(data), "crash.bin")
            self.assertEqual(tus.patch(url, 0, data[:1 << 20]).status, 204)  # acknowledged: 1 MiB
            s = raw_patch_start(server.port, url, 1 << 20, len(data) - (1 << 20), data[1 << 20:sent])
            # A long body is recorded as it comes: wait for the record, then kill.
            self.assertGreaterEqual(wait_offset(tus, url, wait_for), wait_for)
            time.sleep(0.3)
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
            s.close()
            shutil.rmtree(server.scratch, ignore_errors=True)
            state = os.path.join(folder, "temp", "resumable", url[5:])
            with Server(PALLUN, "--allow-exts", "bin", "--tus-max-size", str(64 << 20), data=folder) as again:
                tus = Tus(again)
                h = tus.head(url)
                self.assertEqual(h.status, 200)
                offset = int(h.getheader("Upload-Offset"))
                self.assertGreaterEqual(offset, wait_for)
                self.assertLessEqual(offset, min(sent, os.path.getsize(state + ".data")))
                self.assertEqual(tus.patch(url, offset, data[offset:]).status, 204)
                self.assertEqual(again.files("uploads")["crash.bin"], data)
            return offset
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_kill_during_a_short_patch(self):
        # Nothing of the PATCH under way was recorded: it resumes at the acknowledged 1 MiB.
        self.assertEqual(self.crash_and_resume(os.urandom(3 << 20), 2 << 20, 1 << 20), 1 << 20)

    def test_kill_during_a_long_patch(self):
        # 20 MiB of a long PATCH came: its 16 MiB record survives the kill.
        self.crash_and_resume(os.urandom(24 << 20), 21 << 20, 17 << 20)


class Big(unittest.TestCase):
    """A 3 GiB upload from a sparse file, where the disk has room (about 20 s
    here; PALLUN_TUS_BIG=0 skips it). The host's memory stays that of a small
    upload: the data goes from the socket to the file 256 KiB at a time."""

    def test_three_gib(self):
        if os.environ.get("PALLUN_TUS_BIG") == "0":
            self.skipTest("PALLUN_TUS_BIG=0")
        size = 3 << 30
        if shutil.disk_usage(WORK).free < size + (2 << 30):
            self.skipTest("less than 5 GiB free in %s for the 3 GiB upload" % WORK)
        source = os.path.join(WORK, "tus-sparse.bin")
        with open(source, "wb") as f:
            f.truncate(size)
            f.seek(size - 5)
            f.write(b"tail!")
        try:
            with Server(PALLUN, "--allow-exts", "bin", "--tus-max-size", str(4 << 30)) \
                    as server:
                client = tusclient.client.TusClient(server.url + "tus/")
                client.uploader(source, chunk_size=256 << 20, metadata={"filename": "big.bin"}).upload()
                with open("/proc/%d/status" % server.process.pid, encoding="ascii") as f:
                    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
                sys.stderr.write("3 GiB upload: the host's peak resident memory %d KiB\n" % peak)
                if not os.environ.get("PALLUN_SANITIZED"):
                    self.assertLess(peak, 64 * 1024, "peak resident memory in KiB")
                saved = server.path("uploads", "big.bin")
                self.assertEqual(os.path.getsize(saved), size)
                with open(saved, "rb") as f:
                    f.seek(size - 5)
                    self.assertEqual(f.read(), b"tail!")
        finally:
            os.remove(source)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    loader = unittest.TestLoader()
    groups = args.groups or ["Protocol", "Rules", "Limits", "Expiry", "Clients", "Page", "Crash", "Big"]
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(globals()[n]) for n in groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    raise SystemExit(0 if result.wasSuccessful() else 1)
