#!/usr/bin/env python3
"""Upload throughput of `pallun serve` with the per-file checks on and off:
--no-checksums (nothing hashed), the default (each file's SHA-256 as it is
written), --check-content (the magic database on each file's first bytes),
a client's Content-Digest (the whole body hashed too), and --clamd when a
clamd socket is given. Each row: the same body (one file of BENCH_MIB MiB,
default 64, random bytes, a .bin name outside the content table and a .zip
inside it) posted BENCH_REPEAT times (default 5) over one keep-alive
connection, the rows taking turns (one upload of each per round, so that a
change in the machine's load does not fall on one row alone); the best and
the median of each row are shown. The data folder is on the data disk; the
saved file is removed after each upload, outside the timing, so that no
round pays for replacing the file the one before saved.

    python3 bench/service_checks.py build/default/pallun [unix:/path/to/clamd.sock]
"""
import base64
import hashlib
import http.client
import os
import re
import shutil
import signal
import statistics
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


class Row:
    """One configuration: its own server and keep-alive connection."""

    def __init__(self, label, args, name, data, digest):
        self.label, self.payload, self.rates = label, body(name, data), []
        self.headers = {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY, "Accept": "application/json"}
        if digest:
            self.headers["Content-Digest"] = "sha-256=:%s:" % base64.b64encode(
                hashlib.sha256(self.payload).digest()).decode()
        self.scratch = tempfile.mkdtemp(prefix="pallun-bench-", dir=os.environ.get("BENCH_SCRATCH"))
        self.proc = subprocess.Popen([PALLUN, "serve", "--listen", "127.0.0.1:0", "--data", self.scratch,
                                      "--allow-exts", "", "--max-size", "2000000000", "--max-request", "2100000000",
                                      "--on-exists", "overwrite", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = None
        for line in self.proc.stdout:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            self.close()
            sys.exit("pallun serve did not start with %s" % " ".join(args))
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def post(self):
        start = time.perf_counter()
        self.conn.request("POST", "/upload", body=self.payload, headers=self.headers)
        answer = self.conn.getresponse()
        answer.read()
        elapsed = time.perf_counter() - start
        assert answer.status == 200, answer.status
        self.rates.append(len(self.payload) / elapsed / (1 << 20))
        # The saved file goes before the next round, untimed: saving over it
        # would add the file system's freeing of the old file (tens of
        # milliseconds for 64 MiB) to every round after the first.
        uploads = os.path.join(self.scratch, "uploads")
        for name in os.listdir(uploads) if os.path.isdir(uploads) else []:
            os.unlink(os.path.join(uploads, name))

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        shutil.rmtree(self.scratch, ignore_errors=True)


def main():
    data = os.urandom(MIB << 20)
    # A zip's leading bytes, so that --check-content accepts the .zip row.
    zipped = b"PK\x03\x04" + data[4:]
    row_args = [("no checksums (--no-checksums)", ["--no-checksums"], "f.bin", data, False),
             ("checksums (default)", [], "f.bin", data, False),
             ("checksums + --check-content", ["--check-content"], "f.zip", zipped, False),
             ("checksums + --check-content + Content-Digest", ["--check-content"], "f.zip", zipped, True)]
    if CLAMD:
        row_args.append(("checksums + --clamd", ["--clamd", CLAMD], "f.bin", data, False))
    rows = []
    try:
        for args in row_args:
            rows.append(Row(*args))
        # The rows take turns, round after round, so that a change in the
        # machine's load falls on all of them alike rather than on one row.
        for _ in range(REPEAT):
            for row in rows:
                row.post()
    finally:
        for row in rows:
            row.close()
    print("| upload of one %d MiB file, %d rounds | MiB/s best | x | MiB/s median | x |" % (MIB, REPEAT))
    print("|---|---|---|---|---|")
    base_best, base_median = max(rows[0].rates), statistics.median(rows[0].rates)
    for row in rows:
        best, median = max(row.rates), statistics.median(row.rates)
        print("| %s | %.0f | %.2f | %.0f | %.2f |" % (row.label, best, best / base_best, median,
                                                       median / base_median))


if __name__ == "__main__":
    main()
