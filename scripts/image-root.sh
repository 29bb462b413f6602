#!/usr/bin/env bash
# Lays out the container image's build folder from a native build: the Containerfile and root/,
# which holds the stripped server, its supervisor (ostavin-supervise), its readiness probe
# (ostavin-cli --probe) and the WebSocket gateway for browsers (ostavin-gateway), every library they load (as the loader resolves them) and the loader, each
# at its path on this system, and nothing more.
#   scripts/image-root.sh BUILD_DIR IMAGE_DIR
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/image-root.sh BUILD_DIR IMAGE_DIR}
image=${2:?usage: scripts/image-root.sh BUILD_DIR IMAGE_DIR}
root=$image/root

rm -rf "$image"
mkdir -p "$root/usr/bin"
strip -o "$root/usr/bin/ostavin-server" "$build/src/ostavin-server"
strip -o "$root/usr/bin/ostavin-cli" "$build/tools/cli/ostavin-cli"
strip -o "$root/usr/bin/ostavin-supervise" "$build/tools/supervise/ostavin-supervise"
strip -o "$root/usr/bin/ostavin-gateway" "$build/tools/gateway/ostavin-gateway"
# ldd lists the libraries the loader maps, the transitive ones too, and the loader itself.
ldd "$root/usr/bin/ostavin-server" "$root/usr/bin/ostavin-cli" "$root/usr/bin/ostavin-supervise" \
  "$root/usr/bin/ostavin-gateway" |
  awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | sort -u |
  while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
cp packaging/container/Containerfile "$image/Containerfile"
