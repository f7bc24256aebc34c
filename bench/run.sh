#!/usr/bin/env bash
# The benchmark: installs what it needs, builds the benchmark targets, runs
# bench/run.py (workloads, peers, limits, `pallun serve` end to end) and
# prints one table. See the README's benchmark section.
#
#   bench/run.sh                      # full sizes, a few minutes
#   BENCH_SCALE=0.1 bench/run.sh      # every workload at a tenth: a smoke run
#   BENCH_WINE=1 bench/run.sh         # also GetInfo of 1 GiB in both DLLs under Wine
#
# BENCH_BUILD picks the build folder (default build/bench); the other BENCH_*
# settings are read by bench/run.py.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BENCH_BUILD:-$ROOT/build/bench}"
mkdir -p "$BUILD"
BUILD="$(cd "$BUILD" && pwd)"

# Debian packages: the build's, Google Benchmark, the peers and the tools the
# measurements call (bench_packages of scripts/packages.sh).
source "$ROOT/scripts/packages.sh"
"$ROOT/scripts/setup.sh" "${bench_packages[@]}"

echo "[bench] building in $BUILD" >&2
if ! { cmake --preset default -B "$BUILD" -DPALLUN_BUILD_TESTS=OFF &&
       cmake --build "$BUILD" --target pallun pallun_bench pallun_parse_bench; } >"$BUILD/bench-build.log" 2>&1; then
  tail -40 "$BUILD/bench-build.log" >&2
  echo "[bench] the build failed; the whole log is $BUILD/bench-build.log" >&2
  exit 1
fi

# The npm peers, pinned by bench/peers/package-lock.json, installed into the
# build folder (again only when the lock file changed).
PEERS="$BUILD/bench-peers"
mkdir -p "$PEERS"
if ! cmp -s "$ROOT/bench/peers/package-lock.json" "$PEERS/package-lock.json" || [[ ! -d "$PEERS/node_modules" ]]; then
  cp "$ROOT/bench/peers/package.json" "$ROOT/bench/peers/package-lock.json" "$PEERS/"
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# Go's mime/multipart peer: one file of the standard library alone, built
# offline with the Debian toolchain into the build folder.
GOCACHE="$BUILD/go-cache" GOPATH="$BUILD/go-path" GOPROXY=off GOTOOLCHAIN=local GO111MODULE=off \
  go build -o "$BUILD/go_peer" "$ROOT/bench/peers/go_peer.go"

# The core's Google Benchmark (bodies built in memory), for the record.
echo "[bench] Google Benchmark: $BUILD/pallun_bench" >&2
"$BUILD/pallun_bench" --benchmark_min_time=0.2 --benchmark_format=console \
  --benchmark_out="$BUILD/bench-core.json" --benchmark_out_format=json >&2

# The DLLs under Wine (a minute or two): only when asked for with BENCH_WINE=1
# and both are built (scripts/build-dll.sh); BENCH_WINE_MIB sets the body size.
if [[ ${BENCH_WINE:-0} == 1 ]]; then
  echo "[bench] PallunUP.dll under Wine: bench/wine_getinfo.py" >&2
  /usr/bin/python3 "$ROOT/bench/wine_getinfo.py" --size-mib "${BENCH_WINE_MIB:-1024}" --runs 1 >&2 ||
    echo "[bench] the Wine run failed" >&2
fi

export BENCH_BUILD="$BUILD" BENCH_NODE_PATH="$PEERS/node_modules" BENCH_GO_PEER="$BUILD/go_peer"
exec /usr/bin/python3 "$ROOT/bench/run.py"
