#!/usr/bin/env bash
# Runs a Windows program under Wine in the test prefix, with the system set
# up the way the component's pages expect it: a 32-bit prefix, Chinese (PRC)
# locale (ANSI code page 936), no Wine debug output.
#
#   PALLUN_WINEPREFIX  prefix folder (default: build/windows/wine/prefix)
#   PALLUN_WINELANG    locale for this run, e.g. ja_JP.UTF-8 (default zh_CN.UTF-8)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
state="${PALLUN_WINE_STATE:-$root/build/windows/wine}"
export WINEPREFIX="${PALLUN_WINEPREFIX:-$state/prefix}"
export WINEARCH=win32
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
  in_locale wineboot -i >/dev/null 2>&1
  wineserver -w
fi
exec env LANG="$lang" LC_ALL="$lang" wine "$@"
