# Debian packages beyond the build's own (sourced by the scripts).

# The Windows builds (32-bit and 64-bit) and their Wine tests: wine32:i386
# runs the 32-bit prefix, wine64 the 64-bit one (which runs 32-bit programs
# through wine32).
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev locales wine wine32:i386 wine64
  python3)

# The tests: GNU time for the memory check; HTTP clients for `pallun serve`
# and a JSON Schema validator for its answers; the browser test (chromium
# driven by playwright-core from npm, and a CJK font for its screenshots);
# nginx and openssl for the reverse-proxy test; systemd-analyze (systemd) for
# the service unit's check; valgrind for memcheck on the page runner; clang 14
# with its runtime libraries (libFuzzer, ASan, UBSan) for fuzz/run.sh; clang-tidy
# for scripts/tidy.sh and clang-format for scripts/format.sh; python3-tuspy, a client of the resumable road (tests/tus);
# clamd and sigtool (clamav-daemon, clamav) for the virus scan's test, which
# starts a daemon of its own over a signature file it builds; a single-node
# Ceph cluster (ceph-mon, ceph-osd, radosgw) and s3cmd for the object-store
# test (tests/store).
test_packages=(time curl python3-requests python3-jsonschema chromium nodejs fonts-wqy-microhei nginx-light openssl
  systemd valgrind clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 python3-tuspy clamav-daemon clamav ceph-mon ceph-osd
  radosgw s3cmd)
# Debian's npm, unless the installed Node.js brings its own.
command -v npm >/dev/null 2>&1 || test_packages+=(npm)

# The packages (scripts/package.sh and its test): CPack's DEB generator runs
# dpkg-shlibdeps (dpkg-dev), help2man writes the man pages, zip the IIS
# archive; lintian checks the Debian package.
package_packages=(dpkg-dev help2man zip unzip lintian)
