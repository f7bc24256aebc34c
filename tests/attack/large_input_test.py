#!/usr/bin/env python3
"""Many tiny parts and huge part headers through `pallun page`: every part is
read, and peak resident memory (GNU time) stays bounded.

- 25,000 and 100,000 tiny text parts, and as many tiny file parts under one
  field name (one temporary file each): the memory growth over an empty body
  must scale at most linearly from 25,000 to 100,000 parts and stay within a
  few times the body.
- One part whose headers are 10 MiB, as one long line and as many short lines:
  the part is read and memory stays within a few times the body.
Run times are printed for the reader; they are not checked.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

STEPS = ["OnStartPage", "AllowExts=", "MaxSize=102400", "TempPath=C:\\temp", "UpTo=C:\\up",
         "GetInfo", "Fields", "Errors", 'Request("a")', "OnEndPage"]
MIB = 1 << 20


def text_parts(n):
    return b"".join(b'--XyZ\r\nContent-Disposition: form-data; name="a%d"\r\n\r\nv\r\n' % i for i in range(n)) + b"--XyZ--\r\n"


def file_parts(n):
    part = b'--XyZ\r\nContent-Disposition: form-data; name="a"; filename="f.txt"\r\n\r\nv\r\n'
    return part * n + b"--XyZ--\r\n"


def long_header(size):
    return (b'--XyZ\r\nContent-Disposition: form-data; name="a"\r\nX-Pad: ' + b"p" * size
            + b'\r\n\r\nv\r\n--XyZ--\r\n')


def many_headers(size):
    return (b"--XyZ\r\n" + b"X: y\r\n" * (size // 6) + b'Content-Disposition: form-data; name="a"\r\n\r\nv\r\n--XyZ--\r\n')


class Runner:
    def __init__(self, pallun, gnu_time, work):
        self.pallun, self.gnu_time, self.work = pallun, gnu_time, work

    def run(self, body):
        """(peak RSS in bytes, output lines, seconds)"""
        drive = os.path.join(self.work, "C")
        shutil.rmtree(drive, ignore_errors=True)
        os.makedirs(os.path.join(drive, "temp"))
        body_path = os.path.join(self.work, "body")
        rss_path = os.path.join(self.work, "rss")
        with open(body_path, "wb") as f:
            f.write(body)
        start = time.monotonic()
        proc = subprocess.run([self.gnu_time, "-f", "%M", "-o", rss_path, self.pallun, "page", "--body", body_path,
                               "--session", "1", "--drive", "C=" + drive] + STEPS,
                              capture_output=True, timeout=600)
        seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise RuntimeError("exit %d: %s" % (proc.returncode, proc.stderr.decode(errors="replace")))
        with open(rss_path) as f:
            rss = int(f.read().split()[-1]) * 1024
        lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        if os.listdir(os.path.join(drive, "temp")):
            raise RuntimeError("temporary files left after OnEndPage")
        return rss, lines, seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pallun", required=True)
    args = ap.parse_args()
    # Resident memory says nothing under a sanitizer (shadow memory, quarantine).
    if os.environ.get("PALLUN_SANITIZED"):
        print("sanitized build: large input check skipped")
        return 77
    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    if not gnu_time:
        print("GNU time is missing (scripts/setup.sh installs it from scripts/packages.sh)", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="pallun-large-")
    problems = []
    try:
        runner = Runner(os.path.abspath(args.pallun), gnu_time, work)
        base, _, _ = runner.run(b"")

        def check(label, body, fields, value):
            rss, lines, seconds = runner.run(body)
            got = {line["step"]: line.get("result", line.get("error")) for line in lines}
            print("%-22s body %9d bytes, peak %7.1f MiB over an empty body, %.2f s"
                  % (label, len(body), (rss - base) / MIB, seconds))
            if got.get("Fields") != fields or got.get("Errors") != "" or got.get('Request("a")') != value:
                problems.append("%s: Fields %r, Errors %r, Request %r"
                                % (label, got.get("Fields"), got.get("Errors"), got.get('Request("a")')))
            return max(rss - base, 0)

        for kind, build, value in (("text", text_parts, ""), ("file", file_parts, {"bytes": "dg=="})):
            small = check("%s parts 25,000" % kind, build(25000), 25000, value)
            body = build(100000)
            large = check("%s parts 100,000" % kind, body, 100000, value)
            # Four times the parts: at most about four times the memory (a
            # quadratic table would take sixteen), and a few times the body.
            if large > 5 * small + 4 * MIB:
                problems.append("%s parts: %d bytes for 100,000 against %d for 25,000" % (kind, large, small))
            if large > 8 * len(body):
                problems.append("%s parts: %d bytes for a body of %d" % (kind, large, len(body)))
        for label, build in (("one 10 MiB header", long_header), ("10 MiB of headers", many_headers)):
            body = build(10 * MIB)
            grown = check(label, body, 1, "v")
            if grown > 3 * len(body):
                problems.append("%s: %d bytes for a body of %d" % (label, grown, len(body)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("FAIL " + problem)
    print("PASS" if not problems else "FAIL")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
