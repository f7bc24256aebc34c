#!/usr/bin/env python3
"""A real client body cut off at every offset, run through `pallun page`.

For each prefix the test checks invariants rather than one fixed output:
- a prefix that ends inside a part (from its `name="` through its data and
  the delimiter after it) records the invalid-argument failure;
- without a failure, SaveAll saves exactly the file parts that are complete
  in the prefix, byte for byte, and the page end leaves the temporary folder
  empty;
- with a failure, nothing reaches the destination, and the page end fails on
  the rows the table lacks yet still removes the temporary files the complete
  file parts before the cut were written to;
- nothing is ever written outside the two folders.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
BODIES = os.path.join(HERE, "..", "cases", "bodies")
SESSION = "123456789"
INVALID = "(1)无效的过程调用或参数; "
STEPS = ["OnStartPage", "AllowExts=", "MaxSize=102400", "TempPath=C:\\temp", "UpTo=C:\\up",
         "GetInfo", "Errors", "SaveAll", "OnEndPage"]


def parts_of(body):
    """Each part: where it is counted from, data, field name, client file name, and where the
    delimiter after it is complete. A part the byte rules read is counted once its name="
    is complete; one whose header block they cannot read (the .NET form: unquoted
    parameters, filename*) once the blank line that ends its block is, as the
    Content-Disposition reader reads only a whole block."""
    boundary = body[:body.index(b"\r\n")]
    delimiter = b"\r\n" + boundary
    parts = []
    start = len(boundary) + 2
    while True:
        end = body.index(delimiter, start)
        header_end = body.index(b"\r\n\r\n", start)
        headers = body[start:header_end].decode("latin-1")
        quoted = re.search(r'; name="([^"]*)"', headers)
        if quoted:
            field = quoted.group(1)
            filename = re.search(r'; filename="([^"]*)"', headers)
            filename = filename.group(1) if filename else None
            counted_at = start + headers.index('name="') + len('name="')
        else:
            field = re.search(r";\s*name=([^;\s]+)", headers).group(1)
            star = re.search(r"filename\*=utf-8''([^;\s]+)", headers)
            filename = urllib.parse.unquote(star.group(1)) if star else None
            counted_at = header_end + 4
        parts.append({"start": start, "counted_at": counted_at, "data": body[header_end + 4:end],
                      "field": field, "filename": filename, "complete_at": end + len(delimiter)})
        if body[end + len(delimiter):end + len(delimiter) + 2] == b"--":
            return parts
        start = end + len(delimiter) + 2


def contents(folder):
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def check_cut(pallun, work, body, parts, n):
    prefix = body[:n]
    shutil.rmtree(work, ignore_errors=True)
    drive = os.path.join(work, "C")
    os.makedirs(os.path.join(drive, "temp"))
    os.makedirs(os.path.join(drive, "up"))
    body_path = os.path.join(work, "body")
    with open(body_path, "wb") as f:
        f.write(prefix)
    proc = subprocess.run([pallun, "page", "--body", body_path, "--session", SESSION, "--drive", "C=" + drive]
                          + STEPS, capture_output=True, timeout=60)
    if proc.returncode != 0:
        return ["exit %d: %s" % (proc.returncode, proc.stderr.decode(errors="replace"))]
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    if len(lines) != len(STEPS):
        return ["%d output lines" % len(lines)]
    errors = lines[6].get("result")
    saved, on_end = lines[7], lines[8]
    problems = []

    complete_files = [p for p in parts if p["filename"] is not None and n >= p["complete_at"]]
    inside = any(p["counted_at"] <= n < p["complete_at"] for p in parts)
    if inside and errors != INVALID:
        problems.append("cut inside a part, Errors %r" % errors)
    if sorted(os.listdir(drive)) != ["temp", "up"]:
        problems.append("drive root holds %s" % sorted(os.listdir(drive)))
    up = contents(os.path.join(drive, "up"))
    temp = contents(os.path.join(drive, "temp"))
    if errors == "":
        want_up = {p["filename"]: p["data"] for p in complete_files if p["filename"]}
        if saved.get("result") is not True or on_end.get("result", "x") is not None:
            problems.append("SaveAll %r, OnEndPage %r" % (saved, on_end))
        if up != want_up:
            problems.append("destination %r, want %r" % (sorted(up), sorted(want_up)))
        if temp:
            problems.append("temporary files left: %s" % sorted(temp))
    elif errors == INVALID:
        if saved.get("result") is not False or on_end.get("error", {}).get("hresult") != "0x800A0009":
            problems.append("SaveAll %r, OnEndPage %r" % (saved, on_end))
        if up:
            problems.append("destination holds %s" % sorted(up))
        if temp:
            problems.append("temporary files left: %s" % sorted(temp))
    else:
        problems.append("Errors %r" % errors)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pallun", required=True)
    ap.add_argument("bodies", nargs="*",
                    default=["curl_form.body", "curl_multiple.body", "chromium_form.body", "dotnet_form.body"])
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="pallun-cut-")
    failed = 0
    try:
        for name in args.bodies:
            with open(os.path.join(BODIES, name), "rb") as f:
                body = f.read()
            parts = parts_of(body)
            bad = 0
            for n in range(len(body) + 1):
                problems = check_cut(args.pallun, os.path.join(work, "run"), body, parts, n)
                if problems:
                    bad += 1
                    if bad <= 10:
                        print("FAIL %s cut at %d: %s" % (name, n, "; ".join(problems)))
            print("%s %s: %d cuts, %d failed" % ("PASS" if not bad else "FAIL", name, len(body) + 1, bad))
            failed += bad
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
