#!/usr/bin/env python3
"""Upload throughput of `pallun serve` with the per-file checks on and off:
--no-checksums (nothing hashed), the default (each file's SHA-256 as it is
written), --check-content (the magic database on each file's first bytes),
a client's Content-Digest (the whole body hashed too), and --clamd when a
clamd socket is given. Each row: the same body (one file of BENCH_MIB MiB,
default 64, random bytes, a .bin name outside the content table and a .zip
inside it) posted BENCH_REPEAT times (default 5) over one keep-alive
connection; the best run counts. The data folder is on the data disk.

    python3 bench/service_checks.py build/default/pallun [unix:/path/to/clamd.sock]
"""
import base64
import hashlib
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PALLUN = os.path.abspath(sys.argv[1])
CLAMD = sys.argv[2] if len(sys.argv) > 2 else None
MIB = int(os.environ.get("BENCH_MIB", "64"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))
BOUNDARY = "----PallunBenchBoundary"


def body(name, data):
    head = ('--%s\r\nContent-Disposition: form-data; name="f"; filename="%s"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name)).encode()
    return head + data + ("\r\n--%s--\r\n" % BOUNDARY).encode()


def run(args, payload, digest=False):
    scratch = tempfile.mkdtemp(prefix="pallun-bench-", dir=os.environ.get("BENCH_SCRATCH"))
    proc = subprocess.Popen([PALLUN, "serve", "--listen", "127.0.0.1:0", "--data", scratch, "--allow-exts", "",
                             "--max-size", "2000000000", "--max-request", "2100000000", "--on-exists",
                             "overwrite", *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = None
        for line in proc.stdout:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            sys.exit("pallun serve did not start with %s" % " ".join(args))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY, "Accept": "application/json"}
        if digest:
            headers["Content-Digest"] = "sha-256=:%s:" % base64.b64encode(hashlib.sha256(payload).digest()).decode()
        best = None
        for _ in range(REPEAT):
            start = time.perf_counter()
            conn.request("POST", "/upload", body=payload, headers=headers)
            answer = conn.getresponse()
            answer.read()
            elapsed = time.perf_counter() - start
            assert answer.status == 200, answer.status
            best = elapsed if best is None else min(best, elapsed)
        conn.close()
        return len(payload) / best / (1 << 20)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    data = os.urandom(MIB << 20)
    # A zip's leading bytes, so that --check-content accepts the .zip row.
    zipped = b"PK\x03\x04" + data[4:]
    rows = [("no checksums (--no-checksums)", ["--no-checksums"], "f.bin", data, False),
            ("checksums (default)", [], "f.bin", data, False),
            ("checksums + --check-content", ["--check-content"], "f.zip", zipped, False),
            ("checksums + --check-content + Content-Digest", ["--check-content"], "f.zip", zipped, True)]
    if CLAMD:
        rows.append(("checksums + --clamd", ["--clamd", CLAMD], "f.bin", data, False))
    print("| upload of one %d MiB file | MiB/s (best of %d) |" % (MIB, REPEAT))
    print("|---|---|")
    base = None
    for label, args, name, payload, digest in rows:
        rate = run(args, body(name, payload), digest)
        base = base or rate
        print("| %s | %.0f (%.2fx) |" % (label, rate, rate / base), flush=True)


if __name__ == "__main__":
    main()
