#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, then the unit tests and
# the conformance cases through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh time
scripts/build.sh
ctest --preset default
