#!/usr/bin/env python3
"""Peak resident memory of `pallun page` over one large single-file body.

The body is held once and file values are views into it, so GetInfo (with the
file accepted and written to its temporary file) must peak below 1.2 x the body.
Measured with GNU time; not a timing test.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pallun", required=True)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--limit", type=float, default=1.2)
    args = ap.parse_args()

    # Resident memory says nothing about the component under a sanitizer
    # (shadow memory, quarantine): the sanitized test run sets PALLUN_SANITIZED.
    if os.environ.get("PALLUN_SANITIZED"):
        print(f"sanitized build ({os.environ['PALLUN_SANITIZED']}): memory check skipped")
        return 77

    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    if not gnu_time:
        print("GNU time is missing: apt-get install time", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="pallun-memory-")
    # The body and its temporary file both go to disk: fall back to a smaller
    # body where the scratch file system is short of space, skip where even
    # that does not fit (ctest reads exit status 77 as skipped).
    free = shutil.disk_usage(work).free
    mib = args.mib
    if free < (2 * mib + 64) << 20:
        mib = 64
        print(f"only {free >> 20} MiB free in {work}: measuring a {mib} MiB body instead of {args.mib} MiB")
    if free < (2 * mib + 64) << 20:
        shutil.rmtree(work, ignore_errors=True)
        print("not enough free disk space for the memory check: skipped")
        return 77
    args.mib = mib
    try:
        body = os.path.join(work, "body")
        boundary = b"----WebKitFormBoundaryMemoryCheck0001"
        chunk = os.urandom(1 << 20).replace(b"\r\n", b"\n\n")
        with open(body, "wb") as f:
            f.write(b"--" + boundary + b'\r\nContent-Disposition: form-data; name="big"; filename="big.bin"\r\n'
                    b"Content-Type: application/octet-stream\r\n\r\n")
            for _ in range(args.mib):
                f.write(chunk)
            f.write(b"\r\n--" + boundary + b"--\r\n")
        size = os.path.getsize(body)
        os.makedirs(os.path.join(work, "C", "temp"))
        run = subprocess.run(
            [gnu_time, "-v", args.pallun, "page", "--body", body, "--session", "1", "--drive", "C=" + os.path.join(work, "C"),
             "OnStartPage", "MaxSize=2147483647", "TempPath=C:\\temp", "GetInfo", "Errors", "OnEndPage"],
            capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout, run.stderr, file=sys.stderr)
            return 1
        if '"Errors","result":""' not in run.stdout:
            print("GetInfo recorded messages:\n" + run.stdout, file=sys.stderr)
            return 1
        peak_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
        ratio = peak_kib * 1024 / size
        print(f"body {size} bytes, peak resident {peak_kib * 1024} bytes, {ratio:.3f} x body (limit {args.limit})")
        return 0 if ratio < args.limit else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
