#!/usr/bin/env python3
"""Peak resident memory of `pallun page`, as ceilings over the body's size.

- One large single-file body (default): the body is held once and file values
  are views into it, so GetInfo with the file accepted and written to its
  temporary file must peak at most 1.05 x the body + 16 MiB.
- `--tiny-parts N`: a body of N tiny text parts (21 bytes each, every name
  distinct, so the name index and the name counter hold a key per part). A row
  of the field table is a small constant, so GetInfo and a lookup by name must
  peak at most 4 x the body + 16 MiB.
Measured with GNU time; not a timing test.
"""
import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIB = 1 << 20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pallun", required=True)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--tiny-parts", type=int, default=0)
    args = ap.parse_args()

    # Resident memory says nothing about the component under a sanitizer
    # (shadow memory, quarantine): the sanitized test run sets PALLUN_SANITIZED.
    if os.environ.get("PALLUN_SANITIZED"):
        print(f"sanitized build ({os.environ['PALLUN_SANITIZED']}): memory check skipped")
        return 77

    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    if not gnu_time:
        print("GNU time is missing (scripts/setup.sh installs it from scripts/packages.sh)", file=sys.stderr)
        return 1
    if args.tiny_parts:
        return check_tiny_parts(args, gnu_time)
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
        return report(size, peak_of(run), 1.05)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def peak_of(run):
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) * 1024


def report(size, peak, factor):
    ceiling = factor * size + 16 * MIB
    print(f"body {size} bytes, peak resident {peak} bytes, {peak / size:.3f} x body "
          f"(ceiling {factor} x body + 16 MiB = {ceiling / size:.3f} x)")
    return 0 if peak <= ceiling else 1


def tiny_parts_body(count):
    """`count` text parts, each `; name="abc"` with an empty value under the
    one-byte delimiter "-": 21 bytes a part, every name distinct."""
    alphabet = [bytes([c]) for c in range(33, 127) if c not in b'"-']
    names = itertools.product(alphabet, repeat=3)
    if count > len(alphabet) ** 3:
        raise ValueError("too many parts for distinct three-character names")
    parts = (b'; name="%s"\r\n\r\n\r\n' % b"".join(next(names)) for _ in range(count))
    return b"-\r\n" + b"-\r\n".join(parts) + b"---\r\n"


def check_tiny_parts(args, gnu_time):
    work = tempfile.mkdtemp(prefix="pallun-memory-")
    try:
        body = os.path.join(work, "body")
        with open(body, "wb") as f:
            f.write(tiny_parts_body(args.tiny_parts))
        size = os.path.getsize(body)
        os.makedirs(os.path.join(work, "C", "temp"))
        run = subprocess.run(
            [gnu_time, "-v", args.pallun, "page", "--body", body, "--session", "1", "--drive", "C=" + os.path.join(work, "C"),
             "OnStartPage", "TempPath=C:\\temp", "GetInfo", "Fields", "Errors", 'Request("!!!")', "OnEndPage"],
            capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout, run.stderr, file=sys.stderr)
            return 1
        if f'"Fields","result":{args.tiny_parts}' not in run.stdout or '"Errors","result":""' not in run.stdout:
            print("GetInfo did not read every part:\n" + run.stdout, file=sys.stderr)
            return 1
        return report(size, peak_of(run), 4)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
