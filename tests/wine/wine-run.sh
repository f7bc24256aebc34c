#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix, with the system set
# up the way the component's pages expect it: Chinese (PRC) locale (ANSI code
# page 936), no Wine debug output.
#
#   PALLUN_WINEARCH    win32 (default): a 32-bit prefix, as 32-bit Windows;
#                      win64: a 64-bit prefix that also runs 32-bit programs
#                      (from C:\windows\syswow64), as 64-bit Windows does. A
#                      program named without a folder is then the 64-bit one.
#   PALLUN_WINEPREFIX  prefix folder (default: build/windows/wine/prefix)
#   PALLUN_WINELANG    locale for this run, e.g. ja_JP.UTF-8 (default zh_CN.UTF-8)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
state="${PALLUN_WINE_STATE:-$root/build/windows/wine}"
export WINEPREFIX="${PALLUN_WINEPREFIX:-$state/prefix}"
export WINEARCH="${PALLUN_WINEARCH:-win32}"
# Debian's `wine` starts the 32-bit loader whenever wine32 is installed, and a
# process it starts sees system32 as the 32-bit folder; the 64-bit loader
# starts 64-bit programs and hands 32-bit ones on to the 32-bit loader.
case "$WINEARCH" in
  win32) loader=wine ;;
  win64)
    loader=/usr/lib/wine/wine64
    [ -x "$loader" ] || loader=wine64
    ;;
  *) echo "wine-run.sh: PALLUN_WINEARCH must be win32 or win64, not $WINEARCH" >&2; exit 2 ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
lang="${PALLUN_WINELANG:-zh_CN.UTF-8}"
# Wine reads the locale through the C library, so the locale must exist;
# it is compiled into the state folder once, without touching the system.
locales="$state/locale"
if [ ! -d "$locales/$lang" ]; then
  mkdir -p "$locales"
  localedef -i "${lang%%.*}" -f UTF-8 "$locales/$lang" >/dev/null 2>&1 || true
fi
export LOCPATH="$locales"
# Set for the Wine processes only (this shell cannot see the new locale).
in_locale() { env LANG="$lang" LC_ALL="$lang" "$@"; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  in_locale "$loader" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
if [ "$WINEARCH" = win32 ]; then
  exec env LANG="$lang" LC_ALL="$lang" "$loader" "$@"
fi
# Debian's 64-bit loader now and then gives up at once (status 1, nothing
# printed, in a few hundredths of a second) before the program starts; a
# program that ran has taken longer than that. Such a start is tried again.
for _ in 1 2 3; do
  started=$EPOCHREALTIME
  set +e
  env LANG="$lang" LC_ALL="$lang" "$loader" "$@"
  status=$?
  set -e
  # Microseconds (the decimal separator, whatever the locale's, dropped).
  elapsed_us=$((10#${EPOCHREALTIME//[^0-9]/} - 10#${started//[^0-9]/}))
  [ "$status" -ne 0 ] && [ "$elapsed_us" -lt 50000 ] || break
done
exit "$status"
