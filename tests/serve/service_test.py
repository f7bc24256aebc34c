#!/usr/bin/env python3
"""examples/pallun-serve.service: `systemd-analyze verify` finds nothing to say
about it (any warning fails), its sandbox is in place, and the data folder it
writes is the one it passes to pallun serve.

    python3 service_test.py --pallun build/default/pallun
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    args = parser.parse_args()
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        sys.exit("service_test.py needs systemd-analyze (Debian: systemd)")
    with open(os.path.join(ROOT, "examples", "pallun-serve.service"), encoding="utf-8") as f:
        unit = f.read()
    settings = {}
    for line in unit.splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    failures = []
    for key, value in [("DynamicUser", "yes"), ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                       ("PrivateTmp", "yes"), ("NoNewPrivileges", "yes"), ("CapabilityBoundingSet", "")]:
        if settings.get(key) != [value]:
            failures.append("%s should be %r, is %r" % (key, value, settings.get(key)))
    data = re.search(r"--data (\S+)", settings["ExecStart"][0]).group(1)
    if settings.get("ReadWritePaths") != [data]:
        failures.append("ReadWritePaths should be the data folder %s alone, is %r" % (data, settings.get("ReadWritePaths")))
    if settings.get("StateDirectory") != [os.path.basename(data)] or not data.startswith("/var/lib/"):
        failures.append("StateDirectory should make the data folder %s" % data)
    if "--listen 127.0.0.1:" not in settings["ExecStart"][0]:
        failures.append("the service should listen on loopback")

    # verify checks that the program exists: point it at the one just built.
    scratch = tempfile.mkdtemp(prefix="pallun-unit-")
    try:
        path = os.path.join(scratch, "pallun-serve.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(unit.replace("/usr/local/bin/pallun", os.path.abspath(args.pallun)))
        out = subprocess.run([analyze, "verify", path], capture_output=True, text=True, timeout=120)
        if out.returncode != 0 or out.stdout.strip() or out.stderr.strip():
            failures.append("systemd-analyze verify (exit %d):\n%s%s" % (out.returncode, out.stdout, out.stderr))
        security = subprocess.run([analyze, "security", "--offline=yes", "--threshold=20", path],
                                  capture_output=True, text=True, timeout=120)
        level = re.search(r"Overall exposure level for \S+: ([\d.]+)", security.stdout)
        if not level or float(level.group(1)) > 2.0:
            failures.append("systemd-analyze security: exposure above 2.0:\n%s" % security.stdout[-2000:])
        else:
            print("systemd-analyze security: exposure %s" % level.group(1))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL: %s" % failure)
    if not failures:
        print("PASS: examples/pallun-serve.service")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
