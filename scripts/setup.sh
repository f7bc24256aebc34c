#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it runs
# apt-get itself; otherwise it says exactly what to install and stops.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libicu-dev libgtest-dev googletest nlohmann-json3-dev libcli11-dev python3
  libboost-dev libssl-dev libmagic-dev libcurl4-openssl-dev)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# 32-bit packages (wine32:i386) need their architecture known to dpkg.
need_i386=no
for p in "${missing[@]}"; do
  case "$p" in *:i386) dpkg --print-foreign-architectures | grep -qx i386 || need_i386=yes ;; esac
done

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  [ "$need_i386" = yes ] && dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: missing Debian packages. Install them with:" >&2
  [ "$need_i386" = yes ] && echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
