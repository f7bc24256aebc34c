#!/usr/bin/env python3
"""The upload page of `pallun serve` as an API: status codes, the JSON answer
validated against host/assets/upload-result.schema.json, --on-exists, the
page language, the forwarded client address, and the form's files.

    python3 api_test.py --pallun build/default/pallun [Answers|Collisions|Language|Proxy|Utf8 ...]
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

try:
    import jsonschema
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("api_test.py needs python3-jsonschema and python3-requests (Debian)")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from serve_fixture import Server, multipart, run_groups  # noqa: E402

PALLUN = None
CLIENTS = os.path.join(HERE, "clients")
with open(os.path.join(HERE, "..", "..", "host", "assets", "upload-result.schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def http():
    s = requests.Session()
    s.trust_env = False
    return s


def upload(server, parts=None, status=None, headers=None, **kwargs):
    """POST /upload asking for JSON; the answer must match the schema. `parts`
    is a list for serve_fixture.multipart."""
    headers = dict({"Accept": "application/json"}, **(headers or {}))
    if parts is not None:
        body, ctype = multipart(parts)
        kwargs["data"] = body
        headers["Content-Type"] = ctype
    r = http().post(server.url + "upload", headers=headers, **kwargs)
    if status is not None:
        assert r.status_code == status, (r.status_code, r.text)
    assert r.headers["Content-Type"] == "application/json; charset=utf-8", r.headers
    result = r.json()
    VALIDATOR.validate(result)
    return r, result


class Answers(unittest.TestCase):
    """Status codes and the shape of the answer, one server for the class."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--codepage", "936", "--max-size", "1000").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def tearDown(self):
        self.assertEqual(self.server.files("temp"), {})

    def test_status_codes(self):
        """200 when every file was saved, 422 with the refusing message beside its
        field, 400 for a body the component cannot parse."""
        cases = [
            ("saved", [("title", "t"), ("files", "ok1.txt", b"one"), ("files", "ok2.txt", b"two")], 200, []),
            ("extension", [("files", "ok3.txt", b"x"), ("files", "tool.exe", b"MZ")], 422,
             [("extension_refused", ".exe 类型文件不允许上传", 1)]),
            ("too large", [("files", "big.txt", b"z" * 1001)], 422, [("too_large", "文件大小超出限制：0.98KB", 0)]),
            ("empty input", [("t", "x"), ("f", "", b"")], 422, [("no_file_chosen", "请选择您要上传的文件", 1)]),
        ]
        for label, parts, status, errors in cases:
            with self.subTest(label):
                before = self.server.files("uploads")
                _, result = upload(self.server, parts, status)
                self.assertEqual(result["saved"], status == 200)
                self.assertEqual([(e["code"], e["message"], e["field"]) for e in result["errors"]], errors)
                self.assertEqual(result["Errors"], "".join("(%d)%s; " % (i + 1, e[1]) for i, e in enumerate(errors)))
                for code, message, field in errors:
                    self.assertEqual(result["fields"][field]["error"], {"code": code, "message": message, "text": message})
                if status != 200:
                    self.assertEqual(self.server.files("uploads"), before)
                    self.assertFalse(any(f["saved"] for f in result["fields"]))
        body, ctype = multipart([("file1", "ok.txt", b"parked"), ("file2", "cut.txt", b"0123456789")])
        _, result = upload(self.server, status=400, data=body[:-60], headers={"Content-Type": ctype})
        self.assertEqual(result["errors"][0]["code"], "failure")

    def test_nothing_read_is_never_success(self):
        """A form without a file part is 200 with saved false; a body in which
        the component finds no part (empty, garbage, a last delimiter only, a
        boundary other than the one the body uses) is 400 no_parts, from every
        client; the page says no file was sent."""
        _, result = upload(self.server, [("title", "only text")], 200)
        self.assertEqual((result["saved"], result["fileCount"]), (False, 0))
        body, ctype = multipart([("title", "only text")])
        page = http().post(self.server.url + "upload", data=body, headers={"Content-Type": ctype,
                                                                            "Accept-Language": "en"})
        self.assertIn('<p id="verdict" class="no">No file was sent.</p>', page.text)
        self.assertNotIn("Every file was saved", page.text)
        for label, data in [("empty", b""), ("garbage", b"garbage, no delimiter"), ("end only", b"--B--\r\n")]:
            with self.subTest(label):
                r = http().post(self.server.url + "upload", data=data,
                                headers={"Content-Type": "multipart/form-data; boundary=B", "Accept": "application/json"})
                self.assertEqual(r.status_code, 400, r.text)
                self.assertEqual(r.json()["error"]["code"], "no_parts")
        curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                               "Content-Type: multipart/form-data; boundary=x", "--data-binary", "",
                               self.server.url + "upload"], capture_output=True, text=True)
        self.assertEqual(curl.stdout, "400")

    def test_english_texts_beside_the_fixed_messages(self):
        """Accept-Language en: each message keeps the component's text and gets
        its English text; the server's own refusals are English through."""
        _, result = upload(self.server, [("files", "tool.exe", b"MZ")], 422, headers={"Accept-Language": "en"})
        self.assertEqual(result["errors"][0]["message"], ".exe 类型文件不允许上传")
        self.assertEqual(result["errors"][0]["text"], "files of this type may not be uploaded (.exe)")
        for path, method, status in [("missing", "GET", 404), ("", "POST", 405), ("upload", "PUT", 405)]:
            for accept, language in [({}, "zh"), ({"Accept-Language": "en-US,en;q=0.9"}, "en")]:
                with self.subTest(path=path, method=method, language=language):
                    for json_answer in (False, True):
                        headers = dict(accept, **({"Accept": "application/json"} if json_answer else {}))
                        r = http().request(method, self.server.url + path, headers=headers)
                        self.assertEqual(r.status_code, status)
                        text = r.json()["error"]["message"] if json_answer else r.text
                        has_chinese = bool(re.search("[\u4e00-\u9fff]", text))
                        self.assertEqual(has_chinese, language == "zh", text)

    def test_fields_as_typed_values(self):
        png = bytes(range(256)) * 3
        _, result = upload(self.server, [("title", "假期".encode("gbk")), ("photo", "dir\\a.png", png, "image/png"),
                                         ("photo", "b.gif", b"GIF89a")], 200)
        self.assertEqual(result["fieldCount"], 3)
        self.assertEqual(result["fileCount"], 2)
        self.assertEqual(result["fields"], [
            {"index": 0, "name": "title", "kind": "text", "value": "假期", "size": 4, "saved": False},
            {"index": 1, "name": "photo", "kind": "file", "fileName": "a.png", "ext": "png", "size": len(png),
             "saved": True, "savedAs": "a.png", "sha256": hashlib.sha256(png).hexdigest()},
            {"index": 2, "name": "photo", "kind": "file", "sameNameAs": 1, "fileName": "b.gif", "ext": "gif",
             "size": 6, "saved": True, "savedAs": "b.gif", "sha256": hashlib.sha256(b"GIF89a").hexdigest()},
        ])

    def test_not_multipart(self):
        """415 before the body is read: JSON, urlencoded and a missing Content-Type."""
        for headers, data in [({"Content-Type": "application/json"}, b'{"a": 1}'),
                              ({"Content-Type": "application/x-www-form-urlencoded"}, b"a=1"),
                              ({}, b"raw")]:
            with self.subTest(headers=headers):
                r = http().post(self.server.url + "upload", data=data, headers=dict(headers, Accept="application/json"))
                self.assertEqual(r.status_code, 415)
        r = http().post(self.server.url + "upload", data=b"--B--\r\n",
                        headers={"Content-Type": "Multipart/Form-Data ; boundary=B", "Accept": "application/json"})
        self.assertNotEqual(r.status_code, 415)

    def test_many_fields_are_streamed(self):
        """A form of 5,000 fields: the answer comes in chunks and lists every field."""
        parts = [("f%d" % i, "v" * 50) for i in range(5000)]
        r, result = upload(self.server, parts, 200)
        self.assertEqual(r.headers.get("Transfer-Encoding"), "chunked")
        self.assertNotIn("Content-Length", r.headers)
        self.assertEqual([f["name"] for f in result["fields"]], ["f%d" % i for i in range(5000)])
        html = http().post(self.server.url + "upload", data=multipart(parts)[0],
                           headers={"Content-Type": multipart(parts)[1]})
        self.assertEqual(html.headers.get("Transfer-Encoding"), "chunked")
        self.assertEqual(html.text.count('<tr class="text"><td>'), 5000)
        self.assertTrue(html.text.endswith("</html>\n"))

    def test_form_and_its_files(self):
        """The form loads its script and style sheet from /assets/, which the
        security policy allows, and no inline script."""
        s = http()
        form = s.get(self.server.url)
        self.assertEqual(form.headers["Vary"], "Accept-Language")
        policy = form.headers["Content-Security-Policy"]
        self.assertIn("script-src 'self'", policy)
        self.assertNotIn("unsafe-inline", policy)
        page = form.content.decode("gbk")
        self.assertEqual(re.findall(r"<script(?: [^>]*)?>", page),
                         ['<script type="application/json" id="texts">', '<script src="/assets/upload.js">'])
        for path, ctype, needle in [("assets/upload.js", "text/javascript; charset=utf-8", b"XMLHttpRequest"),
                                    ("assets/style.css", "text/css; charset=utf-8", b".drop"),
                                    ("assets/upload-result.schema.json", "application/schema+json", b"$defs")]:
            r = s.get(self.server.url + path)
            self.assertEqual((r.status_code, r.headers["Content-Type"]), (200, ctype))
            self.assertIn(needle, r.content)
        for path in ["assets/texts.json", "assets/form.html", "assets/", "assets/style.css/x"]:
            self.assertEqual(s.get(self.server.url + path).status_code, 404, path)


class Collisions(unittest.TestCase):
    """--on-exists: refuse (naming the file), overwrite and rename."""

    def test_refuse_names_the_file(self):
        with Server(PALLUN) as server:
            upload(server, [("files", "photo.jpg", b"first")], 200)
            _, result = upload(server, [("files", "photo.jpg", b"second")], 422)
            self.assertEqual(result["errors"], [{"code": "exists", "message": "文件已经存在", "text": "文件已经存在",
                                                 "field": 0, "file": "photo.jpg"}])
            self.assertEqual(result["fields"][0]["error"]["file"], "photo.jpg")
            body, ctype = multipart([("files", "photo.jpg", b"third")])
            html = http().post(server.url + "upload", data=body, headers={"Content-Type": ctype, "Accept-Language": "en"})
            self.assertEqual(html.status_code, 422)
            self.assertIn("文件已经存在</span> (photo.jpg) <span class=\"gloss\">(the file already exists)</span>",
                          html.text)
            self.assertIn('<td class="no">not saved: the file already exists (photo.jpg)</td>', html.text)
            self.assertEqual(server.files("uploads"), {"photo.jpg": b"first"})

    def test_one_good_and_one_refused_file_in_each_mode(self):
        """The one save rule: a file GetInfo refuses (extension, size) keeps
        every file of the request from being saved, in every mode; a file of a
        name that is taken, or a name no file may have, is refused alone (under
        refuse) and the other file is saved."""
        cases = [
            # mode, the refused file, status, saved names, the refused file's code
            ("refuse", ("tool.exe", b"MZ"), 422, [], "extension_refused"),
            ("refuse", ("big.txt", b"z" * 2000), 422, [], "too_large"),
            ("refuse", ("taken.txt", b"new"), 422, ["good.txt"], "exists"),
            ("refuse", ("CON.txt", b"device"), 422, ["good.txt"], None),
            ("overwrite", ("tool.exe", b"MZ"), 422, [], "extension_refused"),
            ("overwrite", ("taken.txt", b"new"), 200, ["good.txt", "taken.txt"], None),
            ("rename", ("tool.exe", b"MZ"), 422, [], "extension_refused"),
            ("rename", ("taken.txt", b"new"), 200, ["good.txt", "taken (2).txt"], None),
        ]
        for mode, (name, data), status, saved, code in cases:
            with self.subTest(mode=mode, refused=name), \
                    Server(PALLUN, "--on-exists", mode, "--max-size", "1000") as server:
                with open(server.path("uploads", "taken.txt"), "wb") as f:
                    f.write(b"old")
                _, result = upload(server, [("files", "good.txt", b"good"), ("files", name, data)], status)
                self.assertEqual(sorted(set(server.files("uploads")) - {"taken.txt"}),
                                 sorted(set(saved) - {"taken.txt"}))
                self.assertEqual([f.get("savedAs") for f in result["fields"] if f["saved"]], saved)
                if code:
                    self.assertEqual(result["fields"][1]["error"]["code"], code)
                self.assertEqual(server.files("uploads")["taken.txt"], b"new" if mode == "overwrite" and
                                 name == "taken.txt" else b"old")

    def test_refuse_saves_one_of_concurrent_case_variants(self):
        """Eight uploads at once of one name in eight spellings: one is saved,
        the others are refused as existing, as on Windows; round after round."""
        spellings = ["race.txt", "RACE.txt", "Race.txt", "rACE.txt", "race.TXT", "RACE.TXT", "RaCe.TxT", "rAcE.tXt"]
        with Server(PALLUN) as server:
            for round_number in range(10):
                names = ["r%d%s" % (round_number, s[1:]) if s[0] == "r" else "R%d%s" % (round_number, s[1:])
                         for s in spellings]
                barrier = threading.Barrier(len(names))

                def one(name):
                    body, ctype = multipart([("files", name, name.encode())])
                    barrier.wait()
                    r = http().post(server.url + "upload", data=body,
                                    headers={"Content-Type": ctype, "Accept": "application/json"})
                    return r.status_code

                with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
                    statuses = list(pool.map(one, names))
                saved = [n for n in server.files("uploads") if n.lower() == names[0].lower()]
                self.assertEqual(len(saved), 1, (round_number, saved))
                self.assertEqual(sorted(statuses), [200] + [422] * (len(names) - 1), round_number)

    def test_overwrite_and_its_alias(self):
        for flags in (["--on-exists", "overwrite"], ["--overwrite"]):
            with self.subTest(flags=flags), Server(PALLUN, *flags) as server:
                upload(server, [("files", "a.txt", b"old")], 200)
                upload(server, [("files", "a.txt", b"new")], 200)
                self.assertEqual(server.files("uploads"), {"a.txt": b"new"})

    def test_rename_under_concurrent_uploads_of_one_name(self):
        """Twelve uploads of photo.jpg at once and one with two files of that
        name: every file is saved under a name of its own, none replaced.
        (No cap on one address's requests: twelve may be under way at once.)"""
        with Server(PALLUN, "--on-exists", "rename", "--max-requests-per-client", "0") as server:
            contents = [os.urandom(200000) + bytes([i]) for i in range(12)]

            def one(data):
                return upload(server, [("files", "photo.jpg", data)], 200)[1]

            with concurrent.futures.ThreadPoolExecutor(12) as pool:
                results = list(pool.map(one, contents))
            _, pair = upload(server, [("files", "photo.jpg", b"A"), ("files", "photo.jpg", b"B")], 200)
            names = [r["fields"][0]["savedAs"] for r in results] + [f["savedAs"] for f in pair["fields"]]
            expected = ["photo.jpg"] + ["photo (%d).jpg" % n for n in range(2, 15)]
            self.assertEqual(sorted(names), sorted(expected))
            uploads = server.files("uploads")
            self.assertEqual(sorted(uploads), sorted(expected))
            for result, data in zip(results, contents):
                self.assertEqual(uploads[result["fields"][0]["savedAs"]], data)
                self.assertTrue(result["saved"])
                self.assertTrue(all(e["code"] in ("exists", "failure") and e.get("resolved") == "renamed"
                                    for e in result["errors"]), result["errors"])
            self.assertEqual(server.files("temp"), {})
            # A refusal still stops everything: nothing is renamed then.
            _, refused = upload(server, [("files", "photo.jpg", b"C"), ("files", "x.exe", b"MZ")], 422)
            self.assertFalse(any(f["saved"] for f in refused["fields"]))
            self.assertEqual(len(server.files("uploads")), len(expected))


class Language(unittest.TestCase):
    """Accept-Language picks the page's language; --language forces one."""

    def test_accept_language(self):
        cases = [
            (None, "zh-CN"), ("en-US,en;q=0.9", "en"), ("zh-CN,zh;q=0.9,en;q=0.8", "zh-CN"),
            ("fr-FR, en;q=0.5, zh;q=0.4", "en"), ("en;q=0.2, zh-TW;q=0.8", "zh-CN"), ("de", "zh-CN"),
            ("EN-gb", "en"), ("en;q=0, zh;q=0", "zh-CN"),
        ]
        with Server(PALLUN) as server:
            for accept, language in cases:
                with self.subTest(accept=accept):
                    headers = {"Accept-Language": accept} if accept else {}
                    r = http().get(server.url, headers=headers)
                    self.assertEqual(r.headers["Content-Language"], language)
                    self.assertIn('<html lang="%s">' % ("en" if language == "en" else "zh-CN"), r.text)
            body, ctype = multipart([("files", "a.exe", b"MZ")])
            r = http().post(server.url + "upload", data=body,
                            headers={"Content-Type": ctype, "Accept-Language": "en"})
            self.assertEqual(r.status_code, 422)
            self.assertIn("<title>Upload result</title>", r.text)
            # The fixed message stands as it is, its gloss beside it.
            self.assertIn('.exe 类型文件不允许上传</span> <span class="gloss">'
                          "(files of this type may not be uploaded (.exe))</span>", r.text)

    def test_forced_language(self):
        with Server(PALLUN, "--language", "en") as server:
            r = http().get(server.url, headers={"Accept-Language": "zh-CN"})
            self.assertEqual(r.headers["Content-Language"], "en")
            self.assertIn("Upload", r.text)


class Proxy(unittest.TestCase):
    """The access log's client address: the peer's, or with --trust-proxy the forwarded one."""

    def test_forwarded_address_only_when_trusted(self):
        forwarded = {"X-Forwarded-For": "203.0.113.7, 198.51.100.9", "X-Real-IP": "198.51.100.9"}
        for flags, shown in [((), "127.0.0.1"), (("--trust-proxy",), "198.51.100.9")]:
            with self.subTest(flags=flags), Server(PALLUN, *flags) as server:
                http().get(server.url + "missing", headers=forwarded)
                http().get(server.url + "missing2", headers={"X-Forwarded-For": "not an address"})
                http().get(server.url + "missing3", headers={"X-Forwarded-For": "203.0.113.7, 192.0.2.1"})
                log = server.wait_for_log("/missing3 ")
                self.assertRegex(log, r"Z %s GET /missing 404 " % re.escape(shown))
                self.assertRegex(log, r"Z 127\.0\.0\.1 GET /missing2 404 ")
                self.assertRegex(log, r"Z %s GET /missing3 404 " % ("192.0.2.1" if flags else "127.0.0.1"))

    def test_per_client_caps_count_the_forwarded_address(self):
        """One lasting session a minute per client: behind a trusted proxy two
        visitors get one each; without --trust-proxy they share the peer's, and
        the second visitor's session stays provisional (but is served)."""
        for flags, provisional in [((), 1), (("--trust-proxy",), 0)]:
            with self.subTest(flags=flags), Server(PALLUN, "--max-new-sessions", "1", *flags) as server:
                statuses = []
                for visitor in ("203.0.113.7", "203.0.113.8"):
                    client = http()
                    for _ in range(2):
                        body, ctype = multipart([("t", visitor)])
                        r = client.post(server.url + "upload", data=body,
                                        headers={"Content-Type": ctype, "X-Real-IP": visitor})
                        statuses.append(r.status_code)
                self.assertEqual(statuses, [200] * 4)
                metrics = http().get(server.url + "metrics").text
                self.assertIn("\npallun_sessions 2\n", metrics)
                self.assertIn("\npallun_sessions_provisional %d\n" % provisional, metrics)


class Clients(unittest.TestCase):
    """Node's fetch and, when Go is installed, Go's mime/multipart: a file is
    saved byte for byte (200, saved), a text-only form is 200 with saved false,
    an empty multipart body is 400 no_parts, the texts in English."""

    def check(self, server, answers, name):
        status, result = answers["file"]
        self.assertEqual((status, result["saved"]), (200, True), result)
        VALIDATOR.validate(result)
        self.assertEqual(server.files("uploads")[name], bytes([0, 1, 2, 255, 13, 10]))
        status, result = answers["text"]
        self.assertEqual((status, result["saved"], result["fileCount"]), (200, False, 0), result)
        status, result = answers["empty"]
        self.assertEqual((status, result["error"]["code"]), (400, "no_parts"), result)
        self.assertNotRegex(result["error"]["message"], "[\u4e00-\u9fff]")

    def run_client(self, command):
        out = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=CLIENTS)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_node_fetch(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed")
        with Server(PALLUN) as server:
            self.check(server, self.run_client([node, "fetch_client.mjs", server.url]), "node-fetch.txt")

    def test_go_multipart(self):
        go = shutil.which("go")
        if not go:
            self.skipTest("Go is not installed (golang-go)")
        with Server(PALLUN) as server:
            self.check(server, self.run_client([go, "run", "multipart_client.go", server.url]), "go-multipart.txt")


class Utf8(unittest.TestCase):
    """The host's defaults: pages in UTF-8, and names sent by UTF-8 clients
    (curl, requests) land byte for byte in UTF-8 on disk."""

    def test_utf8_clients(self):
        with Server(PALLUN) as server:
            form = http().get(server.url)
            self.assertEqual(form.headers["Content-Type"], "text/html; charset=UTF-8")
            self.assertIn('<meta charset="UTF-8">', form.content.decode("utf-8"))
            _, result = upload(server, status=200, data={"title": "假期 ✓ 😀"},
                               files=[("files", ("报告 2025.jpg", b"requests"))])
            self.assertEqual(result["fields"][0]["value"], "假期 ✓ 😀")
            self.assertEqual(result["fields"][1]["savedAs"], "报告 2025.jpg")
            path = os.path.join(server.scratch, "中文curl.jpg")
            with open(path, "wb") as f:
                f.write(b"curl")
            out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-H", "Accept: application/json",
                                  "-F", "files=@%s" % path, server.url + "upload"], capture_output=True, timeout=60)
            answer = json.loads(out.stdout)
            VALIDATOR.validate(answer)
            self.assertEqual(answer["fields"][0]["fileName"], "中文curl.jpg")
            on_disk = sorted(os.listdir(os.fsencode(server.path("uploads"))))
            self.assertEqual(on_disk, sorted(["报告 2025.jpg".encode(), "中文curl.jpg".encode()]))

    def test_dotnet_form(self):
        """A body as .NET's MultipartFormDataContent writes it: unquoted parameters and
        filename*; both files land under their names, the second decoded from filename*."""
        body_path = os.path.join(HERE, "..", "cases", "bodies", "dotnet_form.body")
        with open(body_path, "rb") as f:
            body = f.read()
        boundary = body[2:body.index(b"\r\n")].decode("ascii")
        with Server(PALLUN) as server:
            _, result = upload(server, status=200, data=body,
                               headers={"Content-Type": 'multipart/form-data; boundary="%s"' % boundary})
            self.assertEqual([(f["name"], f["kind"], f.get("fileName", f.get("value"))) for f in result["fields"]],
                             [("title", "text", "hello"), ("file1", "file", "photo.jpg"),
                              ("file2", "file", "中文.jpg")])
            self.assertTrue(result["saved"])
            on_disk = sorted(os.listdir(os.fsencode(server.path("uploads"))))
            self.assertEqual(on_disk, sorted(["photo.jpg".encode(), "中文.jpg".encode()]))
            with open(os.path.join(server.path("uploads"), "中文.jpg"), "rb") as f:
                self.assertEqual(f.read(), b"bravo")


if __name__ == "__main__":
    run_groups(globals(), ["Answers", "Collisions", "Language", "Proxy", "Clients", "Utf8"], __doc__)
