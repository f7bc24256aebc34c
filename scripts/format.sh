#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format
# says; with --fix, formats them in place instead. clang-format 14 is the
# version the build machine has (clang-format-14).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.c')
if [[ ${1:-} == --fix ]]; then
  "$tool" -i "${files[@]}"
  exit 0
fi
if ! "$tool" --dry-run --Werror "${files[@]}"; then
  echo "format: the files above differ from .clang-format; run scripts/format.sh --fix" >&2
  exit 1
fi
