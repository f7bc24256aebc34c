#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then
#  - the Linux build's unit tests, conformance cases and memory check;
#  - PallunUP.dll under Wine: registration, the C++ client, the same
#    conformance cases as VBScript pages, and a page's road end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${test_packages[@]}" "${windows_packages[@]}"
scripts/build.sh
ctest --preset default
scripts/build-dll.sh >/dev/null
ctest --preset windows
