#!/usr/bin/env python3
"""The resumable road of `pallun serve` against the form road, over loopback
with curl: one upload of the same bytes as a form (POST /upload) and as one
resumable PATCH, with --tus-fsync true and false, and the same upload sent in
PATCHes of 8 MiB. Each figure is the best of BENCH_REPEAT runs; the table is
printed (MiB/s, and each road's ratio to the form road).

    bench/tus_bench.py --pallun build/default/pallun [--mib 512]

Environment: BENCH_REPEAT (default 3), BENCH_SCRATCH (default a folder beside
the program, on the data disk).
"""
import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--pallun", required=True)
parser.add_argument("--mib", type=int, default=512)
args = parser.parse_args()
PALLUN = os.path.abspath(args.pallun)
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
SCRATCH = tempfile.mkdtemp(prefix="tus-bench-", dir=os.environ.get("BENCH_SCRATCH",
                                                                     os.path.dirname(PALLUN)))
SIZE = args.mib << 20


def start(*extra):
    data = os.path.join(SCRATCH, "data")
    shutil.rmtree(data, ignore_errors=True)
    proc = subprocess.Popen([PALLUN, "serve", "--listen", "127.0.0.1:0", "--data", data, "--allow-exts", "",
                             "--max-size", str(SIZE), "--max-request", str(SIZE + (1 << 20)),
                             "--tus-max-size", str(SIZE)] + list(extra),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in proc.stdout:
        found = re.search(rb"listening on (http://\S+)", line)
        if found:
            return proc, found.group(1).decode()
    raise SystemExit("pallun serve did not start")


def stop(proc):
    proc.terminate()  # the server this script started, by its own process
    proc.wait(30)


def curl(*argv):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n%header{location}"] + list(argv),
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return out[0], out[1] if len(out) > 1 else ""


def tus_upload(url, source, chunk):
    name = base64.b64encode(b"bench.bin").decode()
    code, location = curl("-X", "POST", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Length: %d" % SIZE,
                          "-H", "Upload-Metadata: filename " + name, url + "tus/")
    if code != "201":
        raise SystemExit("creation answered " + code)
    for offset in range(0, SIZE, chunk):
        part = source if chunk >= SIZE else os.path.join(SCRATCH, "part-%d" % offset)
        code, _ = curl("-X", "PATCH", "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: %d" % offset,
                       "-H", "Content-Type: application/offset+octet-stream", "-H", "Expect:",
                       "-T", part, url.rstrip("/") + location)
        if code != "204":
            raise SystemExit("PATCH answered " + code)


def best(road, extra, run):
    times = []
    for _ in range(REPEAT):
        proc, url = start(*extra)
        try:
            began = time.monotonic()
            run(url)
            times.append(time.monotonic() - began)
        finally:
            stop(proc)
    return min(times)


def main():
    source = os.path.join(SCRATCH, "source.bin")
    with open(source, "wb") as f:
        for _ in range(args.mib):
            f.write(os.urandom(1 << 20))
    # The pieces for the chunked road, cut before anything is timed.
    with open(source, "rb") as f:
        for offset in range(0, SIZE, 8 << 20):
            with open(os.path.join(SCRATCH, "part-%d" % offset), "wb") as out:
                out.write(f.read(8 << 20))
    rows = []
    form = best("form", [], lambda url: curl("-F", "file=@%s;filename=bench.bin" % source, "-H", "Expect:",
                                             url + "upload"))
    rows.append(("form, POST /upload", form))
    # A PATCH's time covers only the data: the creation is a small request of its own.
    rows.append(("resumable, one PATCH, --tus-fsync true", best("tus", [], lambda u: tus_upload(u, source, SIZE))))
    rows.append(("resumable, one PATCH, --tus-fsync false",
                 best("tus", ["--tus-fsync", "false"], lambda u: tus_upload(u, source, SIZE))))
    rows.append(("resumable, PATCHes of 8 MiB, --tus-fsync true",
                 best("tus", [], lambda u: tus_upload(u, source, 8 << 20))))
    print("| %d MiB over loopback | seconds | MiB/s | form / this |" % args.mib)
    print("|---|---|---|---|")
    for name, seconds in rows:
        print("| %s | %.2f | %.0f | %.2f |" % (name, seconds, args.mib / seconds, form / seconds))


try:
    main()
finally:
    shutil.rmtree(SCRATCH, ignore_errors=True)
