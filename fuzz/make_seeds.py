#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from tests/cases into OUT/<target>/.

getinfo and scanner: every body of tests/cases/bodies and every inline body of a case;
text: the same bodies plus the texts of cases encoded as GBK, Shift-JIS, UTF-8 and
Latin-1; steps: every step of every case; serve: every body file posted to the
web host with a Content-Length and chunked, and a few GETs. Standard library
only.
"""
import base64
import glob
import hashlib
import json
import os
import sys


def content_bytes(content, cases):
    if "text" in content:
        return content["text"].encode(content.get("encoding", "utf-8"))
    if "lines" in content:
        return "\r\n".join(content["lines"]).encode(content.get("encoding", "utf-8"))
    if "base64" in content:
        return base64.b64decode(content["base64"])
    if "hex" in content:
        return bytes.fromhex(content["hex"])
    if "file" in content:
        path = os.path.join(cases, content["file"])
        return open(path, "rb").read() if os.path.isfile(path) else None
    return None


def put(folder, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def requests_of(body):
    """The body as the web host gets it: posted with a length, and chunked."""
    head = (b"POST /upload HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n"
            b"Content-Type: multipart/form-data; boundary=x\r\n")
    yield head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, len(body), 1000))
    yield head + b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"


def main():
    cases, out = sys.argv[1], sys.argv[2]
    for path in sorted(glob.glob(os.path.join(cases, "bodies", "*.body"))):
        data = open(path, "rb").read()
        put(os.path.join(out, "getinfo"), data)
        put(os.path.join(out, "scanner"), data)
        put(os.path.join(out, "text"), data)
        for request in requests_of(data):
            put(os.path.join(out, "serve"), request)
    for request in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /metrics HTTP/1.0\r\n\r\n"):
        put(os.path.join(out, "serve"), request)
    for path in sorted(glob.glob(os.path.join(cases, "*.json"))):
        doc = json.load(open(path, encoding="utf-8"))
        for case in doc if isinstance(doc, list) else [doc]:
            body = case.get("body")
            if isinstance(body, dict):
                data = content_bytes(body, cases)
                if data is not None:
                    put(os.path.join(out, "getinfo"), data)
                    put(os.path.join(out, "scanner"), data)
                    put(os.path.join(out, "text"), data)
            for step in case.get("steps", []):
                raw = step["step"] if isinstance(step, dict) else step
                put(os.path.join(out, "steps"), raw.encode("utf-8"))
                for codec in ("gbk", "cp932", "latin-1", "utf-8"):
                    try:
                        put(os.path.join(out, "text"), raw.encode(codec))
                    except UnicodeEncodeError:
                        pass
    for target in ("getinfo", "scanner", "text", "steps", "serve"):
        print(f"{target}: {len(os.listdir(os.path.join(out, target)))} seeds")


if __name__ == "__main__":
    main()
