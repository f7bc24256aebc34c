#!/usr/bin/env python3
"""HTTP tests of `pallun serve`: each group starts its own server on a free
loopback port with a scratch data folder and talks to it with Python requests,
curl and raw sockets.

    python3 http_test.py --pallun build/default/pallun [Upload|Sessions|Limits|Framing|Caps|Stop ...]
"""

import collections
import concurrent.futures
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest

try:
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("http_test.py needs Python requests (Debian: python3-requests)")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, multipart, read_head, run_groups  # noqa: E402

PALLUN = None
COOKIE = re.compile(r"^(ASPSESSIONID[A-Z]{8})=([A-P]{32}); Path=/; HttpOnly; SameSite=Lax$")
JSON = {"Accept": "application/json"}


def http():
    """A requests session that ignores proxy settings: the server is on loopback."""
    s = requests.Session()
    s.trust_env = False
    return s


def curl(*args):
    out = subprocess.run(["curl", "--noproxy", "*", "-sS", *args], capture_output=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("curl failed: %s" % out.stderr.decode(errors="replace"))
    return out.stdout


def post_json(server, s=None, status=200, **kwargs):
    r = (s or http()).post(server.url + "upload", headers=dict(JSON, **kwargs.pop("headers", {})), **kwargs)
    assert r.status_code == status, (r.status_code, r.text)
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    return r, r.json()


def rows(result):
    """The fields of a JSON result as (name, value or fileName, ext, size, saved)."""
    return [(f["name"], f["value"] if f["kind"] == "text" else f["fileName"], f.get("ext"), f["size"], f["saved"])
            for f in result["fields"]]


class OneServer(unittest.TestCase):
    """One server for all the tests of a class."""

    args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, *cls.args).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)


class Upload(OneServer):
    """The form, and the road of one upload with every kind of part, on the
    GBK page (--codepage 936) that sends and decodes names in GBK."""

    args = ("--codepage", "936")

    def tearDown(self):
        # After every request the temporary folder is empty again.
        self.assertEqual(self.server.files("temp"), {})

    def test_form_page(self):
        r = http().get(self.server.url)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=GBK")
        self.assertNotIn("Set-Cookie", r.headers)  # the form needs no session; the first upload makes one
        page = r.content.decode("gbk")  # strict: every byte is GBK
        self.assertIn('<meta charset="GBK">', page)
        self.assertIn("文件上传", page)
        form = re.search(r"<form[^>]*>", page).group(0)
        self.assertIn('method="post"', form)
        self.assertIn('action="/upload"', form)
        self.assertIn('enctype="multipart/form-data"', form)
        inputs = re.findall(r"<input [^>]*>", page)
        self.assertEqual(sum('type="text"' in i for i in inputs), 1)
        files = [i for i in inputs if 'type="file"' in i]
        self.assertEqual(len(files), 1)
        self.assertIn(" multiple", files[0])
        self.assertIn('<script src="/assets/upload.js">', page)

    def test_requests_road(self):
        """Text fields (one in GBK), a file, and several files under one name."""
        png = bytes(range(256)) * 40 + b"\r\n--not-a-boundary\r\n"
        parts = [
            ("title", (None, "中文标题".encode("gbk"))),
            ("note", (None, b"line1\r\nline2")),
            ("file1", ("photo.png", png, "image/png")),
            ("files", ("a.txt", b"first file", "text/plain")),
            ("files", ("b.txt", b"second\x00file", "text/plain")),
        ]
        _, result = post_json(self.server, files=parts)
        self.assertEqual(result["fieldCount"], 5)
        self.assertEqual(result["fileCount"], 3)
        self.assertRegex(result["sessionId"], r"^[1-9][0-9]{8}$")
        self.assertEqual(rows(result), [
            ("title", "中文标题", None, 8, False),
            ("note", "line1\r\nline2", None, 12, False),
            ("file1", "photo.png", "png", len(png), True),
            ("files", "a.txt", "txt", 10, True),
            ("files", "b.txt", "txt", 11, True),
        ])
        self.assertEqual(result["fields"][4]["sameNameAs"], 3)
        self.assertEqual((result["saved"], result["Errors"], result["CurrError"]), (True, "", ""))
        uploads = self.server.files("uploads")
        self.assertEqual(uploads["photo.png"], png)
        self.assertEqual(uploads["a.txt"], b"first file")
        self.assertEqual(uploads["b.txt"], b"second\x00file")

    def test_files_larger_than_the_hand_off(self):
        """Files of several MiB go to the page while they arrive (the hand-off
        holds 1 MiB): an accepted one is saved byte for byte, and one that
        grows past MaxSize (10 MiB) on the way is refused, its temporary file
        removed, with the refusal's message; nothing of that request is saved."""
        big = os.urandom(1 << 20) * 5 + b"\r\n--not-the-boundary"
        _, result = post_json(self.server, files=[("file1", ("big.zip", big, "application/zip"))])
        self.assertEqual((result["saved"], result["Errors"]), (True, ""))
        self.assertEqual(self.server.files("uploads").pop("big.zip"), big)
        os.remove(self.server.path("uploads", "big.zip"))

        too_big = os.urandom(1 << 20) * 11
        _, result = post_json(self.server, status=422, files=[("file1", ("ok.zip", big, "application/zip")),
                                                             ("file2", ("big.zip", too_big, "application/zip"))])
        self.assertEqual([f["size"] for f in result["fields"]], [len(big), len(too_big)])
        self.assertIn("文件大小超出限制", result["Errors"])
        self.assertFalse({"ok.zip", "big.zip"} & set(self.server.files("uploads")))

    def test_body_in_pieces_then_the_next_request(self):
        """A body of a known length that comes in pieces, the next request sent
        right behind it on the same connection: the body ends exactly at its
        length and the next request is answered too."""
        data = bytes(range(256)) * 1024 + b"\r\n--not-the-end"  # more than one read's worth
        body, ctype = multipart([("file1", "pieces.txt", data)])
        head = ("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: application/json\r\n"
                "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (self.server.port, ctype, len(body))).encode()
        sock = raw_connection(self.server)
        for piece in (head + body[:10], body[10:70000], body[70000:] + b"HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n"):
            sock.sendall(piece)
            time.sleep(0.1)
        (upload, answer), (missing, _) = read_responses(sock, ["POST", "HEAD"])
        sock.close()
        self.assertEqual((upload[0], missing[0]), (200, 404))
        result = json.loads(answer)
        self.assertTrue(result["saved"], result)
        self.assertEqual(self.server.files("uploads")["pieces.txt"], data)

    def test_curl_road(self):
        """curl's own encoding: a text part with a Content-Type line, a file."""
        path = os.path.join(self.server.scratch, "report.pdf")
        data = os.urandom(70000)
        with open(path, "wb") as f:
            f.write(data)
        result = json.loads(curl("-H", "Accept: application/json", "-F", "note=typed;type=text/plain",
                                 "-F", "doc=@%s" % path, self.server.url + "upload"))
        self.assertEqual(rows(result), [("note", "typed", None, 5, False),
                                        ("doc", "report.pdf", "pdf", 70000, True)])
        self.assertTrue(result["saved"])
        self.assertEqual(self.server.files("uploads")["report.pdf"], data)

    def test_refusals(self):
        """Refused files: the component's message, and nothing saved at all."""
        cases = [
            ("over MaxSize", [("f", "big.zip", b"z" * 10485761)], "文件大小超出限制：10,240.00KB"),
            ("extension", [("f", "tool.EXE", b"MZ")], ".exe 类型文件不允许上传"),
            ("empty input", [("t", "x"), ("f", "ok.txt", b"fine"), ("g", "", b"")], "请选择您要上传的文件"),
        ]
        for label, parts, message in cases:
            with self.subTest(label):
                before = self.server.files("uploads")
                body, ctype = multipart(parts)
                _, result = post_json(self.server, data=body, headers={"Content-Type": ctype}, status=422)
                self.assertFalse(result["saved"])
                self.assertEqual(result["CurrError"], message)
                self.assertEqual(result["Errors"], "(1)%s; " % message)
                self.assertFalse(any(f["saved"] for f in result["fields"]))
                self.assertEqual(self.server.files("uploads"), before)

    def test_truncated_body_leaves_no_temporary_file(self):
        """A body cut off in its last part: the first file is parked, GetInfo fails, and
        OnEndPage cannot walk the table it never got; the host removes the file."""
        body, ctype = multipart([("file1", "ok.txt", b"parked"), ("file2", "cut.txt", b"0123456789")])
        _, result = post_json(self.server, data=body[:-60], headers={"Content-Type": ctype}, status=400)
        self.assertEqual(result["fieldCount"], 2)
        self.assertEqual(result["fields"], [])
        self.assertFalse(result["saved"])
        self.assertNotEqual(result["Errors"], "")
        self.assertEqual({f["member"]: f["hresult"] for f in result["failures"]},
                         {"Files": "0x800A0009", "FieldName": "0x800A0009", "OnEndPage": "0x800A0009"})
        # tearDown: the temporary folder is empty

    def test_html_result(self):
        """The result page: GBK, every field escaped, a Chinese file name saved under its name."""
        name = "报告 & 一.txt".encode("gbk")
        body, ctype = multipart([("title", '<b>&"x"'.encode()), ("file1", name, b"chinese name", "text/plain")])
        r = http().post(self.server.url + "upload", data=body, headers={"Content-Type": ctype})
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Type"], "text/html; charset=GBK")
        page = r.content.decode("gbk")
        self.assertIn('<meta charset="GBK">', page)
        self.assertIn("&lt;b&gt;&amp;&quot;x&quot;", page)
        self.assertNotIn("<b>", page)
        self.assertIn("报告 &amp; 一.txt", page)
        self.assertIn("已保存为 报告 &amp; 一.txt", page)
        self.assertEqual(self.server.files("uploads")["报告 & 一.txt"], b"chinese name")

    def test_routes(self):
        """Uploaded files are never served; unknown paths 404, other methods 405."""
        s = http()
        s.post(self.server.url + "upload", files={"f": ("served.txt", b"secret")})
        self.assertIn("served.txt", self.server.files("uploads"))
        for method, path, status, allow in [
            ("GET", "uploads/served.txt", 404, None),
            ("GET", "C:/uploads/served.txt", 404, None),
            ("GET", "served.txt", 404, None),
            ("GET", "upload", 405, "POST"),
            ("PUT", "", 405, "GET, HEAD"),
            ("DELETE", "upload", 405, "POST"),
        ]:
            with self.subTest(method=method, path=path):
                r = s.request(method, self.server.url + path)
                self.assertEqual(r.status_code, status)
                self.assertNotIn(b"secret", r.content)
                if allow:
                    self.assertEqual(r.headers["Allow"], allow)
        self.assertEqual(s.get(self.server.url + "?x=1").status_code, 200)

    def test_head(self):
        """HEAD is answered as GET would be, headers alone, on a connection that stays open."""
        form = http().get(self.server.url)
        sock = raw_connection(self.server)
        asked = [("HEAD", "/"), ("HEAD", "/upload"), ("HEAD", "/missing"), ("GET", "/missing")]
        sock.sendall(b"".join(b"%s %s HTTP/1.1\r\nHost: x\r\n\r\n" % (m.encode(), p.encode()) for m, p in asked))
        (head, h1), (upload, h2), (missing, h3), (get, h4) = read_responses(sock, [m for m, _ in asked])
        sock.close()
        self.assertEqual([r[0] for r in (head, upload, missing, get)], [200, 405, 404, 404])
        self.assertEqual(head[1]["content-type"], "text/html; charset=GBK")
        self.assertEqual(int(head[1]["content-length"]), len(form.content))
        self.assertNotIn("set-cookie", head[1])
        self.assertEqual(upload[1]["allow"], "POST")
        self.assertEqual(missing[1]["content-length"], get[1]["content-length"])
        self.assertEqual((h1, h2, h3), (b"", b"", b""))
        self.assertIn("找不到页面", h4.decode("gbk"))


class Sessions(OneServer):
    """Server-issued session numbers behind unguessable cookies; one page at a time per session."""

    count = 0

    def upload(self, s, name, data, cookies=None):
        Sessions.count += 1
        name = "%d-%s" % (Sessions.count, name)  # destination names never repeat
        r, result = post_json(self.server, s, files={"file1": (name, data)}, cookies=cookies)
        self.assertTrue(result["saved"], result)
        return r, result

    def test_cookie_keeps_the_session(self):
        s = http()
        r1, a = self.upload(s, "one.txt", b"1")
        name, token = COOKIE.match(r1.headers["Set-Cookie"]).groups()
        r2, b = self.upload(s, "two.txt", b"2")
        self.assertNotIn("Set-Cookie", r2.headers)
        self.assertEqual(a["sessionId"], b["sessionId"])
        self.assertRegex(a["sessionId"], r"^[1-9][0-9]{8}$")
        # A second visitor gets another cookie and another number.
        r3, c = self.upload(http(), "three.txt", b"3")
        other_name, other_token = COOKIE.match(r3.headers["Set-Cookie"]).groups()
        self.assertEqual(other_name, name)
        self.assertNotEqual(other_token, token)
        self.assertNotEqual(c["sessionId"], a["sessionId"])

    def test_forged_cookies_get_new_sessions(self):
        s = http()
        _, victim = self.upload(s, "victim.txt", b"v")
        name = next(iter(s.cookies.keys()))
        forged = [
            "A" * 32,                   # well-formed, never issued
            victim["sessionId"],        # the session number itself
            s.cookies[name][:-1] + "Q",  # one letter off, outside the alphabet
            "../../temp/x",
            "",
        ]
        seen = {victim["sessionId"]}
        for value in forged:
            with self.subTest(value=value):
                r, result = self.upload(http(), "f.txt", b"f", cookies={name: value})
                new_name, new_token = COOKIE.match(r.headers["Set-Cookie"]).groups()
                self.assertEqual(new_name, name)
                self.assertNotEqual(new_token, value)
                self.assertNotIn(result["sessionId"], seen)
                seen.add(result["sessionId"])
        # The token of another server run (another cookie name) is ignored too.
        r, result = self.upload(http(), "g.txt", b"g", cookies={"ASPSESSIONIDAAAAAAAA": s.cookies[name]})
        self.assertIn("Set-Cookie", r.headers)
        self.assertNotEqual(result["sessionId"], victim["sessionId"])

    def concurrent_uploads(self, cookie_of):
        """Eight uploads at once, all under the field name file1 (so, within one
        session, all with the same temporary file name)."""
        Sessions.count += 1
        contents = {"c%d-%d.txt" % (Sessions.count, i): os.urandom(1 << 20) + bytes([i]) for i in range(8)}

        def one(item):
            name, data = item
            return post_json(self.server, http(), files={"file1": (name, data)}, cookies=cookie_of())[1]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(one, contents.items()))
        uploads = self.server.files("uploads")
        for name, data in contents.items():
            self.assertEqual(uploads[name], data, name)
        self.assertTrue(all(r["saved"] and r["Errors"] == "" for r in results))
        self.assertEqual(self.server.files("temp"), {})
        return {r["sessionId"] for r in results}

    def test_concurrent_uploads_in_one_session(self):
        s = http()
        self.upload(s, "opens-the-session.txt", b"o")
        cookies = dict(s.cookies)
        self.assertEqual(len(self.concurrent_uploads(lambda: cookies)), 1)

    def test_concurrent_uploads_in_different_sessions(self):
        self.assertEqual(len(self.concurrent_uploads(lambda: None)), 8)

    def test_access_log(self):
        s = http()
        _, result = self.upload(s, "logged.txt", b"BODY-MARKER-1234")
        token = next(iter(s.cookies.values()))
        s.get(self.server.url + "missing")
        # A client that goes away mid-body got no answer: logged as closed.
        sock = raw_connection(self.server)
        sock.sendall(upload_head(self.server, 1000).replace(b"/upload", b"/upload?gone") + b"--B\r\n")
        sock.close()
        log = self.server.wait_for_log("session=%s" % result["sessionId"], " GET /missing ", " POST /upload closed ")
        self.assertNotIn(token, log)
        self.assertNotIn("BODY-MARKER", log)
        lines = [l for l in log.splitlines() if "session=%s" % result["sessionId"] in l]
        self.assertTrue(any(re.search(r" POST /upload 200 in=\d+ out=\d+ [\d.]+ms session=", l) for l in lines), log)
        # A refused request runs no page and has no session.
        self.assertIn(" GET /missing 404 in=0 ", log)
        # A body cut off: its page started with the body's first bytes (so it has
        # a session) and gets no answer.
        # It logs the bytes that came (the 5 of "--B\r\n").
        self.assertRegex(log, r" POST /upload closed in=5 out=0 [\d.]+ms session=\d+ body not complete\n")


def raw_connection(server):
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    return sock


def read_response(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def read_responses(sock, methods):
    """One response per request method, read by its framing (Content-Length, none
    for HEAD): [((status, {lower-case name: value}), body)]."""
    f = sock.makefile("rb")
    out = []
    for method in methods:
        status = int(f.readline().split()[1])
        headers = {}
        while (line := f.readline()) not in (b"\r\n", b""):
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if method == "HEAD":
            body = b""
        elif headers.get("transfer-encoding") == "chunked":
            body = b""
            while (size := int(f.readline().split(b";")[0], 16)) != 0:
                body += f.read(size)
                f.readline()
            f.readline()  # the blank line after the last chunk
        else:
            body = f.read(int(headers["content-length"]))
        out.append(((status, headers), body))
    return out


def closed_within(sock, bound, trickle=None):
    """Seconds until the server closes the connection (sending `trickle` every
    0.3 s meanwhile, if given) and what it sent; fails after `bound` seconds."""
    start = time.monotonic()
    sock.settimeout(0.3 if trickle else bound)
    reply = b""
    while time.monotonic() - start < bound:
        try:
            if trickle:
                sock.sendall(trickle)
            chunk = sock.recv(65536)
        except TimeoutError:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - start, reply
        if not chunk:
            return time.monotonic() - start, reply
        reply += chunk
    raise AssertionError("the connection is still open after %ss" % bound)


def upload_head(server, length, ctype="multipart/form-data; boundary=B", expect=False):
    return ("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: application/json\r\n"
            "Content-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
            % (server.port, ctype, length, "Expect: 100-continue\r\n" if expect else "")).encode()


class Limits(unittest.TestCase):
    """Oversized bodies and headers, slow clients and too many requests."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--max-request", "1M", "--read-timeout", "1",
                            "--max-concurrent", "4", "--body-grace", "1", "--min-body-rate", "1000").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def assertNothingOnDisk(self):
        self.assertEqual(self.server.files("temp"), {})
        self.assertEqual(self.server.files("uploads"), {})

    def test_oversized_body_is_refused(self):
        big = b"x" * (1048576 + 1)

        def chunks():
            for i in range(0, len(big), 65536):
                yield big[i:i + 65536]

        for label, send in [
            ("Content-Length", lambda: http().post(self.server.url + "upload", files={"f": ("a.txt", big)})),
            ("chunked", lambda: http().post(self.server.url + "upload", data=chunks(),
                                            headers={"Content-Type": "multipart/form-data; boundary=x"})),
        ]:
            with self.subTest(label):
                r = send()
                self.assertEqual(r.status_code, 413)
                self.assertEqual(r.headers["Content-Type"], "text/html; charset=UTF-8")
                self.assertIn("1.00 MiB", r.content.decode("utf-8"))
                self.assertNothingOnDisk()
        # curl asks first (Expect: 100-continue) and never sends the body.
        path = os.path.join(self.server.scratch, "big.bin")
        with open(path, "wb") as f:
            f.write(big * 2)
        out = curl("-o", "/dev/null", "-w", "%{http_code} %{size_upload}", "-F", "f=@" + path,
                   self.server.url + "upload").decode().split()
        self.assertEqual(out[0], "413")
        self.assertLess(int(out[1]), 1048576)
        self.assertNothingOnDisk()
        # A body at the limit is taken.
        body, ctype = multipart([("t", b"x" * (1048576 - 200))])
        body = body[:1048576]
        self.assertEqual(http().post(self.server.url + "upload", data=body,
                                     headers={"Content-Type": ctype}).status_code, 200)

    def test_size_options(self):
        """--max-size and --max-request take bytes or K, M, G (1024-based); a bad
        value stops the start with a message that says what is wanted."""
        self.assertIn("1.00 MiB", http().get(self.server.url).text)
        for value in ["10MB", "ten", "0", "3000000000", "2G", "-1", "1.5M"]:
            for option in ("--max-size", "--max-request"):
                with self.subTest(option=option, value=value):
                    out = subprocess.run([PALLUN, "serve", "--listen", "127.0.0.1:0", option, value],
                                         capture_output=True, text=True, timeout=20)
                    self.assertEqual(out.returncode, 2, out.stderr)
                    self.assertIn(option + ": '" + value + "'", out.stderr)
                    self.assertIn("512K, 10M, 1G", out.stderr)
                    self.assertNotIn("Could not convert", out.stderr)
        with Server(PALLUN, "--max-size", "512k", "--max-request", "1G") as server:
            self.assertIn("512.00 KB", http().get(server.url).text)

    def test_header_limits(self):
        s = http()
        r = s.get(self.server.url, headers={"X-Big": "a" * 20000})
        self.assertEqual(r.status_code, 431)
        r = s.get(self.server.url, headers={"X-H%d" % i: "1" for i in range(150)})
        self.assertEqual(r.status_code, 431)
        self.assertEqual(s.get(self.server.url, headers={"X-H%d" % i: "1" for i in range(50)}).status_code, 200)

    def test_chunked_framing_is_bounded(self):
        """Chunk lines and trailers are not body bytes, yet they are held too: one
        that never ends is refused with 413 once it outgrows the connection's
        buffer (about 80 KiB here) instead of being buffered without end."""
        head = (b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n"
                b"Content-Type: multipart/form-data; boundary=B\r\n\r\n" % self.server.port)
        for label, framing in [
            ("chunk extension", b"5" + b";x" * 150000),
            ("trailer line", b"0\r\nX-Trailer: " + b"a" * 300000),
            ("trailer fields", b"0\r\n" + b"X-T: a\r\n" * 40000),
        ]:
            with self.subTest(label):
                sock = raw_connection(self.server)
                sock.sendall(head + framing)
                reply = read_response(sock)
                sock.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:100])
                self.assertIn(b"Connection: close", reply)
        self.assertNothingOnDisk()

    def test_slow_clients_are_disconnected(self):
        """A header must come within the read timeout (1 s here): the connection
        closes without an answer. A body may not stall for longer, nor fall
        behind the minimum rate (1000 bytes/s after a grace of 1 s here, while
        this one trickles 3 bytes/s): 408, in JSON when asked, and the
        connection closes."""
        for label, data, trickle, code in [
                ("header", b"GET / HTTP/1.1\r\nHost: x\r\n", None, None),
                ("stalled body", upload_head(self.server, 1000) + b"--B\r\n", None, "timeout"),
                ("trickled body", upload_head(self.server, 100000) + b"--B\r\n", b"x", "too_slow")]:
            with self.subTest(label):
                sock = raw_connection(self.server)
                sock.sendall(data)
                seconds, reply = closed_within(sock, 8, trickle)
                sock.close()
                self.assertGreater(seconds, 0.5)
                if code is None:
                    self.assertEqual(reply, b"")
                    continue
                head, _, payload = reply.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 408 "), reply[:200])
                self.assertIn(b"Connection: close", head)
                self.assertEqual(json.loads(payload)["error"], {"status": 408, "code": code,
                                                                "message": json.loads(payload)["error"]["message"]})
        self.assertNothingOnDisk()

    def test_too_many_requests(self):
        """--max-concurrent counts upload pages working, not requests waiting: an
        upload whose body has not come, or whose page waits for more of it,
        holds no page slot, and the form never needs one. Requests under way
        past four times the cap make one more upload 503."""
        # A server of its own, whose read timeout never ends the held requests early.
        with Server(PALLUN, "--read-timeout", "60", "--max-concurrent", "2",
                    "--max-requests-per-client", "0") as server:
            body, ctype = multipart([("t", "v")])
            held = []
            try:
                for _ in range(3):  # three uploads whose bodies are not yet sent
                    sock = raw_connection(server)
                    sock.sendall(upload_head(server, len(body), ctype, expect=True))
                    self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 100 Continue"))
                    held.append(sock)
                self.assertEqual(http().post(server.url + "upload", data=body,
                                             headers={"Content-Type": ctype}).status_code, 200)
                # Two pages that have a buffer's worth of a larger body and wait
                # for the rest: waiting, they hold no page slot either.
                big, big_type = multipart([("f", "a.bin", b"x" * 600000)])
                waiting = []
                for _ in range(2):
                    sock = raw_connection(server)
                    sock.sendall(upload_head(server, len(big), big_type) + big[:300000])
                    waiting.append(sock)
                time.sleep(0.5)
                self.assertEqual(http().post(server.url + "upload", data=body,
                                             headers={"Content-Type": ctype}).status_code, 200)
                self.assertEqual(http().get(server.url).status_code, 200)
                for sock in waiting:  # the page's answer: its file is over --max-size (422)
                    sock.sendall(big[300000:])
                    self.assertTrue(read_response(sock).startswith(b"HTTP/1.1 422 "))
                for sock in held:
                    sock.sendall(body)
                    reply = read_response(sock)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:300])
                held = []
                # Eight requests under way (four per page slot): the ninth upload is refused.
                for _ in range(8):
                    sock = raw_connection(server)
                    sock.sendall(upload_head(server, len(body), ctype, expect=True))
                    self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 100 Continue"))
                    held.append(sock)
                reply = exchange(server, upload_head(server, len(body), ctype, expect=True))
                self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:100])
                self.assertNotIn(b"100 Continue", reply)
                self.assertEqual(http().get(server.url).status_code, 200)
            finally:
                for sock in held:
                    sock.close()
            self.assertEqual(http().post(server.url + "upload", data=body,
                                         headers={"Content-Type": ctype}).status_code, 200)

    def test_accept_waits_out_a_lack_of_file_descriptors(self):
        """The server raises its open-file limit to the hard one at start; when it
        still runs out of descriptors it says so, retries, and serves once some
        are free again."""
        hard = min(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1])

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

        with Server(PALLUN, preexec_fn=low_limit) as server:
            pid = server.process.pid
            self.assertEqual(resource.prlimit(pid, resource.RLIMIT_NOFILE), (hard, hard))
            used = len(os.listdir("/proc/%d/fd" % pid))
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (used + 2, hard))
            clients = []
            try:
                clients = [raw_connection(server) for _ in range(8)]
                server.wait_for_log("cannot accept a connection (Too many open files); retrying every 100 ms")
            finally:
                for sock in clients:
                    sock.close()
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
            self.assertEqual(http().get(server.url, timeout=10).status_code, 200)


def exchange(server, data, timeout=10):
    """Sends raw bytes, then reads until the server closes: what it sent."""
    sock = raw_connection(server)
    sock.settimeout(timeout)
    sock.sendall(data)
    try:
        reply = read_response(sock)
    except ConnectionResetError:
        reply = b""
    sock.close()
    return reply


def statuses(reply):
    """The status of every response in a stream of them."""
    return [int(m) for m in re.findall(rb"(?:^|\r\n)HTTP/1\.[01] (\d{3}) ", reply)]


def small_upload(server, host=None, extra=b"", version=b"1.1", parts=(("t", "v"),), accept_json=True):
    body, ctype = multipart(list(parts))
    return (b"POST /upload HTTP/%s\r\n%s%sContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
            % (version, b"Host: %s\r\n" % host if host is not None else b"",
               b"Accept: application/json\r\n" if accept_json else b"", ctype.encode(), len(body), extra) + body)


class Framing(unittest.TestCase):
    """Message framing by RFC 9112, the Host and cross-site checks, --max-parts,
    the JSON refusals, health and metrics: one server."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--allowed-hosts", "allowed.example, other.example:1234",
                            "--max-parts", "5").__enter__()
        cls.host = b"127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def tearDown(self):
        self.assertEqual(self.server.files("temp"), {})

    def test_transfer_encoding_cannot_smuggle_a_request(self):
        """A Transfer-Encoding that does not end in a lone chunked leaves the body's
        end unknown: 400 (501 for a coding before chunked) and the connection
        closes, so the body is never read as a request of its own."""
        smuggled = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        for version, coding, status in [
            (b"1.1", b"xchunked", 400), (b"1.1", b"gzip", 400), (b"1.1", b"chunked, identity", 400),
            (b"1.1", b"chunked\r\nTransfer-Encoding: identity", 400), (b"1.1", b"chunked, chunked", 400),
            (b"1.1", b"gzip, chunked", 501), (b"1.0", b"chunked", 400),
            (b"1.1", b"chunked\r\nContent-Length: 5", 400),
        ]:
            with self.subTest(version=version, coding=coding):
                reply = exchange(self.server, b"POST /upload HTTP/%s\r\nHost: %s\r\nTransfer-Encoding: %s\r\n"
                                 b"Content-Type: multipart/form-data; boundary=B\r\n\r\n%s"
                                 % (version, self.host, coding, smuggled))
                self.assertEqual(statuses(reply), [status], reply[:300])
                if version == b"1.1":  # HTTP/1.0 closes without saying so
                    self.assertIn(b"Connection: close", reply)
        self.assertNotIn("/smuggled", self.server.current_log())

    def test_long_fields_never_cut_the_access_log_line(self):
        """A 600-byte method and a path of thousands of bytes (some not ASCII) are
        escaped and cut with the mark "%...", and the line still ends with its
        status and session; the same in the JSON log."""
        method, path = b"M" * 600, b"/" + b"p\xff" * 3000
        request = b"%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (method, path)
        self.assertEqual(statuses(exchange(self.server, request)), [404])
        log = self.server.wait_for_log("M" * 32 + "%... ")
        line = next(l for l in log.splitlines() if "M" * 32 in l)
        self.assertRegex(line, r" 127\.0\.0\.1 M{32}%\.\.\. /(p%FF)+p?%\.\.\. 404 in=0 out=\d+ [\d.]+ms session=-$")
        with Server(PALLUN, "--log-format", "json") as server:
            self.assertEqual(statuses(exchange(server, request)), [404])
            log = server.wait_for_log('"status":404')
        entry = json.loads(next(l for l in log.splitlines() if '"status":404' in l))
        self.assertEqual(entry["method"], "M" * 32 + "%...")
        self.assertRegex(entry["path"], r"^/(p%FF)+p?%\.\.\.$")
        self.assertEqual(entry["session"], "-")

    def test_chunk_size_that_does_not_fit(self):
        for size in [b"1" + b"0" * 16, b"f" * 17, b"zz"]:
            with self.subTest(size=size):
                reply = exchange(self.server, b"POST /upload HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n"
                                 b"Content-Type: multipart/form-data; boundary=x\r\n"
                                 b"Accept: application/json\r\n\r\n%s\r\nxx" % (self.host, size))
                self.assertEqual(statuses(reply), [400], reply[:300])
                self.assertEqual(json.loads(reply.partition(b"\r\n\r\n")[2])["error"]["code"], "bad_request")

    def test_expect_is_ignored_for_http_10_and_host_required_in_http_11(self):
        reply = exchange(self.server, small_upload(self.server, self.host, extra=b"Expect: 100-continue\r\n",
                                                   version=b"1.0"))
        self.assertEqual(statuses(reply), [200], reply[:300])  # no interim 100 Continue
        for request, status in [(b"GET / HTTP/1.1\r\n\r\n", 400), (b"GET / HTTP/1.0\r\n\r\n", 200),
                                (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400)]:
            with self.subTest(request=request):
                self.assertEqual(statuses(exchange(self.server, request)), [status])

    def test_uploads_only_from_this_servers_pages(self):
        """Host must name this server (or an --allowed-hosts name); a browser's
        Origin or Sec-Fetch-Site must not show another site. Refused: 403 and
        nothing saved. curl, which sends neither, is served."""
        port = self.server.port
        own = "http://127.0.0.1:%d" % port
        for n, (host, origin, site, status) in enumerate([
            ("127.0.0.1:%d" % port, None, None, 200),
            ("localhost:%d" % port, None, None, 200),
            ("allowed.example", "http://allowed.example", None, 200),
            ("allowed.example", "https://allowed.example", None, 403),  # the server speaks http
            ("other.example:1234", None, None, 200),
            ("127.0.0.1:%d" % port, own, "same-origin", 200),
            ("127.0.0.1:%d" % port, "null", "same-origin", 200),
            ("attacker.example:%d" % port, None, None, 403),
            ("127.0.0.1:1", None, None, 403),
            ("other.example", None, None, 403),
            ("127.0.0.1:%d" % port, "http://evil.example", None, 403),
            ("127.0.0.1:%d" % port, "http://localhost:%d" % port, None, 403),
            ("127.0.0.1:%d" % port, "null", None, 403),
            ("127.0.0.1:%d" % port, None, "cross-site", 403),
            ("127.0.0.1:%d" % port, None, "same-site", 403),
            ("127.0.0.1:%d" % port, own, "cross-site", 403),
            ("127.0.0.1:%d" % port, own.replace("http:", "https:"), None, 403),
            ("127.0.0.1:%d" % port, own.replace("http:", "ftp:"), None, 403),
            ("127.0.0.1:%d" % port, own.replace("http:", "foo:"), None, 403),
        ]):
            with self.subTest(host=host, origin=origin, site=site):
                extra = b"".join(b"%s: %s\r\n" % (k, v.encode()) for k, v in
                                 [(b"Origin", origin), (b"Sec-Fetch-Site", site)] if v is not None)
                name = "site%d.txt" % n
                reply = exchange(self.server, small_upload(self.server, host.encode(), extra,
                                                           parts=[("f", name, b"data")]))
                self.assertEqual(statuses(reply), [status], reply[:300])
                self.assertEqual(name in self.server.files("uploads"), status == 200)
                if status == 403:
                    error = json.loads(reply.partition(b"\r\n\r\n")[2])["error"]
                    self.assertEqual(error["status"], 403)
                    self.assertIn(error["code"], ("host_not_allowed", "cross_site"))
        # Without Accept: application/json the refusal is the short page, as before.
        reply = exchange(self.server, small_upload(self.server, b"attacker.example", accept_json=False))
        self.assertIn(b"Content-Type: text/html; charset=UTF-8", reply)

    def test_an_upload_without_host_is_refused_on_any_version(self):
        """POST /upload must name this server in Host on HTTP/1.0 too (403, nothing
        saved); other pages answer HTTP/1.0 without Host."""
        for version in (b"1.0", b"1.1"):
            with self.subTest(version=version):
                reply = exchange(self.server, small_upload(self.server, None, version=version,
                                                           parts=[("f", "nohost.txt", b"data")]))
                self.assertEqual(statuses(reply), [403 if version == b"1.0" else 400], reply[:300])
        self.assertEqual(json.loads(reply.partition(b"\r\n\r\n")[2])["error"]["code"], "bad_request")
        reply = exchange(self.server, small_upload(self.server, None, version=b"1.0"))
        self.assertEqual(json.loads(reply.partition(b"\r\n\r\n")[2])["error"]["code"], "host_not_allowed")
        self.assertNotIn("nohost.txt", self.server.files("uploads"))
        self.assertEqual(statuses(exchange(self.server, b"GET / HTTP/1.0\r\n\r\n")), [200])

    def test_an_https_origin_only_through_a_trusted_proxy_that_says_so(self):
        """Behind a TLS proxy (--trust-proxy) the page's Origin is https: taken when
        X-Forwarded-Proto says https, refused when it says http or is absent;
        without --trust-proxy the header is ignored."""
        for flags, proto, origin, status in [
            (("--trust-proxy",), "https", "https://upload.example.org", 200),
            (("--trust-proxy",), "https", "http://upload.example.org", 403),
            (("--trust-proxy",), "http", "https://upload.example.org", 403),
            (("--trust-proxy",), None, "https://upload.example.org", 403),
            (("--trust-proxy",), None, "http://upload.example.org", 200),
            ((), "https", "https://upload.example.org", 403),
        ]:
            with self.subTest(flags=flags, proto=proto, origin=origin), \
                    Server(PALLUN, "--allowed-hosts", "upload.example.org", *flags) as server:
                extra = b"Origin: %s\r\n" % origin.encode()
                if proto:
                    extra += b"X-Forwarded-Proto: %s\r\n" % proto.encode()
                reply = exchange(server, small_upload(server, b"upload.example.org", extra))
                self.assertEqual(statuses(reply), [status], reply[:300])

    def test_max_parts_is_counted_as_the_body_arrives(self):
        """Five parts are taken; a sixth is refused with 413 while the body is still
        coming: the server answers before the rest is sent, with a delimiter cut
        across the client's writes."""
        for parts, status in [(5, 200), (6, 413)]:
            with self.subTest(parts=parts):
                reply = exchange(self.server, small_upload(self.server, self.host,
                                                           parts=[("t%d" % i, "v") for i in range(parts)]))
                self.assertEqual(statuses(reply), [status])
        # Five parts sent in two writes: each delimiter is counted once.
        body, ctype = multipart([("t%d" % i, "v" * 100) for i in range(5)])
        sock = raw_connection(self.server)
        sock.sendall(upload_head(self.server, len(body), ctype) + body[:300])
        time.sleep(0.05)
        sock.sendall(body[300:])
        reply = read_response(sock)
        sock.close()
        self.assertEqual(statuses(reply), [200], reply[:300])
        body, ctype = multipart([("t%d" % i, "v" * 100) for i in range(40)])
        head = upload_head(self.server, len(body), ctype)
        sock = raw_connection(self.server)
        sock.sendall(head)
        cut = body.find(b"t7") - 20  # inside the delimiter before the eighth part
        for piece in (body[:cut - 30], body[cut - 30:cut], body[cut:cut + 300]):
            sock.sendall(piece)
            time.sleep(0.05)
        reply = read_response(sock)  # the server answers and closes: most of the body never sent
        sock.close()
        self.assertEqual(statuses(reply), [413], reply[:300])
        self.assertEqual(json.loads(reply.partition(b"\r\n\r\n")[2])["error"]["code"], "too_many_parts")
        # It logs the bytes that came before the refusal.
        received = int(re.findall(r" POST /upload 413 in=(\d+) ", self.server.current_log())[-1])
        self.assertTrue(0 < received <= cut + 300, received)

    def test_refusals_in_json(self):
        """The server's own refusals are JSON for a client that asks for it, with
        the same status and headers as the page."""
        huge = (b"POST /upload HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nContent-Length: %d\r\n"
                b"Content-Type: multipart/form-data; boundary=x\r\n\r\n" % (self.host, 200 << 20))
        not_a_form = (b"POST /upload HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\nContent-Length: 2\r\n"
                      b"Content-Type: application/json\r\nConnection: close\r\n\r\n{}" % self.host)
        for label, request, status, code in [
            ("405", b"DELETE / HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
             405, "method_not_allowed"),
            ("404", b"GET /nothing HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
             404, "not_found"),
            ("413", huge, 413, "too_large"),
            ("415", not_a_form, 415, "unsupported_media_type"),
            ("431", b"GET / HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n" +
             b"".join(b"X-H%d: 1\r\n" % i for i in range(150)) + b"\r\n", 431, "header_too_large"),
        ]:
            with self.subTest(label):
                reply = exchange(self.server, request)
                head, _, payload = reply.partition(b"\r\n\r\n")
                self.assertEqual(statuses(reply), [status])
                self.assertIn(b"Content-Type: application/json; charset=utf-8", head)
                error = json.loads(payload)["error"]
                self.assertEqual((error["status"], error["code"]), (status, code))
                self.assertIsInstance(error["message"], str)
                if status == 405:
                    self.assertIn(b"Allow: GET, HEAD", head)

    def test_health_and_metrics(self):
        r = http().get(self.server.url + "healthz")
        self.assertEqual((r.status_code, r.text), (200, "ok\n"))
        self.assertNotIn("Set-Cookie", r.headers)
        body, ctype = multipart([("f", "metric.txt", b"12345")])
        http().post(self.server.url + "upload", data=body, headers={"Content-Type": ctype})
        r = http().get(self.server.url + "metrics")
        self.assertEqual(r.status_code, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        values = dict(re.findall(r"^(pallun_[a-z_]+(?:\{[^}]*\})?) (\d+)$", r.text, re.M))
        self.assertGreaterEqual(int(values['pallun_requests_total{status="200"}']), 1)
        self.assertGreaterEqual(int(values["pallun_received_bytes_total"]), len(body))
        self.assertGreaterEqual(int(values["pallun_sessions"]), 1)
        self.assertGreaterEqual(int(values["pallun_requests_in_flight"]), 1)  # this one
        for name in ("pallun_files_saved_total", "pallun_files_refused_total"):
            self.assertIn(name, values)
            self.assertIn("# TYPE %s counter" % name, r.text)
        self.assertEqual(http().post(self.server.url + "metrics").status_code, 405)


class Caps(unittest.TestCase):
    """Per-address caps, idle connections shed near the connection cap, a steady
    slow body, the JSON access log: each on a server of its own."""

    def test_connections_per_address(self):
        with Server(PALLUN, "--max-connections-per-client", "3") as server:
            held = [raw_connection(server) for _ in range(3)]
            try:
                for sock in held:  # all three are served
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_responses(sock, ["GET"])[0][0][0], 200)
                extra = raw_connection(server)
                seconds, reply = closed_within(extra, 5)
                extra.close()
                self.assertEqual(reply, b"")
            finally:
                for sock in held:
                    sock.close()
            time.sleep(0.2)
            self.assertEqual(http().get(server.url).status_code, 200)

    def test_requests_per_address(self):
        with Server(PALLUN, "--max-requests-per-client", "2", "--read-timeout", "60") as server:
            body, ctype = multipart([("t", "v")])
            held = []
            try:
                for _ in range(2):
                    sock = raw_connection(server)
                    sock.sendall(upload_head(server, len(body), ctype, expect=True))
                    self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 100 Continue"))
                    held.append(sock)
                r = http().get(server.url, headers=JSON)
                self.assertEqual(r.status_code, 429)
                self.assertEqual(r.json()["error"]["code"], "too_many_requests")
                self.assertEqual(r.headers["Retry-After"], "1")
                for sock in held:
                    sock.sendall(body)
                    self.assertTrue(read_response(sock).startswith(b"HTTP/1.1 200 OK"))
            finally:
                for sock in held:
                    sock.close()
            self.assertEqual(http().get(server.url).status_code, 200)

    def test_new_sessions_per_address(self):
        """Three lasting sessions a minute here: a script that never sends the
        cookie back is never refused (its sessions stay provisional and give way
        to each other), and a visitor past the allowance keeps its session."""
        with Server(PALLUN, "--max-new-sessions", "3") as server:
            body, ctype = multipart([("t", "v")])
            headers = {"Content-Type": ctype, "Accept": "application/json"}
            visitors = [http() for _ in range(5)]
            ids = [v.post(server.url + "upload", data=body, headers=headers).json()["sessionId"]
                   for v in visitors]
            # A script: 1,000 uploads one after another, each request whole in
            # one write, never a cookie.
            codes = collections.Counter()
            for _ in range(1000):
                sock = raw_connection(server)
                sock.sendall(upload_head(server, len(body), ctype) + body)
                codes.update(statuses(read_response(sock)))
                sock.close()
            self.assertEqual(codes, {200: 1000})
            # Every visitor, the two past the allowance too, still has its session.
            self.assertEqual([v.post(server.url + "upload", data=body, headers=headers).json()["sessionId"]
                              for v in visitors], ids)

    def test_idle_connections_are_shed_near_the_cap(self):
        """More idle keep-alive connections than the cap (16 here): each new client
        closes the one idle longest, so new clients are still served."""
        with Server(PALLUN, "--max-connections", "16", "--max-connections-per-client", "0") as server:
            idle = []
            try:
                for _ in range(20):
                    sock = raw_connection(server)
                    sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    read_responses(sock, ["GET"])
                    idle.append(sock)
                for _ in range(5):
                    self.assertEqual(http().get(server.url, timeout=5).status_code, 200)
                # The first ones were closed to make room; the last are still open.
                idle[0].settimeout(2)
                self.assertEqual(idle[0].recv(10), b"")
                idle[-1].sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_responses(idle[-1], ["GET"])[0][0][0], 200)
            finally:
                for sock in idle:
                    sock.close()

    def test_a_steady_body_outlasts_the_grace_and_the_log_is_json(self):
        """A body that keeps up the minimum rate (2000 bytes/s after 1 s here) may
        take longer than the grace; the access log is one JSON object per line;
        the start-up lines give the host folders."""
        with Server(PALLUN, "--body-grace", "1", "--min-body-rate", "2000", "--log-format", "json") as server:
            data = os.urandom(9000)
            body, ctype = multipart([("f", "steady.bin.txt", data)])
            sock = raw_connection(server)
            sock.sendall(upload_head(server, len(body), ctype))
            for i in range(0, len(body), 1500):  # 5000 bytes/s for about 2 s
                sock.sendall(body[i:i + 1500])
                time.sleep(0.3)
            reply = read_response(sock)
            sock.close()
            self.assertEqual(statuses(reply), [200], reply[:300])
            self.assertEqual(server.files("uploads")["steady.bin.txt"], data)
            log = server.wait_for_log('"path":"/upload"')
        self.assertIn("temporary files in C:\\temp (%s)" % server.path("temp"), server.stdout)
        self.assertIn("saved files in C:\\uploads (%s)" % server.path("uploads"), server.stdout)
        line = json.loads(next(l for l in log.splitlines() if '"path":"/upload"' in l))
        self.assertEqual({k: line[k] for k in ("method", "path", "status", "in")},
                         {"method": "POST", "path": "/upload", "status": 200, "in": len(body)})
        self.assertRegex(line["session"], r"^[1-9]\d{8}$")
        self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


class Stop(unittest.TestCase):
    """SIGTERM: the request under way is served, its temporary file removed; then the server exits 0."""

    def test_graceful_stop(self):
        with Server(PALLUN) as server:
            data = os.urandom(3 << 20)
            body, ctype = multipart([("title", "last"), ("file1", "last.zip", data)])
            idle = raw_connection(server)  # a kept-alive connection with no request under way
            idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_responses(idle, ["GET"])[0][0][0], 200)
            sock = raw_connection(server)
            sock.sendall(upload_head(server, len(body), ctype, expect=True))
            self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 100 Continue"))
            sock.sendall(body[:len(body) // 2])
            server.signal()
            self.assertEqual(idle.recv(100), b"")  # closed at once
            with self.assertRaises(OSError):
                raw_connection(server)  # no longer listening
            sock.sendall(body[len(body) // 2:])
            reply = read_response(sock)
            head, _, payload = reply.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertIn(b"Connection: close", head)
            result = json.loads(payload)
            self.assertTrue(result["saved"])
            self.assertEqual(server.wait(), 0)
            self.assertEqual(server.files("temp"), {})
            self.assertEqual(server.files("uploads"), {"last.zip": data})
            self.assertIn("stopped", server.stdout)

    def test_drain_then_stop(self):
        """--drain-seconds 2: after SIGTERM /healthz answers 503 stopping (with
        Retry-After) while the form is still served; then the listener closes.
        With --log-format json every line of the log is JSON, the start-up and
        stop lines too, and a body cut off logs the bytes that came."""
        with Server(PALLUN, "--drain-seconds", "2", "--log-format", "json") as server:
            sock = raw_connection(server)
            sock.sendall(upload_head(server, 100000, "multipart/form-data; boundary=B") + b"x" * 5000)
            time.sleep(0.3)
            sock.close()
            server.wait_for_log('"status":"closed"')
            started = time.monotonic()
            server.signal()
            time.sleep(0.3)
            health = http().get(server.url + "healthz")
            self.assertEqual((health.status_code, health.text), (503, "stopping\n"))
            self.assertIn("Retry-After", health.headers)
            self.assertEqual(http().get(server.url).status_code, 200)
            self.assertEqual(server.wait(), 0)
            self.assertGreaterEqual(time.monotonic() - started, 1.9)
        lines = [json.loads(line) for line in server.log.splitlines() if line.strip()]
        self.assertTrue(any("drain" in line.get("message", "") for line in lines), lines)
        cut = [line for line in lines if line.get("status") == "closed" and line.get("path") == "/upload"]
        self.assertEqual([line["in"] for line in cut], [5000])

    def test_stop_cuts_off_a_trickling_body(self):
        """A body still coming in at the stop gets the read timeout (2 s here) to
        arrive, however long it would take; then the connection is closed and the
        server exits."""
        with Server(PALLUN, "--read-timeout", "2") as server:
            sock = raw_connection(server)
            sock.sendall(upload_head(server, 50 << 20, expect=True))
            self.assertTrue(read_head(sock).startswith(b"HTTP/1.1 100 Continue"))
            done = threading.Event()

            def trickle():  # 5 KiB/s: each read is in time, the body would take hours
                while not done.is_set():
                    try:
                        sock.sendall(b"x" * 1024)
                    except OSError:
                        return
                    time.sleep(0.2)

            sender = threading.Thread(target=trickle, daemon=True)
            sender.start()
            try:
                server.signal()
                self.assertEqual(server.process.wait(20), 0)
            finally:
                done.set()
                sender.join()
                sock.close()
            self.assertEqual(server.wait(), 0)
            self.assertRegex(server.log, r" POST /upload closed in=[1-9]\d* out=0 [\d.]+ms session=\d+ body timed out\n")
            self.assertEqual(server.files("temp"), {})


def main():
    run_groups(globals(), ["Upload", "Sessions", "Limits", "Framing", "Caps", "Stop"], __doc__)


if __name__ == "__main__":
    main()
