#!/usr/bin/env python3
"""examples/pallun-serve.service (the unit the Debian package installs):
`systemd-analyze verify` finds nothing to say about it (any warning fails), its
sandbox is in place, and the data folder it writes is the one it passes to
pallun serve. packaging/serve.conf, the settings it reads: it names every
option of `pallun serve` (but the data folder, which the unit sets), listens on
loopback, and `pallun --config` takes it with every setting switched on.

    python3 service_test.py --pallun build/default/pallun
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CONFIG = os.path.join(ROOT, "packaging", "serve.conf")
PROGRAM = "/usr/bin/pallun"
CONFIG_PATH = "/etc/pallun/serve.conf"


def check_config(pallun, scratch, failures):
    """The settings file against `pallun serve --help`, then started with every
    line that is commented out switched on."""
    with open(CONFIG, encoding="utf-8") as f:
        text = f.read()
    keys = {}
    for line in text.splitlines():
        m = re.match(r"#?\s*([a-z][a-z0-9-]*)\s*=\s*(.*)$", line)
        if m:
            keys[m.group(1)] = (m.group(2), line.startswith("#"))
    helptext = subprocess.run([pallun, "serve", "--help"], capture_output=True, text=True, timeout=30).stdout
    options = set(re.findall(r"^\s+--([a-z][a-z0-9-]*)", helptext, re.M)) - {"help", "data"}
    missing = sorted(options - set(keys))
    if missing:
        failures.append("packaging/serve.conf names no setting for --%s" % ", --".join(missing))
    unknown = sorted(set(keys) - options)
    if unknown:
        failures.append("packaging/serve.conf has settings pallun serve does not know: %s" % ", ".join(unknown))
    listen = keys.get("listen", ("", True))
    if listen[1] or not listen[0].strip('"').startswith("127.0.0.1:"):
        failures.append("packaging/serve.conf should set listen on loopback, has %r" % (listen,))

    # Every setting on (the folders moved into the scratch folder): the file
    # parses and the server starts with it.
    data = os.path.join(scratch, "data")
    os.makedirs(os.path.join(data, "d"))
    # The token file the example names, and a free port for the metrics listener.
    tokens = os.path.join(scratch, "tokens")
    with open(tokens, "w", encoding="utf-8") as f:
        f.write("0123456789abcdef0123456789abcdef example\n")
    lines = []
    for line in text.splitlines():
        if re.match(r"#\s*[a-z][a-z0-9-]*\s*=", line):
            line = line.lstrip("#").strip()
        line = line.replace("/etc/pallun/tokens", tokens)
        if line.startswith("metrics-listen"):
            line = 'metrics-listen = "127.0.0.1:0"'
        # hook-url and hook-command are alternatives: the URL is the one switched on.
        if line.startswith("hook-command"):
            line = "# " + line
        lines.append(line.replace("/var/lib/pallun", data))
    full = os.path.join(scratch, "serve-all.conf")
    with open(full, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    proc = subprocess.Popen([pallun, "--config", full, "serve", "--listen", "127.0.0.1:0", "--data", data],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # Notes on the limits may come before the line that says where it listens.
    first = ""
    for _ in range(5):
        first += proc.stdout.readline()
        if "listening on http://127.0.0.1:" in first:
            break
    if "listening on http://127.0.0.1:" not in first:
        proc.kill()
        failures.append("pallun --config with every setting on did not start:\n%s%s" % (first, proc.communicate()[0]))
        return
    proc.send_signal(signal.SIGTERM)
    out = proc.communicate(timeout=30)[0]
    if proc.returncode != 0:
        failures.append("pallun --config with every setting on stopped with %d:\n%s" % (proc.returncode, out))

    # A misspelt setting stops the program instead of being dropped.
    bad = os.path.join(scratch, "bad.conf")
    with open(bad, "w", encoding="utf-8") as f:
        f.write("[serve]\nmax-sise = 10\n")
    out = subprocess.run([pallun, "--config", bad, "serve", "--listen", "127.0.0.1:0", "--data", data],
                         capture_output=True, text=True, timeout=30)
    if out.returncode == 0 or "max-sise" not in out.stdout + out.stderr:
        failures.append("a misspelt setting was not refused (exit %d): %s%s" % (out.returncode, out.stdout, out.stderr))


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
    execstart = settings["ExecStart"][0]
    if not execstart.startswith("%s --config %s serve " % (PROGRAM, CONFIG_PATH)):
        failures.append("ExecStart should run %s with --config %s: %s" % (PROGRAM, CONFIG_PATH, execstart))

    # verify checks that the program exists: point it at the one just built.
    scratch = tempfile.mkdtemp(prefix="pallun-unit-")
    try:
        path = os.path.join(scratch, "pallun-serve.service")
        with open(path, "w", encoding="utf-8") as f:
            f.write(unit.replace(PROGRAM, os.path.abspath(args.pallun)).replace(CONFIG_PATH, CONFIG))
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
        check_config(os.path.abspath(args.pallun), scratch, failures)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL: %s" % failure)
    if not failures:
        print("PASS: examples/pallun-serve.service, packaging/serve.conf")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
