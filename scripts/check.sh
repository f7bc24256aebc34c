#!/usr/bin/env bash
# The quick loop to run after each change: checks the C++ formatting
# (scripts/format.sh), builds the default preset (warnings are errors; the
# build also checks the member lists against the IDL), checks that every test
# carries one of the labels (scripts/check_labels.py), and runs the tests
# labelled core and cases (`ctest --preset check`). Well under two minutes
# once the build folder exists. scripts/test.sh runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/format.sh
scripts/build.sh
scripts/check_labels.py >/dev/null
ctest --preset check "$@"
