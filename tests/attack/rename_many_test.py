#!/usr/bin/env python3
"""Many files of one name under `pallun serve --on-exists rename`.

- One request of N tiny parts all named x.txt (default 1,500): every one is
  saved, as x.txt, x (2).txt, ... x (N).txt, and a second such request goes on
  from x (N+1).txt. The server's CPU time (utime + stime of /proc/PID/stat)
  for the first request is printed beside the same request under
  --on-exists refuse, for the reader; it is not checked here.
- The tries of one request are bounded: with x.txt and x (2).txt ...
  x (1200).txt made by someone else, one upload of x.txt uses up its tries
  (one per file and 1,000 spare), is not saved and reports the refusal as a
  CopyFile failure; the next upload goes on where it stopped and is saved.

    python3 rename_many_test.py --pallun build/default/pallun [--parts 1500]
"""
import argparse
import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
from serve_fixture import Server, multipart  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the text after ")" starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(server, body, ctype):
    """POST /upload on a raw socket (no client library between the measure and
    the server); the JSON answer."""
    host, port = "127.0.0.1", server.port
    head = ("POST /upload HTTP/1.1\r\nHost: %s:%d\r\nAccept: application/json\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (host, port, ctype, len(body))).encode()
    with socket.create_connection((host, port), timeout=600) as s:
        s.sendall(head + body)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    header, _, payload = raw.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" in header.lower():
        out, rest = b"", payload
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            out, rest = out + rest[:size], rest[size + 2:]
        payload = out
    return json.loads(payload)


def one_name_request(parts):
    return multipart([("files", "x.txt", b"v%d" % i) for i in range(parts)])


def measure(server, parts):
    """(CPU seconds of one request of `parts` files named x.txt, the answer)"""
    body, ctype = one_name_request(parts)
    before = cpu_seconds(server.process.pid)
    result = post(server, body, ctype)
    return cpu_seconds(server.process.pid) - before, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pallun", required=True)
    parser.add_argument("--parts", type=int, default=1500)
    args = parser.parse_args()
    n = args.parts
    failed = []

    with Server(args.pallun, "--on-exists", "refuse", "--max-parts", str(n + 10)) as server:
        refuse_cpu, _ = measure(server, n)
    with Server(args.pallun, "--on-exists", "rename", "--max-parts", str(n + 10)) as server:
        rename_cpu, result = measure(server, n)
        names = sorted(f["savedAs"] for f in result["fields"])
        expected = sorted(["x.txt"] + ["x (%d).txt" % k for k in range(2, n + 1)])
        if names != expected or sorted(server.files("uploads")) != expected:
            failed.append("the first request's files are not x.txt .. x (%d).txt" % n)
        body, ctype = one_name_request(n)
        second = post(server, body, ctype)
        names = sorted(f["savedAs"] for f in second["fields"])
        if names != sorted("x (%d).txt" % k for k in range(n + 1, 2 * n + 1)):
            failed.append("the second request does not go on from x (%d).txt" % (n + 1))
    print("%d parts named x.txt, one request: server CPU %.3f s under rename, %.3f s under refuse (%.1f x)"
          % (n, rename_cpu, refuse_cpu, rename_cpu / max(refuse_cpu, 0.001)))

    with Server(args.pallun, "--on-exists", "rename") as server:
        os.makedirs(server.path("uploads"), exist_ok=True)
        for name in ["x.txt"] + ["x (%d).txt" % k for k in range(2, 1201)]:
            with open(server.path("uploads", name), "wb") as f:
                f.write(b"theirs")
        body, ctype = multipart([("files", "x.txt", b"mine")])
        capped = post(server, body, ctype)
        if capped["fields"][0]["saved"] or [f["member"] for f in capped["failures"]] != ["CopyFile"] \
                or capped["failures"][0]["hresult"] != "0x800A003A" \
                or [e["code"] for e in capped["errors"]] != ["exists"]:
            failed.append("an upload past its tries: %r" % capped)
        body, ctype = multipart([("files", "x.txt", b"mine")])
        after = post(server, body, ctype)
        if after["fields"][0].get("savedAs") != "x (1201).txt":
            failed.append("the upload after the capped one: %r" % after["fields"])
        elif server.files("uploads")["x (1201).txt"] != b"mine":
            failed.append("x (1201).txt does not hold the upload")

    for failure in failed:
        print("FAIL:", failure)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
