#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang-14, libFuzzer, ASan, UBSan) and
# runs each for SECONDS (default 20) from seeds made out of tests/cases. Fails
# on the first crash, leak, sanitizer report or timeout; the input that caused
# it is left in build/fuzz/findings/<target>/.
#   fuzz/run.sh          the short run of scripts/test.sh
#   fuzz/run.sh 600      a longer run, ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
source scripts/packages.sh
scripts/setup.sh "${fuzz_packages[@]}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
rm -rf "$out/seeds"
python3 fuzz/make_seeds.py tests/cases "$out/seeds"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

status=0
for target in getinfo text steps serve scanner; do
  corpus="$out/corpus/$target"      # grows across runs; kept in the build folder
  findings="$out/findings/$target"
  mkdir -p "$corpus" "$findings"
  dict=fuzz/multipart.dict
  if [ "$target" = serve ]; then  # HTTP keys beside the multipart ones
    dict="$out/serve.dict"
    cat fuzz/multipart.dict fuzz/http.dict >"$dict"
  fi
  echo "fuzz: $target for ${seconds}s"
  if ! "$out/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -dict="$dict" -artifact_prefix="$findings/" -print_final_stats=1 \
      "$corpus" "$out/seeds/$target" >"$out/$target.log" 2>&1; then
    echo "fuzz: $target FAILED (log $out/$target.log, input in $findings/)" >&2
    tail -n 60 "$out/$target.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$out/$target.log" | sed "s/^/fuzz: $target /" || true
  fi
done
exit $status
