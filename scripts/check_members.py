#!/usr/bin/env python3
"""The interface's member list lives in one place, the IDL (component/com/pallun.idl).
Every other list of members is checked against it here, at build time: the COM
dispatch table (each row's signature and the vtable call it carries), the page
runner's step table and the Wine case runner's table.
A member added, renamed or given another parameter in one place and not in the
others fails the build with the difference."""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# IDL parameter types as the dispatch table names them.
IDL_TYPES = {"BSTR": "Text", "BSTR*": "Text", "long": "Long", "VARIANT_BOOL": "Bool", "VARIANT*": "Variant",
             "IScriptingContext**": "Context"}
# How a dispatch row's call passes an IDL parameter (by its position) and the retval.
CALL_ARGUMENTS = {"BSTR": "Text", "BSTR*": "TextRef", "long": "Long", "VARIANT_BOOL": "Bool", "VARIANT*": "Variant",
                  "IScriptingContext**": "Context"}
CALL_RESULTS = {"VARIANT_BOOL*": "BoolOut", "BSTR*": "TextOut", "long*": "LongOut", "VARIANT*": "VariantOut"}


def idl_members(calls=None):
    """name -> (dispid, kind, required, params, has_result): kind is Method, Put or Get;
    params the types of the arguments a caller passes (the retval excluded). With
    `calls`, also fills name -> the vtable call a dispatch row must make."""
    text = (ROOT / "component/com/pallun.idl").read_text(encoding="utf-8")
    # The upload interface only: the library's other interfaces (the progress
    # reader) have member lists of their own.
    text = text[text.index("interface _upload"):]
    text = text[:text.index("};")]
    members = {}
    for m in re.finditer(r"\[id\((0x[0-9A-Fa-f]+)\)(?:,\s*(propput|propget))?\]\s*HRESULT\s+(\w+)\(([^)]*)\);", text):
        dispid, prop, name, params = int(m.group(1), 16), m.group(2), m.group(3), m.group(4)
        args, required, result, call = [], 0, False, []
        for p in [p.strip() for p in re.split(r",(?![^\[]*\])", params) if p.strip()]:
            attrs = re.match(r"\[([^\]]*)\]\s*(.*)", p)
            flags = {a.strip() for a in attrs.group(1).split(",")}
            decl = attrs.group(2).split()
            ctype = "".join(decl[:-1]) + "*" * decl[-1].count("*")
            if "retval" in flags:
                result = True
                call.append(f"in.{CALL_RESULTS[ctype]}()")
                continue
            call.append(f"in.{CALL_ARGUMENTS[ctype]}({len(args)})")
            args.append(IDL_TYPES[ctype])
            if "optional" not in flags:
                required += 1
        kind = {"propput": "Put", "propget": "Get", None: "Method"}[prop]
        members[name] = (dispid, kind, required, args, result)
        if calls is not None:
            method = {"Put": "put_", "Get": "get_", "Method": ""}[kind] + name
            calls[name] = f"in.object.{method}({', '.join(call)})"
    return members


def dispatch_members():
    text = (ROOT / "component/com/dispatch.cpp").read_text(encoding="utf-8")
    out = {}
    row = (r'\{\{L"(\w+)", (0x[0-9A-Fa-f]+), Kind::(\w+), (\d+), (\d+), \{([^}]*)\}\},\s*'
           r'\[\]\(const Invocation& in\) \{ return (.*?); \}\}')
    for m in re.finditer(row, text):
        params = [p.strip().replace("Param::", "") for p in m.group(6).split(",")][: int(m.group(5))]
        call = " ".join(m.group(7).split())
        out[m.group(1)] = (int(m.group(2), 16), m.group(3), int(m.group(4)), params, "Out()" in call, call)
    return out


def step_members():
    text = (ROOT / "host/steps.cpp").read_text(encoding="utf-8")
    out = {}
    for m in re.finditer(r'\{"(\w+)", (true|false), (true|false), (-?\d+), \{([^}]*)\}\}', text):
        params = [p.strip().replace("Param::", "") for p in m.group(5).split(",") if p.strip()]
        out[m.group(1)] = (m.group(2) == "true", m.group(3) == "true", int(m.group(4)), params)
    return out


def wine_members():
    text = (ROOT / "tests/wine/run_cases_wine.py").read_text(encoding="utf-8")
    out = {}
    for m in re.finditer(r'"(\w+)": \((True|False), (True|False), (-?\d+), (\d+), "(\w+)"\)', text):
        out[m.group(1)] = (m.group(2) == "True", m.group(3) == "True", int(m.group(4)), int(m.group(5)), m.group(6))
    return out


def main():
    calls = {}
    idl = idl_members(calls)
    problems = []

    def compare(where, got, want):
        for name in sorted(set(want) | set(got)):
            if name not in got:
                problems.append(f"{where}: {name} is missing")
            elif name not in want:
                problems.append(f"{where}: {name} is not in the IDL")
            elif got[name] != want[name]:
                problems.append(f"{where}: {name} is {got[name]}, the IDL gives {want[name]}")
        if list(got) != list(want):
            problems.append(f"{where}: members are not in the IDL's order")

    compare("component/com/dispatch.cpp", dispatch_members(),
            {name: member + (calls[name],) for name, member in idl.items()})

    # The page runner supplies OnStartPage's context itself: the step takes no argument.
    steps, wine = {}, {}
    for name, (_, kind, required, args, result) in idl.items():
        if args == ["Context"]:
            required, args = 0, []
        if kind == "Put":
            steps[name] = (False, True, 0, [])
            wine[name] = (False, True, -1, 0, "put")
        elif kind == "Get":
            steps[name] = (True, False, -1, [])
            wine[name] = (True, False, -1, 0, "prop")
        else:
            steps[name] = (required == 0, False, required, args)
            wine[name] = (required == 0, False, required, len(args), "func" if result else "sub")
    compare("host/steps.cpp", step_members(), steps)
    compare("tests/wine/run_cases_wine.py", wine_members(), wine)

    if problems:
        print("member lists differ from component/com/pallun.idl:", *problems, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
