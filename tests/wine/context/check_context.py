#!/usr/bin/env python3
"""Checks the stand-in page context (PallunTest.Context) under Wine, from a page
script: its result lines are byte for byte those `pallun page` prints, and its
Request, Session and Server behave as the Linux runner's page context does.

    check_context.py WINE-RUN SCRATCH-DIR

Exit status 0 when every line is as expected, 1 otherwise.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys

# Texts as the context hands them to the script (ctx.Text(n)), and the JSON
# string `pallun page` writes for each.
TEXTS = [
    ("a\x00b", '"a\\u0000b"'),
    ("\x01\x1f\x7f\t\n\r", '"\\u0001\\u001f\\u007f\\t\\n\\r"'),
    ('q"\\', '"q\\"\\\\"'),
    ("\ud800x", '"\\ud800x"'),            # a lone high surrogate
    ("x\udfff", '"x\\udfff"'),            # a lone low surrogate
    ("\udc00\ud800", '"\\udc00\\ud800"'),  # a pair in the wrong order
    ("\U0001F600", '"\U0001F600"'),       # a pair: one character, as UTF-8
    ("啊\u3000\u2028é", '"啊\u3000\u2028é"'),
    ("", '""'),
]

BODY = bytes(range(256)) + b"tail-of-the-body"

# (VBScript statements, expected line) in order; `R "x", v` records v as step x.
STEPS = [
    ('R "true", True', '{"step":"true","result":true}'),
    ('R "false", False', '{"step":"false","result":false}'),
    ('R "empty", Empty', '{"step":"empty","result":null}'),
    ('R "null", Null', '{"step":"null","result":null}'),
    ('ctx.Record "omitted"', '{"step":"omitted","result":null}'),
    ('R "i2", -7', '{"step":"i2","result":-7}'),
    ('R "i4", 100000', '{"step":"i4","result":100000}'),
    ('R "r8", CDbl(1.5)', '{"step":"r8","result":1.5}'),
    ('R "r8 tenth", CDbl(0.1)', '{"step":"r8 tenth","result":0.1}'),
    # The shortest form, as std::to_chars writes it in the runner too.
    ('R "r8 whole", CDbl(3000000000)', '{"step":"r8 whole","result":3e+09}'),
    ('R "text", "x""y"', '{"step":"text","result":"x\\"y"}'),
    ('ctx.RecordError "e9", 9, "x"', '{"step":"e9","error":{"hresult":"0x800A0009","description":"x"}}'),
    ('ctx.RecordError "eFFFF", 65535, ""', '{"step":"eFFFF","error":{"hresult":"0x800AFFFF","description":""}}'),
    ('ctx.RecordError "ehr", -2147024809, ctx.Text(0)',
     '{"step":"ehr","error":{"hresult":"0x80070057","description":"a\\u0000b"}}'),
    ('R "codepage", ctx.CodePage', '{"step":"codepage","result":936}'),
    # The page context through its own dispatch (the stand-in ASP type library).
    ('Set p = ctx.Page: R "total", p.Request.TotalBytes', '{"step":"total","result":%d}' % len(BODY)),
    ('R "timeout", p.Server.ScriptTimeout', '{"step":"timeout","result":90}'),
    ('R "session", p.Session.SessionID', None),  # a random nine-digit number, checked below
    ('ctx.SessionID = "42": R "session set", p.Session.SessionID', '{"step":"session set","result":"42"}'),
    # Reads go on where the last one stopped; the count becomes what came back.
    ('n = 10: b = p.Request.BinaryRead(n): R "read 10", b: R "count 10", n', None),
    ('n = 0: b = p.Request.BinaryRead(n): R "read 0", b: R "count 0", n', None),
    ('n = -5: b = p.Request.BinaryRead(n): R "read -5", b: R "count -5", n', None),
    ('n = 100000: b = p.Request.BinaryRead(n): R "read rest", b: R "count rest", n', None),
    ('n = 1: b = p.Request.BinaryRead(n): R "read after", b: R "count after", n', None),
    ('R "total after", p.Request.TotalBytes', '{"step":"total after","result":%d}' % len(BODY)),
    ('Err.Clear: b = p.Request.BinaryRead("ten"): R "read text", Err.Number', '{"step":"read text","result":13}'),
]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def expected_lines():
    lines = ['{"step":"text %d","result":%s}' % (i, json_text) for i, (_, json_text) in enumerate(TEXTS)]
    reads = {"read 10": BODY[:10], "read 0": b"", "read -5": b"", "read rest": BODY[10:], "read after": b""}
    counts = {"count 10": 10, "count 0": 0, "count -5": 0, "count rest": len(BODY) - 10, "count after": 0}
    for code, line in STEPS:
        if line is not None:
            lines.append(line)
            continue
        for step in re.findall(r'R "([^"]+)"', code):
            if step in reads:
                lines.append('{"step":"%s","result":{"bytes":"%s"}}' % (step, b64(reads[step])))
            elif step in counts:
                lines.append('{"step":"%s","result":%d}' % (step, counts[step]))
            else:
                lines.append(re.compile(r'\{"step":"%s","result":"[1-9][0-9]{8}"\}' % step))
    return lines


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    wine_run, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    texts = "".join("%d:%s" % (len(t.encode("utf-16-le", "surrogatepass")) // 2, t) for t, _ in TEXTS)
    with open(os.path.join(scratch, "texts"), "wb") as f:
        f.write(texts.encode("utf-16-le", "surrogatepass"))
    with open(os.path.join(scratch, "body"), "wb") as f:
        f.write(BODY)
    log = os.path.join(scratch, "log.jsonl")
    script = [
        'Set ctx = CreateObject("PallunTest.Context")',
        'ctx.OpenLog "%s"' % win(log),
        'ctx.LoadTexts "%s"' % win(os.path.join(scratch, "texts")),
        'ctx.LoadBody "%s"' % win(os.path.join(scratch, "body")),
        "Sub R(step, value)",
        "  ctx.Record step, value",
        "End Sub",
    ]
    script += ['R "text %d", ctx.Text(%d)' % (i, i) for i in range(len(TEXTS))]
    script += ["On Error Resume Next"] + [code for code, _ in STEPS] + ["WScript.Quit 10"]
    with open(os.path.join(scratch, "check.vbs"), "wb") as f:
        f.write("\r\n".join(script + [""]).encode("ascii"))
    with open(os.path.join(scratch, "stdout"), "wb") as out:
        status = subprocess.run([wine_run, "cscript", "//nologo", win(os.path.join(scratch, "check.vbs"))],
                                stdout=out, stderr=subprocess.STDOUT, timeout=300).returncode
    got = []
    if os.path.exists(log):
        with open(log, "rb") as f:
            got = f.read().decode("utf-8", "surrogateescape").split("\n")[:-1]
    want = expected_lines()
    problems = [] if status == 10 else ["the script stopped early (exit status %d)" % status]
    for i in range(max(len(want), len(got))):
        w = want[i] if i < len(want) else None
        g = got[i] if i < len(got) else None
        ok = g is not None and w is not None and (w.fullmatch(g) if isinstance(w, re.Pattern) else w == g)
        if not ok:
            problems.append("line %d\n   expected %s\n   actual   %s"
                            % (i + 1, w.pattern if isinstance(w, re.Pattern) else w, g))
    for p in problems:
        print(p)
    print("%d lines checked, %d problems" % (len(want), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
