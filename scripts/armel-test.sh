#!/usr/bin/env bash
# Cross-builds the server for Debian armel (the ARMv6 of the Raspberry Pi Zero and 1), runs its
# tests under qemu-arm emulating that core, makes the self-contained bundle and the armel package,
# and checks the bundle from outside under the same emulation, with its peak memory.
#   scripts/armel-test.sh    builds in build-armel (the armel preset)
set -euo pipefail
cd "$(dirname "$0")/.."

emulator="qemu-arm -cpu arm1176"
build=build-armel  # the armel preset's folder

started=$(date +%s)
scripts/armel-sysroot.sh
# The server with its packaged changelog, the unit, loopback and allocation tests, the client
# library's and the terminal client's (the preset lists them); not the benchmark, a tool for the
# developer's machine.
cmake --preset armel >/dev/null
echo "armel: cross-building"
cmake --build --preset armel >/dev/null

label=armel
source scripts/checks.sh  # the script runs from the repository root

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
server=$build/src/ostavin-server
cpu=$(arm-linux-gnueabi-readelf -A "$server" | sed -n 's/^ *Tag_CPU_arch: //p')
arm-linux-gnueabi-strip -o "$scratch/stripped" "$server"
echo "armel: ostavin-server is $(stat -c %s "$server") bytes, $(stat -c %s "$scratch/stripped") stripped; built for $cpu"
# v6KZ is the ARM1176; anything from v7 on would die with an illegal instruction on a Pi Zero.
check "the server is built for the ARM1176 (v6KZ)" equal "$cpu" v6KZ

echo "armel: running the tests under $emulator ($(qemu-arm --version | head -1))"
ctest --preset armel

bundle=$(scripts/bundle.sh "$build")
echo "armel: bundle $bundle ($(stat -c %s "$bundle") bytes)"
unpacked=$scratch/bundle
mkdir "$unpacked"
tar -C "$unpacked" -xzf "$bundle"
folder=$(echo "$unpacked"/ostavin-server-armel-*)
sed "s|/opt/ostavin-server/|$folder/|" "$folder/ostavin-server.service" >"$unpacked/ostavin-server.service"
check "systemd-analyze verifies the bundle's unit" \
  bash -c '! systemd-analyze verify "$1" 2>&1 | grep -i ostavin' - "$unpacked/ostavin-server.service"
# Through the launcher and nothing else: no -L for the emulator, so every library comes from the bundle.
check "the bundle's server answers peers under $emulator" env OSTAVIN_EMULATOR="$emulator" \
  scripts/server-smoke.sh --peers 8 --label "armel bundle" "$folder/ostavin-server"

rm -f "$build"/ostavin-server_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(echo "$build"/ostavin-server_*_armel.deb)
echo "armel: package $deb ($(stat -c %s "$deb") bytes)"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/ostavin-server >"$scratch/packaged"
check "the armel package holds an ARM server" \
  equal "$(arm-linux-gnueabi-readelf -h "$scratch/packaged" | sed -n 's/^ *Machine: *//p')" ARM
check "the armel package is for armel" equal "$(dpkg-deb -f "$deb" Architecture)" armel
command -v lintian >/dev/null || install_needed lintian
# (as root lintian says that it had rather not be root: that line is no finding)
check "lintian finds no error or warning in the armel package" bash -c \
  'lintian --fail-on error,warning --suppress-tags no-manual-page "$1" 2>&1 | grep -v "root privileges"; exit "${PIPESTATUS[0]}"' - "$deb"

echo "armel: took $(($(date +%s) - started)) s"
echo "armel: $passed passed, $failed failed"
((failed == 0))
