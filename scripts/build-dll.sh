#!/usr/bin/env bash
# Builds PallunUP.dll, the Windows COM server, with mingw-w64 from the same
# sources twice: for 32-bit Windows (preset "windows", into
# build/windows/component/com/) and for 64-bit Windows (preset "windows64",
# into build/windows64/component/com/). Each DLL is named PallunUP.dll.
# Arguments are passed to both `cmake --build` runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${windows_packages[@]}"
for preset in windows windows64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" "$@"
done
echo "built $(pwd)/build/windows/component/com/PallunUP.dll (32-bit)"
echo "built $(pwd)/build/windows64/component/com/PallunUP.dll (64-bit)"
