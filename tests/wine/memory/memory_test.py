#!/usr/bin/env python3
"""Peak memory of GetInfo under Wine: a body much larger than the bound, served
by the stand-in page context from a file as BinaryRead asks (StreamBody), must
be read with the process's working set rising at most --bound-mib over what
it was before GetInfo (Wine reads both figures from /proc/self/status), and
the file part must arrive whole in its temporary file.

    memory_test.py --wine-run wine-run.sh --scratch DIR [--cscript HOST] [--size-mib 512] [--bound-mib 64]

Everything lives under DIR, reached from Wine through Z:, so the prefix's
drive C is left to the other tests. Exit status 0 when within the bound.
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "bench"))
import wine_getinfo as bench  # noqa: E402  (the body)


def z(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--cscript", default="cscript")
    ap.add_argument("--size-mib", type=int, default=512)
    ap.add_argument("--bound-mib", type=int, default=64)
    args = ap.parse_args()
    folder = os.path.join(os.path.abspath(args.scratch), "memory")
    temp = os.path.join(folder, "temp")
    os.makedirs(temp, exist_ok=True)
    for name in os.listdir(temp):
        os.remove(os.path.join(temp, name))
    body = os.path.join(folder, "body.bin")
    data = bench.make_body(body, args.size_mib << 20)
    page = os.path.join(folder, "page.vbs")
    script = bench.PAGE.replace(r"C:\pallun-bench\body.bin", z(body)).replace(r"C:\pallun-bench\temp", z(temp))
    # The temporary file is checked before the page ends (which removes it).
    script = script.replace("up.OnEndPage", 'WScript.Echo "temp=" & CreateObject("Scripting.FileSystemObject")'
                            '.GetFile("%s\\file1123456789").Size\r\nup.OnEndPage' % z(temp))
    with open(page, "w", newline="\r\n") as f:
        f.write(script)
    for _ in range(3):
        done = subprocess.run([args.wine_run, args.cscript, "//nologo", z(page)], capture_output=True, text=True)
        if done.returncode != 0 or done.stdout.strip():
            break
    print(done.stdout.strip())
    found = re.search(r"base=(\d+) peak=(\d+) ms=(\d+) size=(\d+) errors=(.*)\s+temp=(\d+)", done.stdout)
    if done.returncode != 10 or not found:
        print("the page failed (status %d): %s" % (done.returncode, done.stderr.strip()[-1000:]))
        return 1
    over = (int(found.group(2)) - int(found.group(1))) / 1024
    problems = []
    if over > args.bound_mib:
        problems.append("the working set rose %.1f MiB over its baseline during GetInfo (bound %d MiB)"
                        % (over, args.bound_mib))
    if int(found.group(4)) != data or found.group(5).strip():
        problems.append("FileSize %s (not %d), errors %r" % (found.group(4), data, found.group(5).strip()))
    if int(found.group(6)) != data:
        problems.append("the temporary file holds %s bytes, not %d" % (found.group(6), data))
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("GetInfo of %d MiB: %.1f MiB over the baseline, in %s ms" % (args.size_mib, over, found.group(3)))
    os.remove(body)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
