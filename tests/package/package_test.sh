#!/usr/bin/env bash
# What scripts/package.sh makes, checked as its users would use it (run as
# root: it installs the package into this machine and removes it again):
#  - the IIS archive holds the DLLs the Wine suites ran (the SHA-256 of
#    build/windows and build/windows64 taken before packaging), its
#    SHA256SUMS holds, and INSTALL.txt names each regsvr32;
#  - lintian finds no error in the Debian package;
#  - `dpkg -i` installs it; /usr/bin/pallun --version tells the version; the
#    installed unit passes `systemd-analyze verify` and scores at most 2.0 in
#    `systemd-analyze security --offline=yes`;
#  - the installed program, started as the unit starts it (its ExecStart, as an
#    unprivileged user, the umask of the unit, the packaged settings) on a
#    free loopback port, takes an upload from curl into /var/lib/pallun;
#  - `dpkg --purge` leaves nothing behind but the state folder.
# scripts/test.sh runs it after `ctest --preset windows64`.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/packages.sh
scripts/setup.sh "${package_test_packages[@]}"

fail() {
  echo "FAIL: package_test: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (it installs the package with dpkg -i)"
if dpkg-query -W -f='${Status}' pallun 2>/dev/null | grep -q "ok installed"; then
  fail "the package pallun is installed on this machine already; remove it first (dpkg --purge pallun)"
fi

dlls=(build/windows/component/com/PallunUP.dll build/windows64/component/com/PallunUP.dll)
for dll in "${dlls[@]}"; do
  [ -f "$dll" ] || fail "$dll is missing: run this after scripts/build-dll.sh and the Wine suites"
done
x86_tested=$(sha256sum "${dlls[0]}" | cut -d' ' -f1)
x64_tested=$(sha256sum "${dlls[1]}" | cut -d' ' -f1)

scratch=$(mktemp -d /tmp/pallun-package-XXXXXX)
state=/var/lib/pallun
state_made=no
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' pallun 2>/dev/null | grep -q "ok installed"; then
    dpkg --purge pallun >/dev/null || true
  fi
  [ "$state_made" = yes ] && rm -rf "$state"
  rm -rf "$scratch"
}
trap cleanup EXIT

scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)
deb=$(ls dist/pallun_"${version}"_*.deb)
zip="dist/PallunUP-${version}-windows.zip"
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"

# The archive.
unzip -q "$zip" -d "$scratch/zip"
top="$scratch/zip/PallunUP-${version}-windows"
(cd "$top" && sha256sum --quiet -c SHA256SUMS) || fail "the archive's SHA256SUMS does not match its files"
[ "$(sha256sum "$top/x86/PallunUP.dll" | cut -d' ' -f1)" = "$x86_tested" ] ||
  fail "x86/PallunUP.dll is not the 32-bit DLL the Wine suite ran"
[ "$(sha256sum "$top/x64/PallunUP.dll" | cut -d' ' -f1)" = "$x64_tested" ] ||
  fail "x64/PallunUP.dll is not the 64-bit DLL the Wine suite ran"
for f in upload.asp form.html progress-form.html upload-progress.asp progress.asp INSTALL.txt THIRD-PARTY.txt; do
  [ -s "$top/$f" ] || fail "the archive has no $f"
done
for line in 'System32\regsvr32 "C:\Program Files\PallunUP\PallunUP.dll"' \
  'SysWOW64\regsvr32 "C:\Program Files (x86)\PallunUP\PallunUP.dll"' maxRequestEntityAllowed maxAllowedContentLength \
  icacls "PallunUP ${version} "; do
  grep -qF -- "$line" "$top/INSTALL.txt" || fail "INSTALL.txt does not say: $line"
done
echo "package_test: $zip: x86 $x86_tested, x64 $x64_tested (the DLLs the Wine suites ran)"

# lintian: errors fail, everything else is shown.
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports errors:
$lintian_out"
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out" || true)
echo "package_test: lintian: ${lintian_out:-no errors, no warnings}"

# Install. The state folder is made here as systemd would make it, and
# removed at the end; one left by a real installation is not touched.
[ ! -e "$state" ] || fail "$state exists (left by an installation of pallun?): move it away first"
state_made=yes
dpkg -i "$deb" >/dev/null
[ "$(/usr/bin/pallun --version)" = "pallun $version" ] || fail "/usr/bin/pallun --version: $(/usr/bin/pallun --version)"
for page in pallun pallun-serve pallun-page; do
  [ -f "/usr/share/man/man1/$page.1.gz" ] || fail "no man page $page(1)"
done
zgrep -q -- 'max\\-parts' /usr/share/man/man1/pallun-serve.1.gz || fail "pallun-serve(1) lacks the options of --help"
unit=/lib/systemd/system/pallun-serve.service
out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $out"
[ -z "$out" ] || fail "systemd-analyze verify $unit says: $out"
security=$(systemd-analyze security --offline=yes "$unit" 2>&1 || true)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "systemd-analyze security --offline=yes gave no exposure: $security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure above 2.0"
echo "package_test: systemd-analyze verify: no findings; security --offline=yes: exposure $exposure"

# Start the server as the unit does: its ExecStart, as an unprivileged user
# owning the state folder (systemd's DynamicUser and StateDirectory), the
# unit's umask, on a free loopback port instead of the configured one.
execstart=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a command <<<"$execstart"
[ "${command[0]}" = /usr/bin/pallun ] || fail "ExecStart runs ${command[0]}"
grep -q "serve.*--data $state" <<<"$execstart" || fail "ExecStart does not give the data folder $state"
mkdir -p "$state"
chown nobody:nogroup "$state"
chmod 0750 "$state"
(umask 0027 && exec setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs -- \
  "${command[@]}" --listen 127.0.0.1:0 >"$scratch/serve.log" 2>&1) &
server=$!
url=""
for _ in $(seq 100); do
  url=$(sed -n 's|^pallun serve: listening on \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$scratch/serve.log")
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || fail "pallun serve did not start: $(cat "$scratch/serve.log")"
printf 'packaged upload %s\n' "$version" >"$scratch/note.txt"
answer=$(curl -sS -H 'Accept: application/json' -F title=package -F "files=@$scratch/note.txt" "${url}upload")
grep -q '"saved":true' <<<"$answer" || fail "the upload was not saved: $answer"
cmp -s "$scratch/note.txt" "$state/uploads/note.txt" || fail "$state/uploads/note.txt is not the file sent"
[ -z "$(ls -A "$state/temp")" ] || fail "temporary files left in $state/temp"
[ "$(stat -c %U "$state/uploads/note.txt")" = nobody ] || fail "the upload does not belong to the service's user"
kill -TERM "$server"
wait "$server" || fail "pallun serve stopped with status $? on SIGTERM: $(cat "$scratch/serve.log")"
server=""
echo "package_test: /usr/bin/pallun serve with /etc/pallun/serve.conf took an upload into $state/uploads"

# Remove: only the state folder stays.
files=$(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')
dpkg --purge pallun >/dev/null
left=()
for f in $files; do
  case "$f" in
  /etc/ | /lib/ | /lib/systemd/ | /lib/systemd/system/ | /usr/ | /usr/bin/ | /usr/share/ | /usr/share/doc/ | \
    /usr/share/man/ | /usr/share/man/man1/) ;;
  *) [ -e "$f" ] && left+=("$f") ;;
  esac
done
[ ${#left[@]} -eq 0 ] || fail "dpkg --purge left: ${left[*]}"
[ -d "$state/uploads" ] || fail "dpkg --purge removed the state folder $state"
echo "package_test: dpkg --purge left only $state"
echo "PASS: package_test"
