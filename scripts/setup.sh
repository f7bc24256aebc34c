#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need: the build's own
# (build_packages of scripts/packages.sh) and the ones named as arguments, as
# the other scripts pass them from the lists there. As root it runs apt-get
# itself; otherwise it says exactly what to install and stops.
set -euo pipefail
source "$(dirname "$0")/packages.sh"

packages=("${build_packages[@]}" "$@")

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
  # Services (nginx, clamav-daemon, ceph) must not start on installation: the
  # tests and the benchmark start their own on loopback ports. policy-rc.d
  # tells the maintainer scripts not to start them; it is removed again if it
  # was ours.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: missing Debian packages. Install them with:" >&2
  [ "$need_i386" = yes ] && echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
