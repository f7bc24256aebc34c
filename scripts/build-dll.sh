#!/usr/bin/env bash
# Builds PallunUP.dll, the 32-bit Windows COM server, with mingw-w64
# (preset "windows"); the DLL lands in build/windows/component/com/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${windows_packages[@]}"
cmake --preset windows >/dev/null
cmake --build --preset windows "$@"
echo "built $(pwd)/build/windows/component/com/PallunUP.dll"
