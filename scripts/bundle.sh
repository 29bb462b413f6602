#!/usr/bin/env bash
# Makes the self-contained armel bundle from an armel build: the stripped server, the libraries
# it loads (SFML's network and system modules, the C and C++ runtime) and armel's loader, with
# the launcher, a service unit and a README.
#   scripts/bundle.sh BUILD_DIR [OUT_DIR]    OUT_DIR defaults to BUILD_DIR/bundle
# Prints the path of the .tar.gz it made.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/bundle.sh BUILD_DIR [OUT_DIR]}
out=${2:-$build/bundle}
sysroot=$(sed -n 's/^OSTAVIN_ARMEL_SYSROOT:PATH=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $sysroot ]] || { echo "$build is not an armel build (cmake/armel-toolchain.cmake)" >&2; exit 1; }
library_dirs=("$sysroot/usr/lib/arm-linux-gnueabi" /usr/arm-linux-gnueabi/lib)
name=ostavin-server-armel-$version
folder=$out/$name

rm -rf "$folder"
mkdir -p "$folder/lib"
arm-linux-gnueabi-strip -o "$folder/lib/ostavin-server" "$build/src/ostavin-server"

# Every library that the server needs, and what those need in turn, under the name it is
# asked for.
needed() { arm-linux-gnueabi-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
queue=("$folder/lib/ostavin-server")
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for library in $(needed "$file"); do
    [[ -e $folder/lib/$library ]] && continue
    found=
    for dir in "${library_dirs[@]}"; do
      if [[ -e $dir/$library ]]; then found=$dir/$library; break; fi
    done
    [[ -n $found ]] || { echo "bundle: $library not found in ${library_dirs[*]}" >&2; exit 1; }
    cp -L "$found" "$folder/lib/$library"
    queue+=("$folder/lib/$library")
  done
done
interpreter=$(arm-linux-gnueabi-readelf -l "$folder/lib/ostavin-server" | sed -n 's/.*interpreter: \(.*\)\]/\1/p')
[[ -e $folder/lib/$(basename "$interpreter") ]] || cp -L "/usr/arm-linux-gnueabi/lib/$(basename "$interpreter")" "$folder/lib/"

install -m 755 packaging/bundle/ostavin-server "$folder/ostavin-server"
install -m 644 packaging/bundle/README "$folder/README"
# The unit of the package, for the bundle's place. SystemCallArchitectures=native is left out:
# on a 64-bit kernel (Pi 3 and later with a 64-bit OS) "native" would refuse this 32-bit program.
sed -e "s|@OSTAVIN_SERVER@|/opt/ostavin-server/ostavin-server|" \
  -e "s|^Documentation=.*|Documentation=file:///opt/ostavin-server/README|" -e '/^SystemCallArchitectures=/d' \
  packaging/ostavin-server.service.in >"$folder/ostavin-server.service"

tar -C "$out" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
