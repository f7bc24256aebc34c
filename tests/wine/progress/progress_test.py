#!/usr/bin/env python3
"""The progress object under Wine: a slow upload page in one script host (the
stand-in context's BinaryRead hands out 64 KiB every 40 ms) names a progress
identifier in its query string, while a second script host polls
Pallun.progress with it and must see the bytes rise, the file's name, and
Done at the end with every byte read. Identifiers that no upload published
or that are not short tokens read as zeros. A malformed body read in pieces
ends Failed, not Done.

    progress_test.py --wine-run wine-run.sh --scratch DIR [--cscript HOST]

Everything lives under DIR, reached from Wine through Z:. Exit status 0 when
every check held.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "bench"))
import wine_getinfo as bench  # noqa: E402  (the body)

SIZE = 4 << 20


def z(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


UPLOAD = r'''Set ctx = CreateObject("PallunTest.Context")
ctx.StreamBody "{body}"
ctx.SessionID = "123456789"
ctx.QueryString = "lang=en&progressid={id}"
ctx.PieceSizes = "65536"
ctx.ReadDelay = 40
Set up = CreateObject("Pallun.upload")
up.OnStartPage ctx.Page
up.TempPath = "{temp}"
up.MaxSize = 2147483647
up.GetInfo
WScript.Echo "size=" & up.FileSize("file1") & " errors=" & up.Errors
ctx.Sleep 1500
up.OnEndPage
WScript.Quit 10
'''

POLL = r'''Set ctx = CreateObject("PallunTest.Context")
Set p = CreateObject("Pallun.progress")
WScript.Echo "polling"
For i = 1 To 300
  p.Read "{id}"
  WScript.Echo "seen|" & p.BytesRead & "|" & p.TotalBytes & "|" & p.Percent & "|" & CLng(p.BytesPerSecond) & "|" & _
    p.SecondsLeft & "|" & p.FileName & "|" & Abs(CInt(p.Done)) & "|" & Abs(CInt(p.Failed))
  If p.Done Or p.Failed Then Exit For
  ctx.Sleep 100
Next
For Each id In Array("nobody-uploads-this", "a b", String(33, "x"), "", "{id}/")
  p.Read id
  WScript.Echo "other|" & p.BytesRead & "|" & p.TotalBytes & "|" & p.Percent & "|" & p.SecondsLeft & "|" & _
    p.FileName & "|" & Abs(CInt(p.Done)) & "|" & Abs(CInt(p.Failed))
Next
WScript.Quit 10
'''

MALFORMED = r'''Set ctx = CreateObject("PallunTest.Context")
ctx.LoadBody "{body}"
ctx.SessionID = "123456789"
ctx.QueryString = "progressid=broken_1"
ctx.PieceSizes = "100"
Set up = CreateObject("Pallun.upload")
up.OnStartPage ctx.Page
up.TempPath = "{temp}"
up.GetInfo
' After a GetInfo that failed once it had counted a part, the page end
' fails on the row the table lacks, as it does on every road.
On Error Resume Next
up.OnEndPage
On Error GoTo 0
Set p = CreateObject("Pallun.progress")
p.Read "broken_1"
WScript.Echo "broken|" & p.BytesRead & "|" & p.TotalBytes & "|" & Abs(CInt(p.Done)) & "|" & Abs(CInt(p.Failed))
WScript.Quit 10
'''


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", newline="\r\n") as f:
        f.write(text)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--cscript", default="cscript")
    args = ap.parse_args()
    folder = os.path.join(os.path.abspath(args.scratch), "progress")
    temp = os.path.join(folder, "temp")
    os.makedirs(temp, exist_ok=True)
    body = os.path.join(folder, "body.bin")
    data = bench.make_body(body, SIZE)
    malformed = os.path.join(folder, "malformed.bin")
    with open(malformed, "wb") as f:  # a file part whose header never ends
        f.write(b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n" + b"x" * 1000)

    problems = []
    for attempt in range(3):
        ident = "upload-%d-%d" % (os.getpid(), attempt)
        upload = write(folder, "upload.vbs", UPLOAD.format(body=z(body), temp=z(temp), id=ident))
        poll = write(folder, "poll.vbs", POLL.format(id=ident))
        poller = subprocess.Popen([args.wine_run, args.cscript, "//nologo", z(poll)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, errors="replace")
        time.sleep(1)
        uploader = subprocess.run([args.wine_run, args.cscript, "//nologo", z(upload)], capture_output=True, errors="replace",
                                  text=True, timeout=300)
        out, err = poller.communicate(timeout=300)
        # A script host started beside another now and then ends at once
        # without running its page (status 0, no output): all again.
        if (poller.returncode == 0 and not out.strip()) or (uploader.returncode == 0 and not uploader.stdout.strip()):
            print("a script host ended without running its page; again")
            continue
        break
    if uploader.returncode != 10 or "size=%d errors=" % data not in uploader.stdout:
        problems.append("the upload page failed (status %d): %s %s" % (uploader.returncode, uploader.stdout.strip(),
                                                                     uploader.stderr.strip()[-500:]))
    if poller.returncode != 10:
        problems.append("the progress page failed (status %d): %s" % (poller.returncode, err.strip()[-500:]))
    seen = [line.split("|")[1:] for line in out.splitlines() if line.startswith("seen|")]
    others = [line.split("|")[1:] for line in out.splitlines() if line.startswith("other|")]
    reading = [s for s in seen if int(s[0]) > 0 and s[6] == "0"]
    counts = [int(s[0]) for s in reading]
    if len(set(counts)) < 3:
        problems.append("the bytes read were seen rising through fewer than 3 values: %s" % counts)
    if counts != sorted(counts):
        problems.append("the bytes read went down: %s" % counts)
    # Every byte read but not yet Done is an honest state: the page is still
    # finishing its last part. Only then may the percentage say 100.
    for s in reading:
        whole = int(s[0]) == SIZE
        if (int(s[1]) != SIZE or not 0 <= int(s[2]) <= 100 or (int(s[2]) == 100) != whole
                or s[5] not in ("", "big.bin") or s[7] != "0"):
            problems.append("while reading: %s" % s)
            break
    if not any(s[5] == "big.bin" and int(s[3]) > 0 and int(s[4]) > 0 for s in reading):
        problems.append("no reading showed the file name, a rate and the seconds left: %s" % reading[-3:])
    if not seen or seen[-1][:3] != [str(SIZE), str(SIZE), "100"] or seen[-1][4:] != ["0", "big.bin", "1", "0"]:
        problems.append("the last reading is not the whole body done: %s" % (seen[-1] if seen else None))
    if len(others) != 5 or any(o != ["0", "0", "0", "0", "", "0", "0"] for o in others):
        problems.append("unknown or malformed identifiers read as %s, not zeros" % others)

    page = write(folder, "malformed.vbs", MALFORMED.format(body=z(malformed), temp=z(temp)))
    for _ in range(3):
        broken = subprocess.run([args.wine_run, args.cscript, "//nologo", z(page)], capture_output=True, text=True, errors="replace",
                                timeout=300)
        if broken.returncode != 0 or broken.stdout.strip():
            break
    want = "broken|%d|%d|0|1" % (os.path.getsize(malformed), os.path.getsize(malformed))
    if broken.returncode != 10 or want not in broken.stdout:
        problems.append("the malformed body: %r (status %d), expected %r" % (broken.stdout.strip(),
                                                                            broken.returncode, want))
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("PASS: %d readings, %d while reading" % (len(seen), len(reading)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
