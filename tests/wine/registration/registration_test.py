#!/usr/bin/env python3
"""Registers PallunUP.dll with regsvr32 in a Wine prefix of its own, checks what
the registry then holds and that a script can create "Pallun.upload", then
unregisters it and checks that all of it is gone.

    registration_test.py WINE_RUN DLL WORK_DIR [--beside DLL32]

WINE_RUN is tests/wine/wine-run.sh; the prefix is the one PALLUN_WINEPREFIX
names, which must not be shared with other tests: registering and
unregistering would disturb them. With PALLUN_WINEARCH=win64 the prefix is a
64-bit one and DLL the 64-bit build. --beside then names the 32-bit build:
after the round trip of the 64-bit DLL alone, both are registered side by
side, as on 64-bit Windows (the 64-bit DLL by System32's regsvr32 into the
64-bit registry view, the 32-bit one by SysWOW64's into the 32-bit view),
and unregistering either must leave the other registered and working.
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
# The second class of the DLL, the progress reader, registered beside it the same way.
PROGRESS_CLSID = "{F322244A-A5F9-4005-A24B-512D6385836F}"
PROGRESS_IID = "{6DEEF2BA-A913-4CE4-90A2-A961A3EDB3F2}"
PROGRESS_PROG_ID = "Pallun.progress"
PROGRESS_PROG_ID_KEY = rf"{CLASSES}\{PROGRESS_PROG_ID}"
PROGRESS_CLASS_KEY = rf"{CLASSES}\CLSID\{PROGRESS_CLSID}"
PROGRESS_INTERFACE_KEY = rf"{CLASSES}\Interface\{PROGRESS_IID}"
# (class, ProgID, interface, interface name)
CLASS_ENTRIES = ((CLSID, PROG_ID, IID, "_upload"), (PROGRESS_CLSID, PROGRESS_PROG_ID, PROGRESS_IID, "_progress"))

# Creates the object by its ProgID and prints the folder of the DLL that
# answered (AppPath), so the test knows which build a script host reached.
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
WScript.Echo "AppPath=" & o.AppPath & "|"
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


def query(wine_run, view, key):
    """The key and everything below it as {subkey path: {value name: data}},
    subkey paths relative to `key` and lowercased ("" is the key itself), the
    default value under the name "". None when the key does not exist."""
    code, out = wine(wine_run, view.reg, "query", key, "/s")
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


class View:
    """One registry view and the system programs that work in it: the prefix's
    own (System32), or in a 64-bit prefix the 32-bit one (SysWOW64)."""

    def __init__(self, name, platform, folder=None):
        self.name = name
        self.platform = platform  # the type library's entry for a DLL of this kind
        tool = (lambda exe: folder + "\\" + exe) if folder else (lambda exe: exe.removesuffix(".exe"))
        self.reg, self.cscript, self.regsvr32 = tool("reg.exe"), tool("cscript.exe"), tool("regsvr32.exe")


def check_class(wine_run, view, dll):
    """The class, ProgID and interface keys of `dll`'s classes as `view` sees them."""
    for clsid, prog_name, iid, iface_name in CLASS_ENTRIES:
        check_one_class(wine_run, view, dll, clsid, prog_name, iid, iface_name)


def check_one_class(wine_run, view, dll, clsid, prog_name, iid, iface_name):
    prog_id_key = rf"{CLASSES}\{prog_name}"
    class_key = rf"{CLASSES}\CLSID\{clsid}"
    interface_key = rf"{CLASSES}\Interface\{iid}"
    prog_id = query(wine_run, view, prog_id_key)
    check(prog_id is not None, f"{view.name}: {prog_id_key} is missing")
    if prog_id is not None:
        check(set(prog_id) - {""} == {"clsid"}, f"{prog_id_key} holds {sorted(prog_id)}, expected CLSID only")
        check(prog_id.get("clsid", {}).get("", "").upper() == clsid, f"{prog_name} points to {prog_id.get('clsid')}")

    cls = query(wine_run, view, class_key)
    check(cls is not None, f"{view.name}: {class_key} is missing")
    if cls is not None:
        check(set(cls) - {""} == {"inprocserver32", "progid", "typelib"},
              f"{class_key} holds {sorted(cls)}, expected InprocServer32, ProgID, TypeLib")
        server = cls.get("inprocserver32", {})
        check(set(server) == {"", "ThreadingModel"}, f"InprocServer32 holds the values {sorted(server)}")
        check(server.get("", "").lower() == dll.lower(),
              f"{view.name}: InprocServer32 is {server.get('')!r}, expected {dll!r}")
        check(server.get("ThreadingModel") == "Apartment", f"ThreadingModel is {server.get('ThreadingModel')!r}")
        check(cls.get("progid", {}).get("") == prog_name, f"ProgID is {cls.get('progid')}")
        check(cls.get("typelib", {}).get("", "").upper() == LIBID, f"TypeLib is {cls.get('typelib')}")

    iface = query(wine_run, view, interface_key)
    check(iface is not None, f"{view.name}: {interface_key} is missing")
    if iface is not None:
        check(iface.get("proxystubclsid32", {}).get("", "").upper() == AUTOMATION_MARSHALLER,
              f"{iface_name}'s marshaller is {iface.get('proxystubclsid32')}")
        check(iface.get("typelib", {}).get("", "").upper() == LIBID,
              f"{iface_name}'s type library is {iface.get('typelib')}")
        check(iface.get("typelib", {}).get("Version") == "1.0",
              f"{iface_name}'s type library version {iface.get('typelib')}")


def check_library(wine_run, view, entries):
    """The type library key (one for both views) holds exactly `entries`,
    {platform: DLL path}."""
    lib = query(wine_run, view, TYPELIB_KEY)
    check(lib is not None, f"{TYPELIB_KEY} is missing")
    if lib is not None:
        check(children(lib, "") == {"1.0"}, f"type library versions {sorted(children(lib, ''))}")
        # FLAGS and HELPDIR are the platform's own entries beside the locales.
        check(children(lib, "1.0") - {"flags", "helpdir"} == {"0"}, f"type library locales {sorted(lib)}")
        check(children(lib, "1.0\\0") == set(entries), f"type library platforms {sorted(lib)}, expected {sorted(entries)}")
        for platform, dll in entries.items():
            path = lib.get("1.0\\0\\" + platform, {}).get("", "")
            check(same_path(path, dll), f"type library {platform} path is {path!r}, expected {dll!r}")


def check_gone(wine_run, views, keys=(PROG_ID_KEY, CLASS_KEY, TYPELIB_KEY, INTERFACE_KEY, PROGRESS_PROG_ID_KEY,
                                      PROGRESS_CLASS_KEY, PROGRESS_INTERFACE_KEY)):
    for view in views:
        for key in keys:
            check(query(wine_run, view, key) is None, f"{view.name}: {key} is left after unregistration")


def resolves(wine_run, view, script, dll, expect):
    """Whether `view`'s script host creates "Pallun.upload", and (when it
    should) reaches the DLL `dll`."""
    # The script prints in every case and never ends with 0 unseen: a run with
    # neither is Wine's script host giving up before the script (see
    # run_cases_wine.run_wine), and is run again.
    for _ in range(3):
        code, out = wine(wine_run, view.cscript, "//nologo", windows_path(script))
        if code != 0 or out.strip():
            break
    if not expect:
        check(code == 2, f"{view.name}: the ProgID resolves where no DLL of this kind is registered (exit {code}): "
                         f"{out.strip()}")
        return
    check(code == 0, f"{view.name}: the ProgID does not resolve (exit {code}): {out.strip()}")
    m = re.search(r"AppPath=(.*)\|", out)
    folder = dll.rsplit("\\", 1)[0]
    check(m is not None and m.group(1).lower() == folder.lower(),
          f"{view.name}: the object came from {m.group(1) if m else out.strip()!r}, expected {folder!r}")


def register(wine_run, view, dll, undo=False):
    args = [view.regsvr32] + (["/u"] if undo else []) + ["/s", dll]
    code, out = wine(wine_run, *args)
    check(code == 0, f"{' '.join(args)} exited with {code}: {out.strip()}")


def main():
    args = sys.argv[1:]
    beside = None
    if "--beside" in args:
        i = args.index("--beside")
        beside = args[i + 1]
        del args[i:i + 2]
    wine_run, dll_file, work = args
    if not os.environ.get("PALLUN_WINEPREFIX"):
        sys.exit("PALLUN_WINEPREFIX must name this test's own prefix")
    win64 = os.environ.get("PALLUN_WINEARCH") == "win64"
    if beside and not win64:
        sys.exit("--beside needs a 64-bit prefix (PALLUN_WINEARCH=win64)")
    if beside and not os.path.isfile(beside):
        sys.exit(f"{beside} is missing (scripts/build-dll.sh builds both DLLs)")
    os.makedirs(work, exist_ok=True)
    dll = windows_path(dll_file)
    script = os.path.join(work, "resolve.vbs")
    with open(script, "w", newline="\r\n") as f:
        f.write(RESOLVE_VBS)
    own = View("64-bit view" if win64 else "registry", "win64" if win64 else "win32")
    views = [own]
    if beside:
        wow = View("32-bit view", "win32", r"C:\windows\syswow64")
        views.append(wow)

    # The DLL alone: registered, created, unregistered without a trace. Its
    # class is in its own view only: the other kind of script host cannot
    # create it.
    register(wine_run, own, dll)
    check_class(wine_run, own, dll)
    check_library(wine_run, own, {own.platform: dll})
    resolves(wine_run, own, script, dll, True)
    if beside:
        resolves(wine_run, wow, script, None, False)
    register(wine_run, own, dll, undo=True)
    resolves(wine_run, own, script, dll, False)

    if beside:
        # Both builds side by side; either one unregistered leaves the other.
        check_gone(wine_run, views)
        dll32 = windows_path(beside)
        both = {own.platform: dll, wow.platform: dll32}
        register(wine_run, own, dll)
        register(wine_run, wow, dll32)
        for view, path in ((own, dll), (wow, dll32)):
            check_class(wine_run, view, path)
            resolves(wine_run, view, script, path, True)
        check_library(wine_run, own, both)
        for gone, stays in ((own, wow), (wow, own)):
            register(wine_run, gone, both[gone.platform], undo=True)
            for key in (CLASS_KEY, PROGRESS_CLASS_KEY):
                check(query(wine_run, gone, key) is None, f"{gone.name}: {key} is left after unregistration")
            resolves(wine_run, gone, script, both[gone.platform], False)
            check_class(wine_run, stays, both[stays.platform])
            check_library(wine_run, stays, {stays.platform: both[stays.platform]})
            resolves(wine_run, stays, script, both[stays.platform], True)
            register(wine_run, gone, both[gone.platform])
            check_library(wine_run, own, both)
        register(wine_run, own, dll, undo=True)
        register(wine_run, wow, dll32, undo=True)
        resolves(wine_run, wow, script, dll32, False)

    check_gone(wine_run, views)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("registration, creation by ProgID and unregistration behave" + (", side by side too" if beside else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
