#!/usr/bin/env bash
# Prepares this Debian 12 machine to cross-build the server for armel and to run the result under
# emulation: the cross compiler and qemu-user from apt, and a sysroot with armel's SFML and
# GoogleTest (and libedit, which the terminal client's build looks for). Installing libsfml-dev:armel itself does not work (it drags in Mesa and LLVM and
# meets version skew with the host's security updates), so the few packages that the build needs
# are downloaded and unpacked instead.
#   scripts/armel-sysroot.sh [SYSROOT]    default $OSTAVIN_ARMEL_SYSROOT or /var/cache/ostavin-armel/sysroot
# Idempotent: when everything is in place it returns at once.
set -euo pipefail

sysroot=${1:-${OSTAVIN_ARMEL_SYSROOT:-/var/cache/ostavin-armel/sysroot}}
host_packages=(g++-arm-linux-gnueabi qemu-user)
# SFML's CMake package checks that all five of its module libraries exist, so all five come along.
armel_packages=(libsfml-system2.5 libsfml-network2.5 libsfml-window2.5 libsfml-graphics2.5
                libsfml-audio2.5 libsfml-dev libgtest-dev libedit-dev libedit2)
stamp=$sysroot/.ostavin-packages

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for package in "${host_packages[@]}"; do
  installed "$package" || missing+=("$package")
done
if ((${#missing[@]} == 0)) && [[ -f $stamp && "$(cat "$stamp")" == "${armel_packages[*]}" ]]; then
  echo "armel sysroot: ready in $sysroot"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx armel || dpkg --add-architecture armel
apt-get update -qq
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Unpacked beside the final folder and moved into place whole, so that an interrupted run never
# leaves a sysroot that looks complete.
mkdir -p "$(dirname "$sysroot")"
debs=$(mktemp -d "${sysroot%/}.debs.XXXXXX")
fresh=${sysroot%/}.new
trap 'rm -rf "$debs" "$fresh"' EXIT
chown _apt "$debs" 2>/dev/null || true  # apt downloads as _apt where it can
(cd "$debs" && apt-get download -qq "${armel_packages[@]/%/:armel}")
rm -rf "$fresh"
mkdir -p "$fresh"
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$fresh"
done
echo "${armel_packages[*]}" >"$fresh/.ostavin-packages"
rm -rf "$sysroot"
mv "$fresh" "$sysroot"
echo "armel sysroot: made in $sysroot"
