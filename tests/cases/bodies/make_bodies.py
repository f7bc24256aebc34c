#!/usr/bin/env python3
"""Regenerates the request bodies in this folder from real clients.

    python3 make_bodies.py              # every body whose client is installed
    python3 make_bodies.py curl_form    # only the named bodies

Each body is what the client puts on the wire after the request headers, byte
for byte. curl and the browsers post to a small capture server on 127.0.0.1
that writes the raw body to <name>.body; Python requests builds its bodies
without a server. Browser bodies come from a local page that fills its file
inputs from script (DataTransfer) and submits the form, so the browser does
its own multipart encoding. A body whose client is missing is left as it is.

Boundaries are random, so a regenerated body differs from the stored one in
its boundary only; every boundary of one client has the same length, so byte
offsets into a body stay valid.

Debian packages: curl, python3-requests, chromium, firefox-esr.
"""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))

# File contents, small and fixed. PHOTO holds a NUL, CR LF pairs, a blank line
# and a line that starts with "--", all of which belong to the data.
PHOTO = bytes.fromhex("ffd8ffe000104a46494600") + b"\r\n\r\n--x\r\n" + bytes.fromhex("ffd9")
REPORT = b"quarterly report\r\nline 2\r\n"
ALPHA = b"alpha\r\n"
BRAVO = b"bravo"
# A page whose source holds the part header key, as any HTML file may.
PAGE = b'<form>\r\nContent-Disposition: form-data; name="evil"\r\n</form>\r\n'
GBK_NAME = "照片.jpg".encode("gbk")        # D5D5 C6AC 2E 6A 70 67
GBK_TITLE = "你好".encode("gbk")           # C4E3 BAC3


# ---------------------------------------------------------------- capture server

class Capture:
    """HTTP server on 127.0.0.1: GET /page/<name> serves a form page, POST
    /capture/<name> stores the raw request body as <name>.body."""

    def __init__(self):
        self.pages = {}          # name -> (html bytes, charset)
        self.done = {}           # name -> threading.Event
        capture = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.rsplit("/", 1)[-1]
                if not self.path.startswith("/page/") or name not in capture.pages:
                    self.send_error(404)
                    return
                html, charset = capture.pages[name]
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=" + charset)
                self.send_header("Content-Length", str(len(html)))
                self.end_headers()
                self.wfile.write(html)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                name = self.path.rsplit("/", 1)[-1]
                if self.path.startswith("/capture/"):
                    with open(os.path.join(HERE, name + ".body"), "wb") as f:
                        f.write(body)
                    capture.done.setdefault(name, threading.Event()).set()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, kind, name):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, kind, name)

    def expect(self, name):
        self.done[name] = threading.Event()
        return self.done[name]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- curl

def curl_bodies(cap, work):
    def src(name, data):
        path = os.path.join(work, name) if isinstance(name, str) else os.path.join(os.fsencode(work), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    photo = src("photo.jpg", PHOTO)
    a = src("a.txt", ALPHA)
    b = src("b.txt", BRAVO)
    empty = src("empty.txt", b"")
    page = src("page.html", PAGE)
    # A file whose name on disk is the GBK bytes of 照片.jpg: curl sends the
    # name's bytes as they are.
    gbk = src(GBK_NAME, PHOTO)
    forms = {
        "curl_form": [b"title=hello", b"file1=@" + os.fsencode(photo)],
        "curl_gbk": [b"title=" + GBK_TITLE, b"file1=@" + gbk],
        "curl_typed": [b"a=b;type=text/plain", b"file1=@" + os.fsencode(photo)],
        "curl_multiple": [b"file1=@" + os.fsencode(a), b"file1=@" + os.fsencode(b)],
        "curl_empty": [b"title=hello", b"file1=@" + os.fsencode(empty)],
        # --form-string: the value is sent as given, ";" included.
        "curl_name_in_data": [(b"--form-string", b'title=a; name="b"'), b"file1=@" + os.fsencode(page)],
    }
    for name, fields in forms.items():
        if not wanted(name):
            continue
        args = [b"curl", b"-s", b"-o", b"/dev/null"]
        for field in fields:
            args += list(field) if isinstance(field, tuple) else [b"-F", field]
        args.append(cap.url("capture", name).encode())
        subprocess.run(args, check=True, cwd=work)
        report(name, "curl")


# ---------------------------------------------------------------- Python requests

def requests_bodies():
    import requests

    forms = {
        "requests_form": dict(data={"title": "hello"},
                              files={"file1": ("report.txt", REPORT, "text/plain")}),
        # A (None, value, type) part: a text field with a Content-Type line.
        "requests_typed": dict(files={"note": (None, "value", "text/plain"),
                                      "file1": ("photo.jpg", PHOTO, "image/jpeg")}),
    }
    for name, kw in forms.items():
        if not wanted(name):
            continue
        body = requests.Request("POST", "http://127.0.0.1/", **kw).prepare().body
        with open(os.path.join(HERE, name + ".body"), "wb") as f:
            f.write(body)
        report(name, "python requests " + requests.__version__)


# ---------------------------------------------------------------- browsers

def js_file(name, data, mime):
    return "new File([new Uint8Array(%s)], %s, {type: %s})" % (
        json.dumps(list(data)), json.dumps(name, ensure_ascii=False), json.dumps(mime))


# Each form: (charset of the page, the inputs, the files put into each file input).
BROWSER_FORMS = {
    "form": ("utf-8",
             '<input name="title" value="hello"><input type="file" name="file1">'
             '<textarea name="note"></textarea>',
             {"file1": [("photo.jpg", PHOTO, "image/jpeg")]},
             {"note": "line1\nline2"}),
    "empty": ("utf-8",
              '<input name="title" value="hello"><input type="file" name="file1">'
              '<input type="file" name="file2">',
              {"file1": [("photo.jpg", PHOTO, "image/jpeg")]},
              {}),
    "quote": ("utf-8",
              '<input type="file" name="file1">',
              {"file1": [('say"hi".txt', ALPHA, "text/plain")]},
              {}),
    "multiple": ("utf-8",
                 '<input name="title" value="hello"><input type="file" name="files" multiple>',
                 {"files": [("a.txt", ALPHA, "text/plain"), ("b.txt", BRAVO, "text/plain")]},
                 {}),
    # A page in GBK, as Chinese sites serve them: the browser encodes names and
    # values in the page's charset.
    "gbk": ("gbk",
            '<input name="title"><input type="file" name="file1">',
            {"file1": [("照片.jpg", PHOTO, "image/jpeg")]},
            {"title": "你好"}),
}

BROWSER_USES = {
    "chromium": ["form", "empty", "quote", "multiple", "gbk"],
    "firefox": ["form", "empty", "multiple"],
}


def form_page(name, action):
    charset, inputs, files, values = BROWSER_FORMS[name]
    script = []
    for field, entries in files.items():
        script.append("dt = new DataTransfer();")
        for entry in entries:
            script.append("dt.items.add(%s);" % js_file(*entry))
        script.append("document.querySelector('[name=%s]').files = dt.files;" % field)
    for field, value in values.items():
        script.append("document.querySelector('[name=%s]').value = %s;" % (field, json.dumps(value, ensure_ascii=False)))
    script.append("document.getElementById('f').submit();")
    html = ('<!DOCTYPE html><html><head><meta charset="%s"></head><body>'
            '<form id="f" method="post" action="%s" enctype="multipart/form-data">%s</form>'
            '<script>let dt;\n%s\n</script></body></html>') % (charset, action, inputs, "\n".join(script))
    return html.encode(charset), charset


def browser_command(browser, profile, url):
    if browser == "chromium":
        return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + profile, url]
    return ["firefox-esr", "--headless", "--no-remote", "--profile", profile, url]


def browser_bodies(cap, work, browser):
    exe = "chromium" if browser == "chromium" else "firefox-esr"
    if not shutil.which(exe):
        print("skip %s bodies: %s is not installed (apt-get install %s)" % (browser, exe, exe))
        return
    for form in BROWSER_USES[browser]:
        name = "%s_%s" % (browser, form)
        if not wanted(name):
            continue
        cap.pages[name] = form_page(form, "/capture/" + name)
        done = cap.expect(name)
        profile = tempfile.mkdtemp(prefix=browser + "-", dir=work)
        proc = subprocess.Popen(browser_command(browser, profile, cap.url("page", name)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not done.wait(90):
                sys.exit("%s: no body arrived from %s" % (name, browser))
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        report(name, browser)


# ---------------------------------------------------------------- hand-written

def handwritten_bodies():
    # Firefox before its boundary change: 27 dashes and decimal digits.
    name = "firefox_legacy_form"
    if wanted(name):
        boundary = b"---------------------------" + b"21745911272849103531958237914"
        body = (b"--" + boundary + b"\r\n"
                b'Content-Disposition: form-data; name="title"\r\n\r\nhello\r\n'
                b"--" + boundary + b"\r\n"
                b'Content-Disposition: form-data; name="file1"; filename="photo.jpg"\r\n'
                b"Content-Type: image/jpeg\r\n\r\n" + PHOTO + b"\r\n"
                b"--" + boundary + b"\r\n"
                b'Content-Disposition: form-data; name="file2"; filename=""\r\n'
                b"Content-Type: application/octet-stream\r\n\r\n\r\n"
                b"--" + boundary + b"--\r\n")
        with open(os.path.join(HERE, name + ".body"), "wb") as f:
            f.write(body)
        report(name, "hand-written")

    # .NET's MultipartFormDataContent (HttpClient): a GUID for the boundary,
    # each part's Content-Type before its Content-Disposition, parameters as
    # tokens where they are tokens, and filename* beside filename; a non-ASCII
    # file name goes into filename as an RFC 2047 word. The parts:
    # Add(new StringContent("hello"), "title"), Add(photo, "file1", "photo.jpg")
    # with Content-Type image/jpeg, Add(new ByteArrayContent(bravo), "file2", "中文.jpg").
    name = "dotnet_form"
    if wanted(name):
        boundary = b"6b1e4c2a-93f0-4d7e-8a35-c0f2d9e47b18"
        word = b"=?utf-8?B?" + base64.b64encode("中文.jpg".encode("utf-8")) + b"?="
        star = urllib.parse.quote("中文.jpg", safe=".").encode("ascii")
        body = (b"--" + boundary + b"\r\n"
                b"Content-Type: text/plain; charset=utf-8\r\n"
                b"Content-Disposition: form-data; name=title\r\n\r\nhello\r\n"
                b"--" + boundary + b"\r\n"
                b"Content-Type: image/jpeg\r\n"
                b"Content-Disposition: form-data; name=file1; filename=photo.jpg; filename*=utf-8''photo.jpg\r\n"
                b"\r\n" + PHOTO + b"\r\n"
                b"--" + boundary + b"\r\n"
                b'Content-Disposition: form-data; name=file2; filename="' + word + b"\"; filename*=utf-8''" + star +
                b"\r\n\r\n" + BRAVO + b"\r\n"
                b"--" + boundary + b"--\r\n")
        with open(os.path.join(HERE, name + ".body"), "wb") as f:
            f.write(body)
        report(name, "hand-written in .NET's wire format")


# ---------------------------------------------------------------- main

ONLY = set(sys.argv[1:])


def wanted(name):
    return not ONLY or name in ONLY


def report(name, client):
    size = os.path.getsize(os.path.join(HERE, name + ".body"))
    print("%-24s %5d bytes  %s" % (name + ".body", size, client))


def main():
    work = tempfile.mkdtemp(prefix="pallun-bodies-")
    cap = Capture()
    try:
        if shutil.which("curl"):
            curl_bodies(cap, work)
        else:
            print("skip curl bodies: curl is not installed (apt-get install curl)")
        try:
            requests_bodies()
        except ImportError:
            print("skip requests bodies: python requests is missing (apt-get install python3-requests)")
        browser_bodies(cap, work, "chromium")
        browser_bodies(cap, work, "firefox")
        handwritten_bodies()
    finally:
        cap.close()
        time.sleep(0.2)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
