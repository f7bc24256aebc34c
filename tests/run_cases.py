#!/usr/bin/env python3
"""Runs conformance cases (tests/cases/*.json) through the native page runner.

    python3 run_cases.py --pallun build/default/pallun tests/cases/*.json
    python3 run_cases.py --pallun PATH --keep tests/cases/save_new_name.json

Each case gets a fresh scratch folder with one sub-folder per drive letter,
its set-up files, and one run of `pallun page`; then the runner compares the
JSON lines printed with the case's "expect", and the files on disk with its
"files" and "folders". The format is described in tests/cases/README.md.
Exit status 0 when every case passed, 1 otherwise, 2 for a bad command line.
"""

import argparse
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CASE_KEYS = {"name", "title", "body", "session", "options", "drives", "setup", "steps", "expect",
             "files", "folders", "exit", "stderr_contains", "runs_with", "note"}
SETUP_KEYS = {"dirs", "files", "readonly", "symlinks"}
EXPECT_KEYS = {"step", "result", "result_matches", "error", "repeat"}
DEFAULT_SESSION = "123456789"
TIMEOUT = 120


class CaseError(Exception):
    """The case itself is malformed (not a mismatch of the program under test)."""


# ---------------------------------------------------------------- loading

def load_cases(path):
    """A case file holds one case (an object) or a group of them (an array)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    stem = os.path.splitext(os.path.basename(path))[0]
    base = os.path.dirname(os.path.abspath(path))
    if isinstance(data, dict):
        return [(stem, base, data)]
    if not isinstance(data, list):
        raise CaseError("%s: a case file holds an object or an array of objects" % path)
    cases = []
    for i, case in enumerate(data, 1):
        label = case.get("name", str(i)) if isinstance(case, dict) else str(i)
        cases.append(("%s/%s" % (stem, label), base, case))
    return cases


def content_bytes(content, where, body=None, base=None):
    """Bytes described by a content object: text, lines, base64, hex, file, body_range
    or concat, each optionally repeated."""
    if not isinstance(content, dict) or len(set(content) - {"encoding", "repeat"}) != 1:
        raise CaseError("%s: give exactly one of text, lines, base64, hex, file, body_range, concat" % where)
    repeat = content.get("repeat", 1)
    if not isinstance(repeat, int) or isinstance(repeat, bool) or repeat < 0:
        raise CaseError("%s: repeat must be a count" % where)
    if repeat != 1:
        return content_bytes({k: v for k, v in content.items() if k != "repeat"}, where, body, base) * repeat
    encoding = content.get("encoding", "utf-8")
    kind, value = next((k, v) for k, v in content.items() if k not in ("encoding", "repeat"))
    if kind == "concat":
        if not isinstance(value, list):
            raise CaseError("%s: concat takes a list of content objects" % where)
        return b"".join(content_bytes(c, "%s.concat[%d]" % (where, n), body, base) for n, c in enumerate(value))
    try:
        if kind == "text":
            return value.encode(encoding, "surrogatepass")
        if kind == "lines":
            return "\r\n".join(value).encode(encoding, "surrogatepass")
        if kind == "base64":
            return base64.b64decode(value, validate=True)
        if kind == "hex":
            return bytes.fromhex(value)
        if kind == "file":
            with open(os.path.join(base, value), "rb") as f:
                return f.read()
        if kind == "body_range":
            if body is None:
                raise CaseError("%s: body_range needs a body" % where)
            start, length = value
            if start < 0 or length < 0 or start + length > len(body):
                raise CaseError("%s: body_range %r lies outside the body (%d bytes)" % (where, value, len(body)))
            return body[start:start + length]
    except (ValueError, TypeError, LookupError, OSError) as e:
        raise CaseError("%s: bad %s content: %s" % (where, kind, e))
    raise CaseError("%s: unknown content kind %r" % (where, kind))


# ---------------------------------------------------------------- paths

WIN_PATH = re.compile(r"^([A-Za-z]):(.*)$", re.S)


def host_path(path, scratch, drives):
    """A Windows path "C:\\up\\a.txt" lies in <scratch>/C/up/a.txt; any other
    path is taken relative to the scratch folder itself."""
    m = WIN_PATH.match(path)
    if m:
        letter = m.group(1).upper()
        if letter not in drives:
            raise CaseError("path %r names drive %s, which the case does not map" % (path, letter))
        root = os.path.join(scratch, letter)
        rest = m.group(2)
    else:
        root = scratch
        rest = path
    parts = [p for p in re.split(r"[\\/]", rest) if p not in ("", ".")]
    if ".." in parts:
        raise CaseError("path %r climbs with '..'" % path)
    return os.path.join(root, *parts)


# ---------------------------------------------------------------- comparing

def same_json(a, b):
    """JSON equality that keeps true apart from 1 and 1 apart from 1.0 only by value."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_json(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_json(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def line_matches(exp, act):
    """Why the actual line differs from the expected one, or None when it matches."""
    if not isinstance(act, dict):
        return "not a JSON object"
    if act.get("step") != exp["step"]:
        return "step differs"
    if "error" in exp:
        err = act.get("error")
        if not isinstance(err, dict) or "result" in act:
            return "expected an error"
        for key, want in exp["error"].items():
            got = err.get(key)
            if key == "hresult" and isinstance(got, str) and isinstance(want, str):
                try:
                    if int(got, 16) == int(want, 16):
                        continue
                except ValueError:
                    pass
            if not same_json(want, got):
                return "error %s differs" % key
        return None
    if "error" in act:
        return "unexpected error"
    if "result" not in act:
        return "no result"
    if "result_matches" in exp:
        got = act["result"]
        if not isinstance(got, str) or not re.fullmatch(exp["result_matches"], got, re.S):
            return "result does not match /%s/" % exp["result_matches"]
        return None
    if not same_json(exp["result"], act["result"]):
        return "result differs"
    return None


def show(value, limit=300):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + "...(%d chars)" % len(text)


def expand_expect(expect, where):
    lines = []
    for i, exp in enumerate(expect):
        if not isinstance(exp, dict) or "step" not in exp or set(exp) - EXPECT_KEYS:
            raise CaseError("%s[%d]: an expectation is {step, result | result_matches | error}" % (where, i))
        if sum(k in exp for k in ("result", "result_matches", "error")) != 1:
            raise CaseError("%s[%d]: give exactly one of result, result_matches, error" % (where, i))
        n = exp.get("repeat", 1)
        one = {k: v for k, v in exp.items() if k != "repeat"}
        lines.extend([one] * n)
    return lines


def expand_steps(steps):
    out = []
    for step in steps:
        if isinstance(step, dict):
            if set(step) != {"step", "repeat"}:
                raise CaseError("a repeated step is {\"step\": STEP, \"repeat\": N}")
            out.extend([step["step"]] * step["repeat"])
        elif isinstance(step, str):
            out.append(step)
        else:
            raise CaseError("a step is a string or {step, repeat}")
    return out


def compare_output(expect, actual, problems):
    bad = [i for i in range(max(len(expect), len(actual)))
           if i >= len(expect) or i >= len(actual) or line_matches(expect[i], actual[i])]
    if not bad:
        return
    if len(expect) != len(actual):
        problems.append("expected %d output lines, got %d" % (len(expect), len(actual)))
    shown = set()
    for i in bad:
        shown.update(range(max(0, i - 1), i + 2))
    last = -1
    for i in sorted(shown):
        if i >= max(len(expect), len(actual)):
            continue
        if last >= 0 and i > last + 1:
            problems.append("   ...")
        last = i
        exp = expect[i] if i < len(expect) else None
        act = actual[i] if i < len(actual) else None
        if i not in bad:
            problems.append("   %3d   %s" % (i + 1, show(act)))
            continue
        why = line_matches(exp, act) if exp is not None and act is not None else \
            ("missing line" if act is None else "extra line")
        problems.append("   %3d - %s" % (i + 1, show(exp) if exp is not None else "(none)"))
        problems.append("       + %s    <- %s" % (show(act) if act is not None else "(none)", why))


def describe_bytes(data):
    if len(data) > 80:
        return "%d bytes, %r..." % (len(data), data[:80])
    return "%d bytes, %r" % (len(data), data)


def check_files(case, scratch, drives, body, base, problems):
    for path, content in (case.get("files") or {}).items():
        where = host_path(path, scratch, drives)
        if content is None:
            if os.path.lexists(where):
                problems.append("file %s: should not exist, but it does" % path)
            continue
        want = content_bytes(content, "files[%s]" % path, body, base)
        if os.path.islink(where) or not os.path.isfile(where):
            what = "a symbolic link" if os.path.islink(where) else \
                "a folder" if os.path.isdir(where) else "missing"
            problems.append("file %s: expected %s; it is %s" % (path, describe_bytes(want), what))
            continue
        with open(where, "rb") as f:
            got = f.read()
        if got != want:
            problems.append("file %s: content differs\n       expected %s\n       actual   %s"
                            % (path, describe_bytes(want), describe_bytes(got)))
    for path, names in (case.get("folders") or {}).items():
        where = host_path(path, scratch, drives)
        if not os.path.isdir(where):
            problems.append("folder %s: missing" % path)
            continue
        got = sorted(os.listdir(where))
        if got != sorted(names):
            problems.append("folder %s: expected entries %s, actual %s"
                            % (path, show(sorted(names)), show(got)))


# ---------------------------------------------------------------- running

def case_body(case, base, scratch):
    """The case's request body as (bytes, path to hand the page), or (None, None)
    without one. A body file that does not exist gives (None, its path)."""
    if "body" not in case:
        return None, None
    content = case["body"]
    if isinstance(content, dict) and set(content) == {"file"}:
        path = os.path.join(base, content["file"])
        if not os.path.isfile(path):
            return None, path
        with open(path, "rb") as f:
            return f.read(), path
    body = content_bytes(content, "body")
    path = os.path.join(scratch, "body")
    with open(path, "wb") as f:
        f.write(body)
    return body, path


def make_setup(case, scratch, drives, base):
    setup = case.get("setup") or {}
    if set(setup) - SETUP_KEYS:
        raise CaseError("setup: unknown keys %s" % sorted(set(setup) - SETUP_KEYS))
    for d in setup.get("dirs", []):
        os.makedirs(host_path(d, scratch, drives), exist_ok=True)
    for path, content in setup.get("files", {}).items():
        where = host_path(path, scratch, drives)
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "wb") as f:
            f.write(content_bytes(content, "setup.files[%s]" % path, base=base))
    for path, target in setup.get("symlinks", {}).items():
        where = host_path(path, scratch, drives)
        os.makedirs(os.path.dirname(where), exist_ok=True)
        dest = target if os.path.isabs(target) else host_path(target, scratch, drives)
        os.symlink(dest, where)
    for path in setup.get("readonly", []):
        where = host_path(path, scratch, drives)
        mode = os.stat(where).st_mode
        os.chmod(where, mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))


def remove_scratch(scratch):
    for root, dirs, files in os.walk(scratch):
        for name in dirs + files:
            p = os.path.join(root, name)
            if not os.path.islink(p):
                os.chmod(p, os.stat(p).st_mode | stat.S_IRWXU)
    shutil.rmtree(scratch)


def run_case(name, base, case, pallun, scratch_root, keep, piece_size=0):
    """Returns a list of problems; empty when the case passed. With a
    piece_size, `pallun page` hands the body out in pieces of that many bytes
    (GetInfo's streaming road), and the case must give the same results."""
    if not isinstance(case, dict):
        raise CaseError("a case is a JSON object")
    unknown = set(case) - CASE_KEYS
    if unknown:
        raise CaseError("unknown keys %s" % sorted(unknown))
    if "steps" not in case:
        raise CaseError("no steps")
    drives = [d.upper() for d in case.get("drives", ["C"])]
    scratch = tempfile.mkdtemp(prefix=re.sub(r"[^\w.-]", "_", name) + "-", dir=scratch_root)
    problems = []
    try:
        for letter in drives:
            os.makedirs(os.path.join(scratch, letter))
        body, body_path = case_body(case, base, scratch)
        make_setup(case, scratch, drives, base)

        cmd = [pallun, "page"]
        if body_path is not None:
            cmd += ["--body", body_path]
        session = case.get("session", DEFAULT_SESSION)
        if session is not None:
            cmd += ["--session", session]
        for letter in drives:
            cmd += ["--drive", "%s=%s" % (letter, os.path.join(scratch, letter))]
        cmd += case.get("options", [])
        if piece_size:
            cmd += ["--piece-size", str(piece_size)]
        cmd += expand_steps(case["steps"])
        try:
            proc = subprocess.run(cmd, capture_output=True, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return ["timed out after %d s" % TIMEOUT]
        stdout = proc.stdout.decode("utf-8", "surrogateescape")
        stderr = proc.stderr.decode("utf-8", "replace")

        want_exit = case.get("exit", 0)
        if proc.returncode != want_exit:
            problems.append("exit status %d, expected %d" % (proc.returncode, want_exit))
            if stderr.strip():
                problems.append("stderr: " + stderr.strip()[:2000])
        if "stderr_contains" in case and case["stderr_contains"] not in stderr:
            problems.append("stderr does not contain %r; it is %r" % (case["stderr_contains"], stderr.strip()[:500]))

        if "expect" in case or want_exit == 0:
            actual = []
            # JSON lines end in \n only; U+2028 and U+0085 may stand inside one.
            for n, line in enumerate(stdout.split("\n"), 1):
                if not line:
                    continue
                try:
                    actual.append(json.loads(line))
                except ValueError:
                    problems.append("output line %d is not JSON: %r" % (n, line[:200]))
                    actual.append(line)
            compare_output(expand_expect(case.get("expect", []), "expect"), actual, problems)

        check_files(case, scratch, drives, body, base, problems)
        return problems
    finally:
        if keep:
            print("   scratch kept: %s" % scratch)
        else:
            remove_scratch(scratch)


def report(name, case, problems):
    """Prints PASS or FAIL (with the problems) for one case; True when it passed."""
    if not problems:
        print("PASS %s" % name)
        return True
    title = case.get("title", "") if isinstance(case, dict) else ""
    print("FAIL %s%s" % (name, "  (%s)" % title if title else ""))
    for p in problems:
        print("   " + p)
    return False


def main():
    ap = argparse.ArgumentParser(description="Run conformance cases through `pallun page`.")
    ap.add_argument("--pallun", required=True, help="path of the pallun executable")
    ap.add_argument("--keep", action="store_true", help="keep every case's scratch folder")
    ap.add_argument("--scratch", help="folder to make the scratch folders in (default: the system's temp folder)")
    ap.add_argument("--piece-sizes", metavar="N,N,...",
                    help="run every case once for each piece size instead of once with the body whole: "
                         "the body handed out in pieces of N bytes must give the same results (0: whole)")
    ap.add_argument("cases", nargs="+", metavar="CASE.json")
    args = ap.parse_args()
    try:
        piece_sizes = [int(n) for n in args.piece_sizes.split(",")] if args.piece_sizes else [0]
    except ValueError:
        print("run_cases: --piece-sizes takes numbers separated by commas", file=sys.stderr)
        return 2
    pallun = os.path.abspath(args.pallun)
    if not os.access(pallun, os.X_OK):
        print("run_cases: %s is not an executable" % args.pallun, file=sys.stderr)
        return 2
    scratch_root = os.path.abspath(args.scratch) if args.scratch else None
    if scratch_root:
        os.makedirs(scratch_root, exist_ok=True)

    passed = failed = 0
    for path in args.cases:
        try:
            cases = load_cases(path)
        except (OSError, ValueError, CaseError) as e:
            print("FAIL %s" % path)
            print("   cannot load: %s" % e)
            failed += 1
            continue
        for name, base, case in cases:
            for piece_size in piece_sizes:
                # A case about the runner's own usage is not about the body.
                if piece_size and case.get("exit", 0) != 0:
                    continue
                shown = "%s [pieces of %d]" % (name, piece_size) if piece_size else name
                try:
                    problems = run_case(name, base, case, pallun, scratch_root, args.keep, piece_size)
                except CaseError as e:
                    problems = ["bad case: %s" % e]
                if report(shown, case, problems):
                    passed += 1
                else:
                    failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
