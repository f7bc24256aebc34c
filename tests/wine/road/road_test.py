#!/usr/bin/env python3
"""End-to-end pages under Wine: road.vbs (two requests: Save, then SaveAll) or
road.js (the same component from JScript), with the stand-in page context
serving real browser bodies. Checks every recorded value, that the files
landed under C:\\pallun_road byte for byte as the browser sent them, and that
the temporary folder is empty afterwards.

    road_test.py vbs|js [--wine-run wine-run.sh] [--cscript HOST] [--keep]

--cscript names the script host (default `cscript`; in a 64-bit prefix
C:\\windows\\syswow64\\cscript.exe runs the page as a 32-bit process).

Exit status 0 when everything matched, 1 otherwise.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import run_cases_wine as wine  # noqa: E402  (the prefix, Windows paths, running)

BODIES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "cases", "bodies")

PAGES = {
    "vbs": {
        "script": "road.vbs",
        "bodies": ["chromium_form.body", "firefox_multiple.body"],
        "expect": [
            {"step": "Fields", "result": 3},
            {"step": "Files", "result": "1"},
            {"step": "Request(\"title\")", "result": "hello"},
            {"step": "Request(\"note\")", "result": "line1\r\nline2"},
            {"step": "FileName(\"file1\")", "result": "photo.jpg"},
            {"step": "FileSize(\"file1\")", "result": 22},
            {"step": "FileExt(\"file1\")", "result": "jpg"},
            {"step": "Save(\"file1\")", "result": True},
            {"step": "Errors", "result": ""},
            {"step": "FieldName(1)", "result": "files"},
            {"step": "Request(\"title\")", "result": "hello"},
            {"step": "SaveAll(True)", "result": True},
            {"step": "Errors", "result": ""},
            {"step": "CurrError", "result": ""},
        ],
        # destination file: (body, file name in the body)
        "files": {"up/photo.jpg": ("chromium_form.body", "photo.jpg"),
                  "up/a.txt": ("firefox_multiple.body", "a.txt"),
                  "up/b.txt": ("firefox_multiple.body", "b.txt")},
    },
    "js": {
        "script": "road.js",
        "bodies": ["chromium_form.body"],
        "expect": [
            {"step": "FieldName(0)", "result": "title"},
            {"step": "FieldName(2)", "result": "note"},
            {"step": "Request(\"title\")", "result": "hello"},
            {"step": "FileSize(\"file1\")", "result": 22},
            {"step": "SaveAll", "result": True},
            # SaveAll took the photo: the destination exists now
            {"step": "Save(\"file1\")", "result": False},
            {"step": "Errors", "result": "(1)文件已经存在; "},
        ],
        "files": {"js/photo.jpg": ("chromium_form.body", "photo.jpg")},
    },
}


def file_in_body(body, filename):
    """The bytes of the part whose filename is `filename`, as the client sent them."""
    boundary = body[:body.index(b"\r\n")]
    for part in body.split(b"\r\n" + boundary):
        head, sep, data = part.partition(b"\r\n\r\n")
        if sep and b'filename="%s"' % filename.encode() in head:
            return data
    raise SystemExit("road_test: no file %s in the body" % filename)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page", choices=sorted(PAGES))
    ap.add_argument("--wine-run", default=os.path.join(os.path.dirname(HERE), "wine-run.sh"))
    ap.add_argument("--cscript", default="cscript")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    page = PAGES[args.page]
    prefix = wine.Prefix(args.wine_run)
    root = os.path.join(prefix.drive_c, "pallun_road")
    scratch = tempfile.mkdtemp(prefix="road-%s-" % args.page)
    problems = []
    prefix.clean_drive_c()
    try:
        for sub in ("temp", "up", "js"):
            os.makedirs(os.path.join(root, sub))
        log = os.path.join(scratch, "road.jsonl")
        command = [args.cscript, "//nologo", wine.win_path(os.path.join(HERE, page["script"]))]
        command += [wine.win_path(os.path.join(BODIES, b)) for b in page["bodies"]] + [wine.win_path(log)]
        status, stdout, stderr = wine.run_wine(os.path.abspath(args.wine_run), command, prefix.drive_c,
                                               dict(os.environ), scratch)
        if status != wine.PAGE_END:
            problems.append("the page stopped before its end (exit status %s): a call failed; run it with "
                            "WINEDEBUG=+vbscript,+jscript to see which" % status)
        got = []
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="surrogateescape") as f:
                got = [json.loads(line) for line in f.read().split("\n")[:-1]]
        wine.rc.compare_output(page["expect"], got, problems)

        for path, (body_name, filename) in page["files"].items():
            with open(os.path.join(BODIES, body_name), "rb") as f:
                want = file_in_body(f.read(), filename)
            where = os.path.join(root, path)
            if not os.path.isfile(where):
                problems.append("C:\\pallun_road\\%s: missing" % path.replace("/", "\\"))
                continue
            with open(where, "rb") as f:
                got_bytes = f.read()
            if got_bytes != want:
                problems.append("C:\\pallun_road\\%s: %r, the browser sent %r" % (path, got_bytes, want))
        for sub in ("up", "js"):
            want_names = sorted(p.split("/")[1] for p in page["files"] if p.startswith(sub + "/"))
            names = sorted(os.listdir(os.path.join(root, sub)))
            if names != want_names:
                problems.append("C:\\pallun_road\\%s holds %s, expected %s" % (sub, names, want_names))
        left = os.listdir(os.path.join(root, "temp"))
        if left:
            problems.append("the temporary folder is not empty afterwards: %s" % sorted(left))
    finally:
        if args.keep:
            shutil.copytree(root, os.path.join(scratch, "pallun_road"))
            print("kept: %s" % scratch)
        else:
            shutil.rmtree(scratch)
        prefix.clean_drive_c()
    for p in problems:
        print(p)
    print("%s: %s" % (page["script"], "FAIL" if problems else "PASS"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
