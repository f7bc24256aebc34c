#!/usr/bin/env python3
"""Peak memory and time of GetInfo in PallunUP.dll under Wine, for a large body.

    bench/wine_getinfo.py                          # both DLLs, a 1 GiB body
    bench/wine_getinfo.py --size-mib 256 --arch win32
    bench/wine_getinfo.py --before-win32 OLD/PallunUP.dll --before-win64 OLD64/PallunUP.dll

A VBScript page under cscript creates the stand-in page context
(PallunTest.Context), which serves the body from a file as BinaryRead asks
for it (StreamBody: the body costs the process no memory of its own), and
Pallun.upload, which reads it with GetInfo: one form field and one file part
of about the body's size, accepted and written to its temporary file. The page
reports the process's working set before GetInfo, its peak after it (Wine
reads both from /proc/self/status) and GetInfo's time; the row shows the
peak over that baseline.

--before-win32/--before-win64 name a DLL of the same component built from
another commit (one whose GetInfo reads the body in one BinaryRead): it is
registered in place of this build's DLL for its runs, then this build's is
registered again, and its rows come first. Each run takes the best of
--runs runs (default 3) for the time and the highest peak.

Every run uses a prefix of its own under <build>/wine-bench (never the test
suite's, whose runner clears drive C), made and registered on first use.
Exit status 0 when every run finished, 1 otherwise.
"""

import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "tests", "wine", "wine-run.sh")
BUILDS = {"win32": "build/windows", "win64": "build/windows64"}
BOUNDARY = b"----PallunBenchBoundary7MA4YWxkTrZu0gW"


def make_body(path, size):
    """A multipart body of exactly `size` bytes: a text field and one file part."""
    head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nlarge upload\r\n"
            b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + BOUNDARY + b"--\r\n"
    data = size - len(head) - len(tail)
    if os.path.exists(path) and os.path.getsize(path) == size:
        return data
    block = bytes(range(256)) * 4096  # 1 MiB without a CR LF "--" in it
    with open(path, "wb") as f:
        f.write(head)
        left = data
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(tail)
    return data


PAGE = r'''Set ctx = CreateObject("PallunTest.Context")
ctx.StreamBody "C:\pallun-bench\body.bin"
ctx.SessionID = "123456789"
Set up = CreateObject("Pallun.upload")
up.OnStartPage ctx.Page
up.TempPath = "C:\pallun-bench\temp"
up.MaxSize = 2147483647
base = ctx.Memory(0)
started = Timer
up.GetInfo
seconds = Timer - started
peak = ctx.Memory(1)
WScript.Echo "base=" & CLng(base / 1024) & " peak=" & CLng(peak / 1024) & " ms=" & CLng(seconds * 1000) & _
  " size=" & up.FileSize("file1") & " errors=" & up.Errors
up.OnEndPage
WScript.Quit 10
'''


def wine(state, arch, args, check=True):
    env = dict(os.environ, PALLUN_WINE_STATE=state, PALLUN_WINEARCH=arch)
    return subprocess.run([WINE_RUN] + args, env=env, capture_output=True, text=True, check=check)


def register(state, arch, dll):
    dll = os.path.realpath(dll)
    wine(state, arch, ["regsvr32", "/s", "Z:" + dll.replace("/", "\\")])


def run_page(state, arch, drive_c):
    env = dict(os.environ, PALLUN_WINE_STATE=state, PALLUN_WINEARCH=arch)
    for _ in range(3):  # a script host that ended without running the page is started again
        done = subprocess.run([WINE_RUN, "cscript", "//nologo", r"C:\pallun-bench\page.vbs"], env=env,
                              capture_output=True, text=True, cwd=drive_c)
        if done.returncode != 0 or done.stdout.strip():
            break
    found = re.search(r"base=(\d+) peak=(\d+) ms=(\d+) size=(\d+) errors=(.*)", done.stdout)
    if done.returncode != 10 or not found:
        raise RuntimeError("the page failed (status %d): %s %s" % (done.returncode, done.stdout.strip()[-500:],
                                                                   done.stderr.strip()[-500:]))
    base, peak, ms, size = (int(found.group(i)) for i in range(1, 5))
    return base / 1024, peak / 1024, ms / 1000, size, found.group(5).strip()


def measure(state, arch, drive_c, runs, expected):
    best_time, worst_over = None, 0.0
    for _ in range(runs):
        base, peak, seconds, size, errors = run_page(state, arch, drive_c)
        if size != expected or errors:
            raise RuntimeError("GetInfo saw a file of %d bytes, not %d (errors %r)" % (size, expected, errors))
        best_time = seconds if best_time is None else min(best_time, seconds)
        worst_over = max(worst_over, peak - base)
    return worst_over, best_time


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--arch", choices=["win32", "win64", "both"], default="both")
    ap.add_argument("--size-mib", type=int, default=1024, help="the body's size (default 1024)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before-win32", help="a 32-bit DLL of another commit to compare with")
    ap.add_argument("--before-win64", help="a 64-bit DLL of another commit to compare with")
    args = ap.parse_args()
    size = args.size_mib << 20
    if size > 0x7FFFFFFF:
        ap.error("a body is at most 2 GiB - 1 (its length is a 32-bit count)")

    ok = True
    rows = []
    for arch in (["win32", "win64"] if args.arch == "both" else [args.arch]):
        build = os.path.join(ROOT, BUILDS[arch])
        dll = os.path.join(build, "component", "com", "PallunUP.dll")
        context = os.path.join(build, "tests", "wine", "context", "PallunTestContext.dll")
        if not (os.path.exists(dll) and os.path.exists(context)):
            print("%s: %s or its test context is missing (scripts/build-dll.sh)" % (arch, dll), file=sys.stderr)
            ok = False
            continue
        state = os.path.join(build, "wine-bench")
        drive_c = os.path.join(state, "prefix", "drive_c")
        wine(state, arch, ["cmd", "/c", "exit"], check=False)  # makes the prefix on first use
        register(state, arch, context)
        folder = os.path.join(drive_c, "pallun-bench")
        os.makedirs(os.path.join(folder, "temp"), exist_ok=True)
        data = make_body(os.path.join(folder, "body.bin"), size)
        with open(os.path.join(folder, "page.vbs"), "w", newline="\r\n") as f:
            f.write(PAGE)
        before = args.before_win32 if arch == "win32" else args.before_win64
        for label, road_dll in ([("before", before)] if before else []) + [("after", dll)]:
            register(state, arch, road_dll)
            try:
                over, seconds = measure(state, arch, drive_c, args.runs, data)
                rows.append((arch, label, over, seconds))
            except RuntimeError as e:
                rows.append((arch, label, None, None))
                print("%s %s: %s" % (arch, label, e), file=sys.stderr)
                ok = False
        register(state, arch, dll)

    print("GetInfo of a %d MiB body under Wine (stand-in context; peak working set over the baseline, best time)"
          % args.size_mib)
    print("%-6s %-7s %14s %10s %8s" % ("dll", "road", "peak over MiB", "seconds", "x before"))
    times = {}
    for arch, label, over, seconds in rows:
        if over is None:
            print("%-6s %-7s %14s %10s" % (arch, label, "failed", "-"))
            continue
        ratio = ""
        if label == "before":
            times[arch] = seconds
        elif arch in times and times[arch] > 0:
            ratio = "%.2f" % (seconds / times[arch])
        print("%-6s %-7s %14.1f %10.2f %8s" % (arch, label, over, seconds, ratio))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
