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

# Debian packages: the build, Google Benchmark, the peers and the tools the
# measurements call.
PACKAGES=(cmake ninja-build g++ pkg-config libicu-dev nlohmann-json3-dev libcli11-dev libboost-dev python3
          libbenchmark-dev python3-multipart golang-go nginx-light curl time coreutils)
command -v node >/dev/null && command -v npm >/dev/null || PACKAGES+=(nodejs npm)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages; run: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "[bench] installing ${missing[*]}" >&2
  # nginx must not start as a system service on installation: the benchmark
  # starts its own on a loopback port. policy-rc.d tells the maintainer
  # scripts not to start services; it is removed again if it was ours.
  own_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  trap '[[ $own_policy == 1 ]] && rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  [[ $own_policy == 1 ]] && rm -f /usr/sbin/policy-rc.d
  trap - EXIT
fi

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
