#!/usr/bin/env bash
# Creates the Wine test prefix (when missing) and registers the given DLLs in
# it with regsvr32. Used as the set-up fixture of the Wine tests.
#   prefix.sh DLL... [--wow64 DLL...]
# DLLs after --wow64 are 32-bit ones for a 64-bit prefix (PALLUN_WINEARCH
# win64): they are registered by the 32-bit regsvr32 from syswow64, into the
# 32-bit registry view, as on 64-bit Windows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
regsvr32=regsvr32
for dll in "$@"; do
  if [ "$dll" = --wow64 ]; then
    regsvr32='C:\windows\syswow64\regsvr32.exe'
    continue
  fi
  if [ ! -f "$dll" ]; then
    echo "prefix.sh: $dll is missing (scripts/build-dll.sh builds both DLLs)" >&2
    exit 1
  fi
  dll="$(realpath "$dll")"
  "$here/wine-run.sh" "$regsvr32" /s "Z:${dll//\//\\}"
done
