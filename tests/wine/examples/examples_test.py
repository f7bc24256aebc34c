#!/usr/bin/env python3
"""The ASP examples of upload progress, run as written under Wine:
examples/upload-progress.asp receives a slow upload (the stand-in context's
BinaryRead hands out 64 KiB every 30 ms) posted with ?progressid=ID, while
examples/progress.asp is run again and again with the same ID, as the form's
script polls it. Every answer must be JSON; the progress must be seen rising
with the file's name, then done at 100%; the upload must be saved whole to
D:\\pallun\\uploads (the page's own folders: D: is mapped to a scratch
folder for the test) with the temporary folder left empty.

Each page runs under cscript inside a small stand-in of ASP's page objects:
Response collects what the page writes, Request gives its query string and
method, Server.CreateObject hands a Pallun.upload the stand-in page context
(PallunTest.Context) as ASP does through OnStartPage, and the page ends with
OnEndPage. The .asp files are used unchanged: their <% %> delimiters and
directive are dropped.

    examples_test.py --wine-run wine-run.sh --scratch DIR [--cscript HOST]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
import run_cases_wine as wine  # noqa: E402  (the prefix and its drives)

EXAMPLES = os.path.join(ROOT, "examples")
BOUNDARY = b"----PallunExampleBoundary1f2e3d"
DATA = bytes(range(256)) * (24 * 1024)  # 6 MiB

HARNESS = r'''{option}
Dim ctx, Response, Request, Server
Set ctx = CreateObject("PallunTest.Context")
{setup}

Class PageResponse
  Public Buffer
  Public ContentType
  Public Expires
  Public CharSet
  Public Sub Write(text)
    Buffer = Buffer & text
  End Sub
  Public Sub AddHeader(name, value)
  End Sub
End Class

Class PageRequest
  Public Function QueryString(key)
    If LCase(key) = "progressid" Then QueryString = "{id}" Else QueryString = ""
  End Function
  Public Function ServerVariables(key)
    If UCase(key) = "REQUEST_METHOD" Then ServerVariables = "POST" Else ServerVariables = ""
  End Function
End Class

Class PageServer
  Public ScriptTimeout
  Public Upload
  Public Function CreateObject(progid)
    Dim o
    Set o = WScript.CreateObject(progid)
    If LCase(progid) = "pallun.upload" Then
      o.OnStartPage ctx.Page
      Set Upload = o
    End If
    Set CreateObject = o
  End Function
End Class

Set Response = New PageResponse
Set Request = New PageRequest
Set Server = New PageServer
Response.Buffer = ""
'---- the page
{page}
'---- the end of the page
If IsObject(Server.Upload) Then Server.Upload.OnEndPage
WScript.Echo "BODY=" & Response.Buffer
' A worker process lives on after its page; the progress table lives as long
' as a process holds it, so this one stays a moment for the last poll.
If IsObject(Server.Upload) Then ctx.Sleep 3000
WScript.Quit 10
'''


def page_code(name):
    """The VBScript of an .asp page made of one code block, and its Option Explicit."""
    with open(os.path.join(EXAMPLES, name), encoding="ascii") as f:
        lines = f.read().splitlines()
    code, option = [], ""
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("<%@") or stripped in ("<%", "%>"):
            continue
        if stripped.lower() == "option explicit":
            option = "Option Explicit"
            continue
        code.append(line)
    return option, "\n".join(code)


def script(folder, name, page, setup, ident):
    option, code = page_code(page)
    path = os.path.join(folder, name)
    with open(path, "w", newline="\r\n") as f:
        f.write(HARNESS.format(option=option, setup=setup, id=ident, page=code))
    return wine.win_path(path)


def answer(stdout):
    """The JSON the page wrote, or None."""
    for line in stdout.splitlines():
        if line.startswith("BODY="):
            try:
                return json.loads(line[5:])
            except ValueError:
                return None
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--cscript", default="cscript")
    args = ap.parse_args()
    wine_run = os.path.abspath(args.wine_run)
    folder = os.path.join(os.path.abspath(args.scratch), "examples")
    shutil.rmtree(folder, ignore_errors=True)
    drive_d = os.path.join(folder, "D")
    for sub in ("temp", "uploads"):
        os.makedirs(os.path.join(drive_d, "pallun", sub))
    body = os.path.join(folder, "body.bin")
    with open(body, "wb") as f:
        f.write(b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nholiday\r\n--" +
                BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"film.zip\"\r\n"
                b"Content-Type: application/zip\r\n\r\n" + DATA + b"\r\n--" + BOUNDARY + b"--\r\n")
    prefix = wine.Prefix(wine_run)
    prefix.map_drive("D", drive_d)
    problems = []
    try:
        ident = "4711%d" % os.getpid()
        upload = script(folder, "upload.vbs", "upload-progress.asp",
                        'ctx.StreamBody "%s"\nctx.SessionID = "555000111"\nctx.QueryString = "progressid=%s"\n'
                        'ctx.PieceSizes = "65536"\nctx.ReadDelay = 30' % (wine.win_path(body), ident), ident)
        poll = script(folder, "poll.vbs", "progress.asp", "", ident)
        env = dict(os.environ)
        uploader = subprocess.Popen([wine_run, args.cscript, "//nologo", upload], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        readings = []
        deadline = time.time() + 120
        unstarted = 0
        while time.time() < deadline:
            done = subprocess.run([wine_run, args.cscript, "//nologo", poll], capture_output=True, text=True,
                                  errors="replace", env=env)
            # The script host ended without running the page, or Wine could not
            # start it at all (its launcher says ShellExecuteEx failed): try again.
            not_run = done.returncode == 0 and not done.stdout.strip()
            not_started = done.returncode != 0 and "ShellExecuteEx" in done.stdout + done.stderr
            if (not_run or not_started) and unstarted < 3:
                unstarted += 1
                continue
            unstarted = 0
            reading = answer(done.stdout)
            if done.returncode != 10 or reading is None:
                problems.append("progress.asp did not answer with JSON (status %d): %r %r"
                                % (done.returncode, done.stdout.strip()[-300:], done.stderr.strip()[-300:]))
                break
            readings.append(reading)
            if reading["done"] or reading["failed"]:
                break
        out, err = uploader.communicate(timeout=300)
        result = answer(out)
        size = len(DATA)
        want = {"saved": True, "fields": 2, "files": [{"field": "file1", "name": "film.zip", "size": size}],
                "errors": ""}
        if uploader.returncode != 10 or result != want:
            problems.append("upload-progress.asp answered %r (status %d), expected %r %s"
                            % (result, uploader.returncode, want, err.strip()[-300:]))
        total = os.path.getsize(body)
        rising = [r for r in readings if 0 < r["bytesRead"] < total]
        if not any(r["fileName"] == "film.zip" and r["totalBytes"] == total and 0 < r["percent"] < 100
                   for r in rising):
            problems.append("no reading showed the upload in flight: %r" % readings[-3:])
        if [r["bytesRead"] for r in readings] != sorted(r["bytesRead"] for r in readings):
            problems.append("the bytes read went down: %r" % [r["bytesRead"] for r in readings])
        last = readings[-1] if readings else {}
        if not (last.get("done") and last.get("percent") == 100 and last.get("bytesRead") == total
                and not last.get("failed") and last.get("secondsLeft") == 0):
            problems.append("the last reading is not done at 100%%: %r" % last)
        saved = os.path.join(drive_d, "pallun", "uploads", "film.zip")
        if not os.path.isfile(saved) or open(saved, "rb").read() != DATA:
            problems.append("D:\\pallun\\uploads\\film.zip is missing or differs from what was sent")
        left = os.listdir(os.path.join(drive_d, "pallun", "temp"))
        if left:
            problems.append("the temporary folder is not empty afterwards: %s" % left)
        print("%d readings, %d of them in flight" % (len(readings), len(rising)))
    finally:
        prefix.unmap_drive("D")
    for p in problems:
        print("FAIL " + p)
    if not problems:
        shutil.rmtree(folder, ignore_errors=True)
        print("PASS")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
