#!/usr/bin/env bash
# Creates the Wine test prefix (when missing) and registers the given DLLs in
# it with regsvr32. Used as the set-up fixture of the Wine tests.
#   prefix.sh DLL...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for dll in "$@"; do
  dll="$(realpath "$dll")"
  "$here/wine-run.sh" regsvr32 /s "Z:${dll//\//\\}"
done
