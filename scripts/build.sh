#!/usr/bin/env bash
# Configures and builds the Linux programs and tests (preset "default").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
