#!/usr/bin/env bash
# Checks installation: `cmake --install` into a scratch folder, where a small program must find and
# link the installed client library; then the server's Debian package, built with CPack: what is
# in it, `dpkg -i` on this machine, the installed service unit verified, the installed server
# started and checked from outside (scripts/server-smoke.sh); then the package is removed again.
#   scripts/package-test.sh [BUILD_DIR]    a native build tree; default build-pkg, made if missing
# Run it after the test suites, never beside them: the installed server listens on port 6123.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-pkg}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTAVIN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
if ! command -v systemd-analyze >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd >/dev/null
fi

label=package
source scripts/checks.sh  # the script runs from the repository root
contains() { grep -qx -- "$2" <<<"$1"; }
# verify exits 0 even when it could not parse a line, so any word about the unit counts too.
unit_verifies() {
  local report
  report=$(systemd-analyze verify "$1" 2>&1) || { echo "$report"; return 1; }
  ! grep -i "ostavin" <<<"$report"
}
exposure_is_ok() {  # systemd's own rating of the sandboxing: "OK" is 2.0 or less
  local line
  line=$(systemd-analyze security --offline=yes "$1" 2>&1 | grep "Overall exposure level") || return 1
  echo "package: ${line#→ }"
  awk '{ exit !($(NF-2) <= 2.0) }' <<<"$line"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stage=$scratch/usr
check "cmake --install puts everything in place" bash -c 'cmake --install "$1" --prefix "$2" >/dev/null' - "$build" "$stage"
for path in bin/ostavin-server bin/ostavin-cli include/ostavin/Client.h lib/systemd/system/ostavin-server.service; do
  check "it installs $path" test -e "$stage/$path"
done
check "the installed unit starts the server where it was installed" \
  grep -qx "ExecStart=$stage/bin/ostavin-server" "$stage/lib/systemd/system/ostavin-server.service"
mkdir "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
find_package(ostavinClient REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE ostavin::client)
CMAKE
printf '#include <ostavin/Client.h>\nint main() { return sizeof(ostavin::client::Client) > 0 ? 0 : 1; }\n' \
  >"$scratch/consumer/main.cpp"
check "a program finds, links and runs the installed client library" bash -c \
  'cmake -S "$1" -B "$1/build" -DCMAKE_PREFIX_PATH="$2" >/dev/null && cmake --build "$1/build" >/dev/null && "$1/build/consumer"' \
  - "$scratch/consumer" "$stage"

rm -f "$build"/ostavin-server_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
architecture=$(dpkg --print-architecture)
deb=$build/ostavin-server_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")_$architecture.deb
echo "package: built $deb ($(stat -c %s "$deb") bytes)"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/ostavin-server.service)
check "it is the ostavin-server package for $architecture" \
  equal "$(dpkg-deb -f "$deb" Package Architecture)" $'Package: ostavin-server\nArchitecture: '"$architecture"
check "it depends on SFML's network module" grep -q "libsfml-network2.5" <(dpkg-deb -f "$deb" Depends)
check "it holds the server in /usr/bin" contains "$contents" ./usr/bin/ostavin-server
check "it holds the unit in /usr/lib/systemd/system" contains "$contents" ./usr/lib/systemd/system/ostavin-server.service
check "the unit starts the installed server" contains "$unit" ExecStart=/usr/bin/ostavin-server
for setting in StandardInput=null Restart=on-failure DynamicUser=yes; do
  check "the unit says $setting" contains "$unit" "$setting"
done

installed_before=$(dpkg-query -W -f='${Status}' ostavin-server 2>/dev/null || true)
check "dpkg installs it" dpkg -i "$deb"
check "dpkg knows it as installed" equal "$(dpkg-query -W -f='${Status}' ostavin-server)" "install ok installed"
check "systemd-analyze verifies the installed unit" unit_verifies /usr/lib/systemd/system/ostavin-server.service
check "the unit's sandboxing rates as OK" exposure_is_ok /usr/lib/systemd/system/ostavin-server.service
check "the installed server answers peers" scripts/server-smoke.sh --peers 3 --label installed /usr/bin/ostavin-server
if [[ $installed_before != "install ok installed" ]]; then
  check "dpkg removes it" dpkg --purge ostavin-server
  check "nothing of it is left" bash -c '! test -e /usr/bin/ostavin-server && ! test -e /usr/lib/systemd/system/ostavin-server.service'
else
  echo "package: it was installed before this test, so it stays installed (now this build)"
fi

echo "package: $passed passed, $failed failed"
((failed == 0))
