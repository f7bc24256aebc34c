# Every Debian package a script installs, in one list per use. The scripts
# source this file and hand scripts/setup.sh the lists they need; setup.sh
# always adds build_packages.

# The build of the Linux programs and their tests (preset default).
build_packages=(cmake ninja-build g++ pkg-config libicu-dev libgtest-dev googletest nlohmann-json3-dev libcli11-dev
  python3 libboost-dev libssl-dev libmagic-dev libcurl4-openssl-dev)

# Node.js and npm from Debian, each unless the machine has one already.
node_packages=()
command -v node >/dev/null 2>&1 || node_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || node_packages+=(npm)

# The Windows builds (32-bit and 64-bit) and their Wine tests: wine32:i386
# runs the 32-bit prefix, wine64 the 64-bit one (which runs 32-bit programs
# through wine32).
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev locales wine wine32:i386 wine64
  python3)

# fuzz/run.sh: clang 14 with its runtime libraries (libFuzzer, ASan, UBSan).
fuzz_packages=(clang-14 libclang-rt-14-dev)

# The tests: GNU time for the memory check; HTTP clients for `pallun serve`
# and a JSON Schema validator for its answers; the browser test (chromium
# driven by playwright-core from npm, and a CJK font for its screenshots);
# nginx and openssl for the reverse-proxy test; systemd-analyze (systemd) for
# the service unit's check; valgrind for memcheck on the page runner; the fuzz
# packages; clang-tidy for scripts/tidy.sh and clang-format for
# scripts/format.sh; python3-tuspy, a client of the resumable road (tests/tus);
# clamd and sigtool (clamav-daemon, clamav) for the virus scan's test, which
# starts a daemon of its own over a signature file it builds; a single-node
# Ceph cluster (ceph-mon, ceph-osd, radosgw) and s3cmd for the object-store
# test (tests/store); Google Benchmark for the benchmark tool's shape check
# (bench.parse_tool_shape).
test_packages=(time curl python3-requests python3-jsonschema chromium "${node_packages[@]}" fonts-wqy-microhei
  nginx-light openssl systemd valgrind "${fuzz_packages[@]}" clang-tidy-14 clang-format-14 python3-tuspy clamav-daemon
  clamav ceph-mon ceph-osd radosgw s3cmd libbenchmark-dev)

# The packages (scripts/package.sh and its test): CPack's DEB generator runs
# dpkg-shlibdeps (dpkg-dev), help2man writes the man pages, zip the IIS
# archive; lintian checks the Debian package.
package_packages=(dpkg-dev help2man zip unzip lintian)
# tests/package/package_test.sh: the packages' tools, curl for its upload and
# systemd-analyze for the installed unit.
package_test_packages=("${package_packages[@]}" curl systemd)

# bench/run.sh: Google Benchmark, the peers (python3-multipart, Go, Node.js
# with npm for the npm peers) and the tools the measurements call.
bench_packages=(libbenchmark-dev python3-multipart golang-go "${node_packages[@]}" nginx-light curl time coreutils)
