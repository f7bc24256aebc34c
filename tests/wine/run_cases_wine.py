#!/usr/bin/env python3
"""Runs the conformance cases (tests/cases/*.json) against PallunUP.dll under Wine.

    python3 tests/wine/run_cases_wine.py tests/cases/*.json
    python3 tests/wine/run_cases_wine.py --keep --args literal tests/cases/save_exists.json

Each case becomes one VBScript page run by `wine-run.sh cscript`: the page
creates "Pallun.upload" and the stand-in context "PallunTest.Context" (which
serves the case's body and session), runs the case's steps on the object
with On Error Resume Next, and has the context write one JSON line per step
in the format of `pallun page`. The lines, files and folders are then
compared exactly as tests/run_cases.py compares them (its functions are used).

Drives: the case's C: is the prefix's own C: (drive_c, which must stay the
system drive); every top-level entry a case adds there is removed before and
after each case. Any other drive letter is mapped, for the case, to a fresh
folder <scratch>/<letter> through $WINEPREFIX/dosdevices. Cases run one after
the other (one prefix, one drive_c); ctest keeps two runners apart with a
resource lock.

Arguments are passed to the object as literals or as (by-reference)
variables: --args mix (default) alternates between the two from step to
step, literal or variable uses one form throughout.

--pieces N,N,... has the stand-in context's BinaryRead hand out at most
that many bytes a call, the numbers taken in turn (a client whose data
arrives in uneven pieces), so that GetInfo reads the body on its streaming
road; every expectation stays as it is.

--cscript names the script host (default `cscript`: in a 64-bit prefix the
64-bit one; C:\\windows\\syswow64\\cscript.exe is the 32-bit one there), and
--arch the processor architecture the page must then run as (x86, AMD64),
so that a case never passes on the other build of the DLL.

The prefix is $PALLUN_WINEPREFIX, else $PALLUN_WINE_STATE/prefix, as in
wine-run.sh; the DLLs must be registered there (the wine.prefix test does it).
Exit status 0 when every case passed (skipped ones aside), 77 when every case
was skipped, 1 when any failed, 2 for a bad command line.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import run_cases as rc  # noqa: E402  (the native runner: loading, set-up, comparing)

TIMEOUT = 600
PAGE_END = 10       # the page's exit status when it ran to its end
NO_COMPONENT = 4    # CreateObject("Pallun.upload") failed
SKIPPED = 77        # the runner's exit status when every case given was skipped
# ANSI code page -> the locale that gives it to a Wine process. Hindi is a
# Unicode-only locale (it has no ANSI code page of its own), for which Wine
# makes UTF-8, 65001, the ANSI code page.
LOCALES = {936: "zh_CN.UTF-8", 932: "ja_JP.UTF-8", 949: "ko_KR.UTF-8", 950: "zh_TW.UTF-8",
           1252: "en_US.UTF-8", 65001: "hi_IN.UTF-8"}
DEFAULT_CODEPAGE = 936
BASELINE = ".pallun-drive_c-entries"  # in the prefix: drive_c's own top-level entries


# ---------------------------------------------------------------- steps

# name: (bare form allowed, put form, least call arguments (-1: no call form), most call arguments, kind)
# kind: "sub" has no result, "func" a method with a result, "prop" a property get, "put" a property put.
MEMBERS = {
    "OnStartPage": (True, False, 0, 0, "sub"),
    "OnEndPage": (True, False, 0, 0, "sub"),
    "AllowExts": (False, True, -1, 0, "put"),
    "MaxSize": (False, True, -1, 0, "put"),
    "TempPath": (False, True, -1, 0, "put"),
    "UpTo": (False, True, -1, 0, "put"),
    "GetInfo": (True, False, 0, 0, "sub"),
    "Save": (False, False, 1, 3, "func"),
    "SaveAll": (True, False, 0, 1, "func"),
    "FileName": (False, False, 1, 1, "func"),
    "FileSize": (False, False, 1, 1, "func"),
    "FileExt": (False, False, 1, 1, "func"),
    "Request": (False, False, 1, 1, "func"),
    "FieldName": (False, False, 1, 1, "func"),
    "Errors": (True, False, 0, 0, "func"),
    "CurrError": (True, False, -1, 0, "prop"),
    "Fields": (True, False, -1, 0, "prop"),
    "Files": (True, False, -1, 0, "prop"),
    "AppPath": (True, False, -1, 0, "prop"),
    "Copyright": (True, False, -1, 0, "prop"),
    "Help": (True, False, -1, 0, "prop"),
}


def parse_step(raw):
    """(member, form, value): form "bare", "put" (value: the text) or "call" (value: the
    JSON arguments), checked as the page runner checks it."""
    cut = min([i for i in (raw.find("="), raw.find("(")) if i >= 0], default=-1)
    member = raw if cut < 0 else raw[:cut]
    if member not in MEMBERS:
        raise rc.CaseError("step %r: unknown member %r" % (raw, member))
    bare, put, least, most, _ = MEMBERS[member]
    if cut < 0:
        if not bare:
            raise rc.CaseError("step %r: %s needs arguments or a value" % (raw, member))
        return member, "bare", None
    if raw[cut] == "=":
        if not put:
            raise rc.CaseError("step %r: %s is not a settable property" % (raw, member))
        text = raw[cut + 1:]
        if member == "MaxSize" and not (re.fullmatch(r"-?[0-9]+", text) and -2**31 <= int(text) < 2**31):
            raise rc.CaseError("step %r: MaxSize takes a 32-bit integer" % raw)
        return member, "put", text
    if put or least < 0 or not raw.endswith(")"):
        raise rc.CaseError("step %r: not a call of %s" % (raw, member))
    try:
        args = json.loads("[" + raw[cut + 1:-1] + "]")
    except ValueError:
        raise rc.CaseError("step %r: the arguments are not JSON" % raw)
    if not least <= len(args) <= most:
        raise rc.CaseError("step %r: %s takes %d to %d arguments" % (raw, member, least, most))
    return member, "call", args


class Page:
    """The VBScript page of one case. The script file is ASCII (Wine's cscript reads a
    script in the ANSI code page); any text holding another character is handed to the
    script by the context object (ctx.Text(n)) from a UTF-16 file."""

    def __init__(self, mode):
        self.mode = mode
        self.texts = []
        self.lines = []
        self.calls = 0  # steps with arguments so far, for --args mix

    def text(self, s):
        if all(0x20 <= ord(c) < 0x7F for c in s):
            return '"' + s.replace('"', '""') + '"'
        self.texts.append(s)
        return "ctx.Text(%d)" % (len(self.texts) - 1)

    def value(self, v):
        """A VBScript expression of the JSON value, of the type `pallun page` gives it."""
        if isinstance(v, str):
            return self.text(v)
        if v is True:
            return "True"
        if v is False:
            return "False"
        if v is None:
            return "Empty"
        if isinstance(v, int):
            if v == -2**31:
                return "(-2147483647 - 1)"
            if -2**31 < v < 2**31:
                return str(v)
            return "CDbl(%s)" % repr(float(v))  # beyond 32 bits the runner passes a double
        if isinstance(v, float):
            return "CDbl(%s)" % repr(v)
        return "Null"  # arrays and objects: a value no coercion accepts

    def texts_file(self):
        out = []
        for t in self.texts:
            out.append("%d:%s" % (len(t.encode("utf-16-le", "surrogatepass")) // 2, t))
        return "".join(out).encode("utf-16-le", "surrogatepass")

    def add(self, line):
        self.lines.append(line)

    def step_code(self, raw):
        """The statements of one step, ending with the record of its result."""
        member, form, value = parse_step(raw)
        kind = MEMBERS[member][4]
        by_variable = False
        if form == "put" or (form == "call" and value):
            by_variable = self.mode == "variable" or (self.mode == "mix" and self.calls % 2 == 1)
            self.calls += 1
        pre = []

        def arg(i, expr):
            if not by_variable:
                return expr
            pre.append("a%d = %s" % (i, expr))
            return "a%d" % i

        if form == "put":
            expr = self.value(int(value)) if member == "MaxSize" else self.text(value)
            call = "up.%s = %s" % (member, arg(1, expr))
        elif member == "OnStartPage":
            call = "up.OnStartPage ctx"
        elif kind == "sub":
            call = "up.%s" % member
        elif form == "call":
            args = [arg(i + 1, self.value(v)) for i, v in enumerate(value)]
            call = "r = up.%s(%s)" % (member, ", ".join(args))
        else:
            call = "r = up.%s" % member
        step = self.text(raw)
        code = pre + ["Err.Clear: r = Empty", call,
                      "en = Err.Number: ed = Err.Description",
                      "If en <> 0 Then ctx.RecordError %s, en, ed Else ctx.Record %s, r" % (step, step)]
        return code

    def add_steps(self, steps):
        i = 0
        while i < len(steps):
            n = 1
            while i + n < len(steps) and steps[i + n] == steps[i]:
                n += 1
            if n >= 3:
                # A run of equal steps as a loop: long runs stay a short script.
                self.add("For i = 1 To %d" % n)
                self.lines.extend("  " + c for c in self.step_code(steps[i]))
                self.add("Next")
            else:
                for _ in range(n):
                    self.lines.extend(self.step_code(steps[i]))
            i += n


def win_path(path):
    """The Windows path of a host path, through the prefix's Z: (the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- the prefix

class Prefix:
    def __init__(self, wine_run):
        state = os.environ.get("PALLUN_WINE_STATE") or os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                                    "build", "windows", "wine")
        self.path = os.environ.get("PALLUN_WINEPREFIX") or os.path.join(state, "prefix")
        self.wine_run = wine_run
        self.drive_c = os.path.join(self.path, "drive_c")
        self.dosdevices = os.path.join(self.path, "dosdevices")
        if not os.path.isdir(self.drive_c) or not os.path.isdir(self.dosdevices):
            raise SystemExit("run_cases_wine: no Wine prefix at %s (run the wine.prefix test first)" % self.path)
        # drive_c's own entries, noted once per prefix while it is clean (every run
        # removes what its cases add).
        baseline = os.path.join(self.path, BASELINE)
        if not os.path.exists(baseline):
            with open(baseline, "w", encoding="utf-8") as f:
                json.dump(sorted(os.listdir(self.drive_c)), f)
        with open(baseline, encoding="utf-8") as f:
            self.baseline = set(json.load(f))

    def added_entries(self):
        return sorted(set(os.listdir(self.drive_c)) - self.baseline)

    def clean_drive_c(self, keep_in=None):
        """Removes (or, with keep_in, moves there) every entry a case added to drive_c."""
        for name in self.added_entries():
            p = os.path.join(self.drive_c, name)
            if keep_in:
                os.makedirs(keep_in, exist_ok=True)
                shutil.move(p, os.path.join(keep_in, name))
            elif os.path.isdir(p) and not os.path.islink(p):
                rc.remove_scratch(p)
            else:
                os.remove(p)

    def device(self, letter):
        return os.path.join(self.dosdevices, letter.lower() + ":")

    def map_drive(self, letter, folder):
        link = self.device(letter)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(folder, link)

    def unmap_drive(self, letter):
        link = self.device(letter)
        if os.path.islink(link):
            os.remove(link)


# ---------------------------------------------------------------- running

def option_settings(options):
    """(code page, current drive) from the case's runner options."""
    codepage, drive = DEFAULT_CODEPAGE, "C"
    i = 0
    while i < len(options):
        opt = options[i]
        val = options[i + 1] if i + 1 < len(options) else None
        if opt == "--codepage" and val is not None:
            try:
                codepage = int(val)
            except ValueError:
                raise rc.CaseError("--codepage %r is not a number" % val)
            if codepage not in LOCALES:
                raise rc.CaseError("no Wine locale known for code page %d" % codepage)
        elif opt == "--current-drive" and val is not None:
            drive = val.upper()
        else:
            raise rc.CaseError("option %r has no Wine counterpart" % opt)
        i += 2
    return codepage, drive


# Wine's script host, started while another one starts in the same prefix,
# now and then ends at once with status 0 and no output, without having run
# the page at all. Every page here ends with a status of its own and prints
# before it does anything, so such a run is told apart and run again.
UNSTARTED_ATTEMPTS = 3


def run_wine(wine_run, command, cwd, env, folder):
    """(exit status or None on time-out, stdout, stderr) of a Windows program. Its
    output goes to files, not pipes: Wine's helper processes inherit the handles
    and would hold a pipe open for seconds after the program ended."""
    out_path, err_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
    for attempt in range(1, UNSTARTED_ATTEMPTS + 1):
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                status = subprocess.run([wine_run] + command, cwd=cwd, env=env, stdout=out, stderr=err,
                                        timeout=TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                status = None
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            stdout, stderr = out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")
        if status != 0 or stdout.strip() or stderr.strip() or attempt == UNSTARTED_ATTEMPTS:
            return status, stdout, stderr
        print("   the script host ended without running the page (status 0, no output); again")


def run_case(name, base, case, prefix, args):
    """Returns (skipped, problems)."""
    if not isinstance(case, dict):
        raise rc.CaseError("a case is a JSON object")
    unknown = set(case) - rc.CASE_KEYS
    if unknown:
        raise rc.CaseError("unknown keys %s" % sorted(unknown))
    if "runs_with" in case and "windows" not in case["runs_with"]:
        return True, []
    if case.get("exit", 0) != 0 or "stderr_contains" in case:
        raise rc.CaseError("a case about the native runner's own exit or messages needs \"runs_with\": [\"posix\"]")
    if "steps" not in case:
        raise rc.CaseError("no steps")
    drives = [d.upper() for d in case.get("drives", ["C"])]
    if "C" not in drives:
        raise rc.CaseError("under Wine C: is always the system drive; a case must map C")
    codepage, current = option_settings(case.get("options", []))
    if current not in drives:
        raise rc.CaseError("the current drive %s is not mapped" % current)
    steps = rc.expand_steps(case["steps"])
    expect = rc.expand_expect(case.get("expect", []), "expect")

    page = Page(args.args)
    page.add_steps(steps)  # checks the steps before anything is made

    scratch = tempfile.mkdtemp(prefix=re.sub(r"[^\w.-]", "_", name) + "-", dir=args.scratch)
    problems = []
    prefix.clean_drive_c()
    try:
        os.symlink(prefix.drive_c, os.path.join(scratch, "C"))
        for letter in drives:
            if letter != "C":
                os.makedirs(os.path.join(scratch, letter))
                prefix.map_drive(letter, os.path.join(scratch, letter))
        body, body_path = rc.case_body(case, base, scratch)
        if body_path is not None and body is None:
            raise rc.CaseError("no body file %s" % body_path)
        rc.make_setup(case, scratch, drives, base)

        log = os.path.join(scratch, "page.jsonl")
        session = case.get("session", rc.DEFAULT_SESSION)
        session_expr = page.text(session) if session is not None else None
        comment = "%s: %s" % (name, case.get("title", ""))
        head = ["' " + comment.encode("ascii", "backslashreplace").decode("ascii"),
                'Set ctx = CreateObject("PallunTest.Context")',
                'ctx.OpenLog "%s"' % win_path(log)]
        if page.texts:
            texts = os.path.join(scratch, "texts")
            with open(texts, "wb") as f:
                f.write(page.texts_file())
            head.append('ctx.LoadTexts "%s"' % win_path(texts))
        if body_path is not None:
            head.append('ctx.LoadBody "%s"' % win_path(body_path))
            if args.pieces:
                head.append('ctx.PieceSizes = "%s"' % args.pieces)
        if session_expr is not None:
            head.append("ctx.SessionID = %s" % session_expr)
        head += ['WScript.Echo "codepage=" & ctx.CodePage',
                 'WScript.Echo "arch=" & CreateObject("WScript.Shell").Environment("Process")'
                 '("PROCESSOR_ARCHITECTURE")',
                 "On Error Resume Next",
                 'Set up = CreateObject("Pallun.upload")',
                 'If Err.Number <> 0 Then WScript.Echo "CreateObject(""Pallun.upload""): " & Err.Number & " " & '
                 'Err.Description: WScript.Quit %d' % NO_COMPONENT]
        tail = ["Set up = Nothing", "WScript.Quit %d" % PAGE_END]
        script = os.path.join(scratch, "page.vbs")
        with open(script, "wb") as f:
            f.write("\r\n".join(head + page.lines + tail + [""]).encode("ascii"))

        env = dict(os.environ, PALLUN_WINELANG=LOCALES[codepage])
        cwd = prefix.drive_c if current == "C" else os.path.join(scratch, current)
        returncode, stdout, stderr = run_wine(args.wine_run, [args.cscript, "//nologo", win_path(script)], cwd,
                                              env, scratch)
        if returncode is None:
            return False, ["timed out after %d s" % TIMEOUT]
        said = re.search(r"codepage=(\d+)", stdout)
        if returncode == NO_COMPONENT:
            return False, ["the page cannot create Pallun.upload: " + stdout.strip()[-500:]]
        arch = re.search(r"arch=(\w*)", stdout)
        if args.arch and (not arch or arch.group(1) != args.arch):
            problems.append("the page ran as %s, not %s (exit status %s, output %r)"
                            % (arch.group(1) if arch else "(unknown)", args.arch, returncode, stdout.strip()[-300:]))
        if not said or int(said.group(1)) != codepage:
            problems.append("the page ran with ANSI code page %s, not %d (locale %s)"
                            % (said.group(1) if said else "(unknown)", codepage, LOCALES[codepage]))
        if returncode != PAGE_END:
            problems.append("the page stopped before its end (exit status %d; a script error: see the page "
                            "with --keep, and WINEDEBUG=+vbscript)" % returncode)
            if stderr.strip():
                problems.append("stderr: " + stderr.strip()[-2000:])

        actual = []
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "surrogateescape")
            lines = text.split("\n")
            if lines[-1] == "":
                lines.pop()  # a line cut short (the page died while writing) is kept, and fails
            for n, line in enumerate(lines, 1):
                try:
                    actual.append(json.loads(line))
                except ValueError:
                    problems.append("output line %d is not JSON: %r" % (n, line[:200]))
                    actual.append(line)
        rc.compare_output(expect, actual, problems)

        # C:\ also holds the prefix's own folders: the case lists only its own.
        checked = dict(case)
        if case.get("folders"):
            folders = {}
            for path, names in case["folders"].items():
                if os.path.realpath(rc.host_path(path, scratch, drives)) == os.path.realpath(prefix.drive_c):
                    names = list(names) + sorted(prefix.baseline & set(os.listdir(prefix.drive_c)))
                folders[path] = names
            checked["folders"] = folders
        rc.check_files(checked, scratch, drives, body, base, problems)
        return False, problems
    finally:
        for letter in drives:
            if letter != "C":
                prefix.unmap_drive(letter)
        if args.keep:
            os.remove(os.path.join(scratch, "C"))
            prefix.clean_drive_c(keep_in=os.path.join(scratch, "C"))
            print("   scratch kept: %s (C: holds what the case added to drive_c)" % scratch)
        else:
            prefix.clean_drive_c()
            rc.remove_scratch(scratch)


def main():
    ap = argparse.ArgumentParser(description="Run conformance cases against PallunUP.dll under Wine.")
    ap.add_argument("--wine-run", default=os.path.join(HERE, "wine-run.sh"), help="the Wine launcher (wine-run.sh)")
    ap.add_argument("--args", choices=["mix", "literal", "variable"], default="mix",
                    help="pass arguments as literals, as variables, or alternately (default)")
    ap.add_argument("--keep", action="store_true", help="keep every case's scratch folder, page script included")
    ap.add_argument("--cscript", default="cscript", help="the script host to run the pages with")
    ap.add_argument("--arch", help="the processor architecture the pages must run as (x86, AMD64)")
    ap.add_argument("--scratch", help="folder to make the scratch folders in (default: the system's temp folder)")
    ap.add_argument("--pieces", metavar="N,N,...", default="",
                    help="the stand-in Request's BinaryRead hands out at most these many bytes a call, in turn, "
                         "instead of as many as asked: the same results must come of the body read in pieces")
    ap.add_argument("cases", nargs="+", metavar="CASE.json")
    args = ap.parse_args()
    if args.pieces and not re.fullmatch(r"[1-9][0-9]*(,[1-9][0-9]*)*", args.pieces):
        ap.error("--pieces takes numbers above 0 separated by commas")
    args.wine_run = os.path.abspath(args.wine_run)
    if args.scratch:
        args.scratch = os.path.abspath(args.scratch)
        os.makedirs(args.scratch, exist_ok=True)
    prefix = Prefix(args.wine_run)

    passed = failed = skipped = 0
    for path in args.cases:
        try:
            cases = rc.load_cases(path)
        except (OSError, ValueError, rc.CaseError) as e:
            print("FAIL %s" % path)
            print("   cannot load: %s" % e)
            failed += 1
            continue
        for name, base, case in cases:
            try:
                skip, problems = run_case(name, base, case, prefix, args)
            except rc.CaseError as e:
                skip, problems = False, ["bad case: %s" % e]
            if skip:
                skipped += 1
                print("SKIP %s  (runs_with %s)" % (name, ", ".join(case["runs_with"])))
            elif rc.report(name, case, problems):
                passed += 1
            else:
                failed += 1
            sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return SKIPPED if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main())
