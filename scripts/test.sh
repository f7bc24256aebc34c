#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the C++ formatting
# (scripts/format.sh), builds (warnings are errors), runs clang-tidy over the native sources (scripts/tidy.sh),
# checks that every test carries one label of six (scripts/check_labels.py), then
#  - the Linux build's unit tests, conformance cases, memory check and
#    valgrind memcheck of the page runner;
#  - the same native tests built with AddressSanitizer and UBSan (preset asan);
#  - each fuzz target for a short bounded time (fuzz/run.sh; longer:
#    fuzz/run.sh 600);
#  - PallunUP.dll under Wine, the 32-bit build in a 32-bit prefix (preset
#    windows), then the 64-bit build in a 64-bit prefix with the 32-bit one
#    beside it (preset windows64): registration, the C++ client, the same
#    conformance cases as VBScript pages, and a page's road end to end;
#  - the packages (scripts/package.sh): the IIS archive holds the DLLs those
#    suites ran, and the Debian package passes lintian, installs, serves an
#    upload from /usr/bin/pallun with its settings, and purges clean
#    (tests/package/package_test.sh; as root, it installs into this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${test_packages[@]}" "${windows_packages[@]}" "${package_test_packages[@]}"
scripts/format.sh
scripts/build.sh
scripts/tidy.sh
scripts/check_labels.py
ctest --preset default
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
fuzz/run.sh
scripts/build-dll.sh >/dev/null
scripts/check_labels.py windows
ctest --preset windows
ctest --preset windows64
tests/package/package_test.sh
