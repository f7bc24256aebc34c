#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy: bugprone, performance) over the
# native sources, with the compile commands of the default build; any finding
# fails. Windows-only sources (component/com, platform/win32) are checked by
# the compiler's warnings in the Windows build instead. Run after scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default
[ -f "$build/compile_commands.json" ] || { echo "tidy: run scripts/build.sh first" >&2; exit 1; }
mapfile -t sources < <(git ls-files 'component/*.cpp' 'parse/*.cpp' 'storage/*.cpp' 'results/*.cpp' \
  'platform/*.cpp' 'host/*.cpp' | grep -v -e '^component/com/' -e '^platform/win32/')
echo "tidy: ${#sources[@]} files"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-14 -p "$build" --quiet 2>/dev/null
echo "tidy: clean"
