#!/usr/bin/env python3
"""Registers PallunUP.dll with regsvr32 in a Wine prefix of its own, checks what
the registry then holds and that a script can create "Pallun.upload", then
unregisters it and checks that all of it is gone.

    registration_test.py WINE_RUN DLL WORK_DIR

WINE_RUN is tests/wine/wine-run.sh; the prefix is the one PALLUN_WINEPREFIX
names, which must not be shared with other tests: registering and
unregistering would disturb them.
"""
import os
import re
import subprocess
import sys
import tempfile

CLSID = "{126DE891-4DD0-4F07-B566-ADA23BBB5716}"
LIBID = "{EF7855EA-190A-47B1-9218-71FD9F5E76B3}"
IID = "{9691B705-A7D5-47F9-839B-177F93A8D4F3}"
PROG_ID = "Pallun.upload"
# The standard automation marshaller (PSOAInterface).
AUTOMATION_MARSHALLER = "{00020424-0000-0000-C000-000000000046}"

# Registered for every user of the machine, as regsvr32 from an elevated
# prompt does: the web server's identity must see it.
CLASSES = r"HKLM\Software\Classes"
PROG_ID_KEY = rf"{CLASSES}\{PROG_ID}"
CLASS_KEY = rf"{CLASSES}\CLSID\{CLSID}"
TYPELIB_KEY = rf"{CLASSES}\TypeLib\{LIBID}"
INTERFACE_KEY = rf"{CLASSES}\Interface\{IID}"

RESOLVE_VBS = """\
On Error Resume Next
Set o = CreateObject("Pallun.upload")
If Err.Number <> 0 Then
  WScript.Echo "CreateObject failed: " & Hex(Err.Number)
  WScript.Quit 2
End If
c = o.Copyright
If Err.Number <> 0 Then
  WScript.Echo "Copyright failed: " & Hex(Err.Number)
  WScript.Quit 3
End If
If Left(c, 12) <> "PallunUP.dll" Then
  WScript.Echo "unexpected Copyright of length " & Len(c)
  WScript.Quit 4
End If
WScript.Echo "created; Fields = " & o.Fields
WScript.Quit 0
"""

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def windows_path(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def wine(wine_run, *args):
    # Output goes to a file, not a pipe: the wineserver that the first call
    # starts inherits the descriptors and would hold a pipe open after the
    # program ends. Wine's console programs write in the ANSI code page of
    # the prefix's locale.
    with tempfile.TemporaryFile() as out:
        result = subprocess.run([wine_run, *args], stdout=out, stderr=subprocess.STDOUT, timeout=300)
        out.seek(0)
        return result.returncode, out.read().decode("gbk", errors="replace")


VALUE_LINE = re.compile(r"^ {4}(.*?) {4}(REG_\w+) {4}(.*)$|^ {4}(.*?) {4}(REG_\w+)$")


def query(wine_run, key):
    """The key and everything below it as {subkey path: {value name: data}},
    subkey paths relative to `key` and lowercased ("" is the key itself), the
    default value under the name "". None when the key does not exist."""
    code, out = wine(wine_run, "reg", "query", key, "/s")
    if code != 0:
        return None
    tree, current = {}, None
    prefix = key.lower().replace(r"hklm\software", r"hkey_local_machine\software")
    for line in out.splitlines():
        if line.upper().startswith("HKEY_"):
            path = line.strip().lower()
            check(path.startswith(prefix), f"reg printed {line!r} under {key}")
            current = tree.setdefault(path[len(prefix):].lstrip("\\"), {})
            continue
        m = VALUE_LINE.match(line)
        if m and current is not None:
            name, data = (m.group(1), m.group(3)) if m.group(2) else (m.group(4), "")
            # The default value shows as a word in parentheses in the system language.
            if name.startswith("(") and name.endswith(")"):
                name = ""
            current[name] = data
    return tree


def children(tree, parent):
    """Names of the immediate subkeys of `parent` in a tree from query()."""
    depth = parent.count("\\") + 1 if parent else 0
    return {k.split("\\")[depth] for k in tree
            if k and (not parent or k.startswith(parent + "\\")) and k.count("\\") == depth}


def same_path(registered, dll):
    # Wine's type library registration may record the path in its long form.
    registered = registered.removeprefix("\\\\?\\")
    return registered.lower() == dll.lower()


def check_registered(wine_run, dll):
    prog_id = query(wine_run, PROG_ID_KEY)
    check(prog_id is not None, f"{PROG_ID_KEY} is missing")
    if prog_id is not None:
        check(set(prog_id) - {""} == {"clsid"}, f"{PROG_ID_KEY} holds {sorted(prog_id)}, expected CLSID only")
        check(prog_id.get("clsid", {}).get("", "").upper() == CLSID, f"{PROG_ID} points to {prog_id.get('clsid')}")

    cls = query(wine_run, CLASS_KEY)
    check(cls is not None, f"{CLASS_KEY} is missing")
    if cls is not None:
        check(set(cls) - {""} == {"inprocserver32", "progid", "typelib"},
              f"{CLASS_KEY} holds {sorted(cls)}, expected InprocServer32, ProgID, TypeLib")
        server = cls.get("inprocserver32", {})
        check(set(server) == {"", "ThreadingModel"}, f"InprocServer32 holds the values {sorted(server)}")
        check(server.get("", "").lower() == dll.lower(), f"InprocServer32 is {server.get('')!r}, expected {dll!r}")
        check(server.get("ThreadingModel") == "Apartment", f"ThreadingModel is {server.get('ThreadingModel')!r}")
        check(cls.get("progid", {}).get("") == PROG_ID, f"ProgID is {cls.get('progid')}")
        check(cls.get("typelib", {}).get("", "").upper() == LIBID, f"TypeLib is {cls.get('typelib')}")

    lib = query(wine_run, TYPELIB_KEY)
    check(lib is not None, f"{TYPELIB_KEY} is missing")
    if lib is not None:
        check(children(lib, "") == {"1.0"}, f"type library versions {sorted(children(lib, ''))}")
        # FLAGS and HELPDIR are the platform's own entries beside the locales.
        check(children(lib, "1.0") - {"flags", "helpdir"} == {"0"}, f"type library locales {sorted(lib)}")
        check(children(lib, "1.0\\0") == {"win32"}, f"type library platforms {sorted(lib)}")
        win32 = lib.get("1.0\\0\\win32", {}).get("", "")
        check(same_path(win32, dll), f"type library path is {win32!r}, expected {dll!r}")

    iface = query(wine_run, INTERFACE_KEY)
    check(iface is not None, f"{INTERFACE_KEY} is missing")
    if iface is not None:
        check(iface.get("proxystubclsid32", {}).get("", "").upper() == AUTOMATION_MARSHALLER,
              f"_upload's marshaller is {iface.get('proxystubclsid32')}")
        check(iface.get("typelib", {}).get("", "").upper() == LIBID, f"_upload's type library is {iface.get('typelib')}")
        check(iface.get("typelib", {}).get("Version") == "1.0", f"_upload's type library version {iface.get('typelib')}")


def main():
    wine_run, dll_file, work = sys.argv[1:4]
    if not os.environ.get("PALLUN_WINEPREFIX"):
        sys.exit("PALLUN_WINEPREFIX must name this test's own prefix")
    os.makedirs(work, exist_ok=True)
    dll = windows_path(dll_file)
    script = os.path.join(work, "resolve.vbs")
    with open(script, "w", newline="\r\n") as f:
        f.write(RESOLVE_VBS)

    code, out = wine(wine_run, "regsvr32", "/s", dll)
    check(code == 0, f"regsvr32 exited with {code}: {out.strip()}")
    check_registered(wine_run, dll)
    code, out = wine(wine_run, "cscript", "//nologo", windows_path(script))
    check(code == 0, f"the ProgID does not resolve after registration (exit {code}): {out.strip()}")

    code, out = wine(wine_run, "regsvr32", "/u", "/s", dll)
    check(code == 0, f"regsvr32 /u exited with {code}: {out.strip()}")
    code, out = wine(wine_run, "cscript", "//nologo", windows_path(script))
    check(code == 2, f"the ProgID still resolves after unregistration (exit {code}): {out.strip()}")
    for key in (PROG_ID_KEY, CLASS_KEY, TYPELIB_KEY, INTERFACE_KEY):
        check(query(wine_run, key) is None, f"{key} is left after unregistration")

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("registration, creation by ProgID and unregistration behave")
    return 0


if __name__ == "__main__":
    sys.exit(main())
