#!/usr/bin/env bash
# Checks installation without changing this machine's packages: `cmake --install` into a scratch
# folder, where small programs must find and link the installed client library and its C interface;
# then the Debian packages that CPack makes (ostavin-server, ostavin-cli, libostavin-client-dev,
# libostavin1, python3-ostavin, ostavin-gateway): what is in them, lintian's verdict, and, in a throw-away root (a
# copy-on-write overlay of this system, in mount and network namespaces of its own), dpkg installing
# them, the installed unit verified, the installed server answering peers, programs built against
# the installed libraries, the installed Python package talking to the installed server, the
# installed gateway answering, and dpkg purging them.
#   scripts/package-test.sh [BUILD_DIR]    a native build tree; default build-ci (the ci preset)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-ci}
[[ -f $build/CMakeCache.txt ]] || cmake --preset ci >/dev/null
cmake --build "$build" -j2 >/dev/null

label=package
source scripts/checks.sh  # the script runs from the repository root

needed=()
command -v systemd-analyze >/dev/null || needed+=(systemd)
command -v lintian >/dev/null || needed+=(lintian)
[[ -x /usr/bin/python3 ]] || needed+=(python3)  # python3-ostavin's interpreter
install_needed "${needed[@]}"

contains() { grep -qx -- "$2" <<<"$1"; }
lacks() { ! grep -q -- "$2" <<<"$1"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The consumer of the client library: built against the scratch install here, against the
# installed package in the throw-away root.
mkdir "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C CXX)
find_package(ostavinClient REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE ostavin::client)
add_executable(c-consumer main.c)
target_link_libraries(c-consumer PRIVATE ostavin::c)
CMAKE
printf '#include <ostavin/Client.h>\nint main() { return sizeof(ostavin::client::Client) > 0 ? 0 : 1; }\n' \
  >"$scratch/consumer/main.cpp"
# The C interface's consumer: the library it loads is the one of its header, and it answers.
cat >"$scratch/consumer/main.c" <<'C'
#include <ostavin/ostavin.h>
#include <string.h>
int main(void) {
  ostavin_client* client = NULL;
  if (ostavin_version() != ((OSTAVIN_VERSION_MAJOR << 16) | (OSTAVIN_VERSION_MINOR << 8) | OSTAVIN_VERSION_PATCH) ||
      strcmp(ostavin_result_name(OSTAVIN_TOO_LARGE), "too large") != 0 ||
      ostavin_client_create(NULL, &client) != OSTAVIN_OK ||
      ostavin_send_channel_message(client, 0, 0, "hi", 2) != OSTAVIN_NOT_CONNECTED)
    return 1;
  ostavin_client_destroy(client);
  return 0;
}
C
consumer_builds() {  # source folder, build folder, prefix path (may be empty)
  cmake -S "$1" -B "$2" ${3:+-DCMAKE_PREFIX_PATH="$3"} >/dev/null && cmake --build "$2" >/dev/null &&
    "$2/consumer" && "$2/c-consumer"
}
pkg_config_consumer_builds() {  # C source, program to make, prefix installed into
  local flags
  flags=$(PKG_CONFIG_PATH="$3/lib/pkgconfig" pkg-config --cflags --libs ostavin) &&
    cc "$1" -o "$2" $flags && LD_LIBRARY_PATH="$3/lib" "$2"
}

stage=$scratch/usr
check "cmake --install puts everything in place" bash -c 'cmake --install "$1" --prefix "$2" >/dev/null' - "$build" "$stage"
for path in bin/ostavin-server bin/ostavin-cli include/ostavin/Client.h lib/systemd/system/ostavin-server.service \
            include/ostavin/ostavin.h lib/libostavin.so.1 lib/pkgconfig/ostavin.pc lib/python3/dist-packages/ostavin/client.py; do
  check "it installs $path" test -e "$stage/$path"
done
check "the installed unit starts the server where it was installed" \
  grep -qx "ExecStart=$stage/bin/ostavin-server" "$stage/lib/systemd/system/ostavin-server.service"
check "programs find, link and run the installed client library and its C interface (CMake)" \
  consumer_builds "$scratch/consumer" "$scratch/consumer-stage" "$stage"
check "pkg-config's file names the prefix installed into" grep -qx "prefix=$stage" "$stage/lib/pkgconfig/ostavin.pc"
check "a C program builds with pkg-config against the installed C interface and runs" \
  pkg_config_consumer_builds "$scratch/consumer/main.c" "$scratch/pkg-config-consumer" "$stage"

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
architecture=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
server=$build/ostavin-server_${version}_$architecture.deb
cli=$build/ostavin-cli_${version}_$architecture.deb
dev=$build/libostavin-client-dev_${version}_$architecture.deb
library=$build/libostavin1_${version}_$architecture.deb
python=$build/python3-ostavin_${version}_all.deb
gateway=$build/ostavin-gateway_${version}_$architecture.deb
debs=("$server" "$cli" "$dev" "$library" "$python" "$gateway")
check "CPack makes exactly the server, cli, client library, C library, Python and gateway packages" \
  equal "$(cd "$build" && ls ./*.deb | sort)" "$(printf './%s\n' "${debs[@]##*/}" | sort)"
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || continue
  echo "package: built $deb ($(stat -c %s "$deb") bytes)"
  package=$(dpkg-deb -f "$deb" Package)
  contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  check "$package: the maintainer has an address" grep -q '<[^@>]*@[^>]*>' <(dpkg-deb -f "$deb" Maintainer)
  check "$package: it carries its copyright" contains "$contents" "./usr/share/doc/$package/copyright"
  check "$package: it carries its changelog" contains "$contents" "./usr/share/doc/$package/changelog.gz"
  check "$package: the load generator is not in it" lacks "$contents" ostavin-bench
done

server_contents=$(dpkg-deb -c "$server" | awk '{ print $6 }')
unit=$(dpkg-deb --fsys-tarfile "$server" | tar -xO ./usr/lib/systemd/system/ostavin-server.service)
depends=$(dpkg-deb -f "$server" Depends)
echo "package: ostavin-server depends on $depends"
check "ostavin-server: its dependencies come from dpkg-shlibdeps (SFML's network module, libc6)" \
  bash -c 'grep -q "libsfml-network2.5" <<<"$1" && grep -q "libc6 (>=" <<<"$1"' - "$depends"
check "ostavin-server: it holds the server in /usr/bin" contains "$server_contents" ./usr/bin/ostavin-server
check "ostavin-server: it holds the supervisor for fleets in /usr/bin" contains "$server_contents" ./usr/bin/ostavin-supervise
check "ostavin-server: it holds the unit in /usr/lib/systemd/system" \
  contains "$server_contents" ./usr/lib/systemd/system/ostavin-server.service
check "ostavin-server: the unit starts the installed server" contains "$unit" ExecStart=/usr/bin/ostavin-server
for setting in Type=notify WatchdogSec=15s StandardInput=null Restart=on-failure DynamicUser=yes; do
  check "ostavin-server: the unit says $setting" contains "$unit" "$setting"
done
check "ostavin-server: its maintainer scripts use deb-systemd-helper" \
  bash -c 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./postinst | grep -q "deb-systemd-helper update-state"' - "$server"
check "ostavin-cli: it holds the terminal client" contains "$(dpkg-deb -c "$cli" | awk '{ print $6 }')" ./usr/bin/ostavin-cli
dev_contents=$(dpkg-deb -c "$dev" | awk '{ print $6 }')
for path in ./usr/include/ostavin/Client.h ./usr/lib/libostavin-client.a ./usr/lib/cmake/ostavinClient/ostavinClientConfig.cmake \
            ./usr/include/ostavin/ostavin.h ./usr/lib/libostavin.so ./usr/lib/pkgconfig/ostavin.pc; do
  check "libostavin-client-dev: it holds $path" contains "$dev_contents" "$path"
done
check "libostavin-client-dev: pkg-config's file names /usr" \
  bash -c 'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/lib/pkgconfig/ostavin.pc | grep -qx prefix=/usr' - "$dev"
check "libostavin-client-dev: it needs the shared library of its own version" \
  equal "$(dpkg-deb -f "$dev" Depends)" "libostavin1 (= $version)"
library_contents=$(dpkg-deb -c "$library" | awk '{ print $6 }')
check "libostavin1: it holds the library under its SONAME" contains "$library_contents" ./usr/lib/libostavin.so.1
check "libostavin1: the link for the linker is in the development package, not here" \
  lacks "$library_contents" ./usr/lib/libostavin.so\$
check "libostavin1: it has a shlibs file for the packages built against it" \
  equal "$(dpkg-deb --ctrl-tarfile "$library" | tar -xO ./shlibs)" "libostavin 1 libostavin1 (>= $version)"
check "libostavin1: its dependencies come from dpkg-shlibdeps (the C++ runtime, libc6)" \
  bash -c 'grep -q "libstdc++6" <<<"$1" && grep -q "libc6 (>=" <<<"$1"' - "$(dpkg-deb -f "$library" Depends)"
python_contents=$(dpkg-deb -c "$python" | awk '{ print $6 }')
for module in __init__ client events protocol; do
  check "python3-ostavin: it holds ostavin/$module.py" \
    contains "$python_contents" "./usr/lib/python3/dist-packages/ostavin/$module.py"
done
check "python3-ostavin: it is for every architecture and needs no shared library" \
  bash -c '[[ $(dpkg-deb -f "$1" Architecture) == all ]] && ! grep -q "libostavin1" <<<"$(dpkg-deb -f "$1" Depends)"' - "$python"

gateway_contents=$(dpkg-deb -c "$gateway" | awk '{ print $6 }')
gateway_unit=$(dpkg-deb --fsys-tarfile "$gateway" | tar -xO ./usr/lib/systemd/system/ostavin-gateway.service)
check "ostavin-gateway: it holds the gateway in /usr/bin" contains "$gateway_contents" ./usr/bin/ostavin-gateway
check "ostavin-gateway: it holds its manual" contains "$gateway_contents" ./usr/share/doc/ostavin-gateway/gateway.md
check "ostavin-gateway: the unit starts the installed gateway with the options of /etc/default" \
  contains "$gateway_unit" 'ExecStart=/usr/bin/ostavin-gateway $OSTAVIN_GATEWAY_OPTIONS'
for setting in StandardInput=null Restart=on-failure DynamicUser=yes; do
  check "ostavin-gateway: the unit says $setting" contains "$gateway_unit" "$setting"
done
check "ostavin-gateway: its dependencies come from dpkg-shlibdeps (the C++ runtime, libc6), not SFML" \
  bash -c 'grep -q "libstdc++6" <<<"$1" && grep -q "libc6 (>=" <<<"$1" && ! grep -q sfml <<<"$1"' - \
  "$(dpkg-deb -f "$gateway" Depends)"

# lintian's tags that do not apply: the programs have --help but no manual pages yet, and the
# version is the project's own (a native package) without a Debian revision. CPack writes an
# ldconfig call into a library package's maintainer scripts beside the trigger that Debian asks
# for; and every package installs into /usr/lib rather than the multiarch folder, so pkg-config's
# file is not found by the cross-compilation wrapper.
lintian_allowed=(no-manual-page maintscript-calls-ldconfig pkg-config-unavailable-for-cross-compilation)
lintian_clean() {
  local report
  # (as root it says that it had rather not be root: that line is no finding)
  report=$(lintian --fail-on error,warning --suppress-tags "$(IFS=,; echo "${lintian_allowed[*]}")" "$@" 2>&1 |
           grep -v "running with root privileges is not recommended"; exit "${PIPESTATUS[0]}") ||
    { echo "$report"; return 1; }
  [[ -z $report ]] || echo "$report"
}
check "lintian finds no error or warning in the packages" lintian_clean "${debs[@]}"

# The throw-away root: this system seen through an overlay whose changes live in a tmpfs of a
# private mount namespace, so dpkg's database, /usr and /etc of the machine stay as they were.
# A fresh /run hides systemd, so the maintainer scripts do what they do when no systemd runs.
packages=(ostavin-server ostavin-cli libostavin-client-dev libostavin1 python3-ostavin ostavin-gateway)
known_before=$(dpkg-query -W -f='${Package}\n' "${packages[@]}" 2>/dev/null || true)
mkdir "$scratch/root"
cp "${debs[@]}" scripts/server-smoke.sh scripts/checks.sh "$scratch/root/"
cp -r "$scratch/consumer" "$scratch/root/consumer"
cat >"$scratch/root/in-root.sh" <<'ROOT'
set -euo pipefail
cd /tmp/packages
label="package (throw-away root)"
source ./checks.sh
unit=/usr/lib/systemd/system/ostavin-server.service
unit_verifies() {  # verify exits 0 even when it could not parse a line, so any word about the unit counts
  local report
  report=$(systemd-analyze verify "$1" 2>&1) || { echo "$report"; return 1; }
  ! grep -i "ostavin" <<<"$report"
}
exposure_is_ok() {  # systemd's own rating of the sandboxing: "OK" is 2.0 or less
  local line
  line=$(systemd-analyze security --offline=yes "$1" 2>&1 | grep "Overall exposure level") || return 1
  echo "$label: ${line#→ }"
  awk '{ exit !($(NF-2) <= 2.0) }' <<<"$line"
}
check "dpkg installs the six packages" dpkg -i ./*.deb
for package in ostavin-server ostavin-cli libostavin-client-dev libostavin1 python3-ostavin ostavin-gateway; do
  check "dpkg knows $package as installed" equal "$(dpkg-query -W -f='${Status}' "$package")" "install ok installed"
done
check "systemd-analyze verifies the installed unit" unit_verifies "$unit"
check "the unit's sandboxing rates as OK" exposure_is_ok "$unit"
gateway_unit=/usr/lib/systemd/system/ostavin-gateway.service
check "systemd-analyze verifies the installed gateway's unit" unit_verifies "$gateway_unit"
check "the gateway unit's sandboxing rates as OK" exposure_is_ok "$gateway_unit"
check "the installed server answers peers" env OSTAVIN_SMOKE_NETNS=1 ./server-smoke.sh --peers 3 --label installed /usr/bin/ostavin-server
check "the installed terminal client runs" bash -c '/usr/bin/ostavin-cli --help | grep -q -- --name'
check "programs build against the installed client library and its C interface (CMake)" \
  bash -c 'cmake -S consumer -B consumer/build >/dev/null && cmake --build consumer/build >/dev/null &&
           consumer/build/consumer && consumer/build/c-consumer'
check "a C program builds against the installed C interface with pkg-config" \
  bash -c 'cc consumer/main.c -o c-consumer $(pkg-config --cflags --libs ostavin) && ./c-consumer'
# This root has a network of its own: the installed server takes port 6123 here.
python_session() {
  /usr/bin/ostavin-server </dev/null >/dev/null &
  local server=$! status=0
  /usr/bin/python3 - <<'PY' || status=$?  # Debian's, which reads /usr/lib/python3/dist-packages
import time

import ostavin

deadline = time.monotonic() + 5


def next_of(client, kind):
    while time.monotonic() < deadline:
        for event in client.poll():
            if isinstance(event, kind):
                return event
        time.sleep(0.01)
    raise SystemExit(f"no {kind}")


def connected(name):
    while True:  # the server may still be starting
        client = ostavin.Client()
        client.connect("127.0.0.1", 6123)
        if isinstance(next_of(client, (ostavin.Connected, ostavin.Disconnected)), ostavin.Connected):
            client.set_name(name)
            client.join_channel("lobby")
            next_of(client, ostavin.ChannelJoined)
            return client
        client.close()
        time.sleep(0.05)


with connected("ann") as ann, connected("bob") as bob:
    next_of(ann, ostavin.MemberUpdate)
    ann.send_channel_message(ostavin.ChannelId(0), "hello from an installed package")
    ann.flush()
    message = next_of(bob, ostavin.ChannelMessage)
    assert message.text == "hello from an installed package", message
PY
  kill "$server"
  wait "$server" 2>/dev/null
  return "$status"
}
check "the installed Python package talks to the installed server" python_session
# A plain request to the installed gateway: it listens on its port and answers as it should.
gateway_answers() {
  /usr/bin/ostavin-gateway </dev/null >/dev/null &
  local gateway=$! status=0
  /usr/bin/python3 - <<'PY' || status=$?
import socket
import time

deadline = time.monotonic() + 5
while True:
    try:
        connection = socket.create_connection(("127.0.0.1", 6180), timeout=2)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.05)
connection.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
answer = connection.recv(4096)
assert answer.startswith(b"HTTP/1.1 426 Upgrade Required\r\n"), answer
PY
  kill "$gateway"
  wait "$gateway" 2>/dev/null
  return "$status"
}
check "the installed gateway answers on its port" gateway_answers
check "dpkg purges them" dpkg --purge ostavin-server ostavin-cli libostavin-client-dev libostavin1 python3-ostavin ostavin-gateway
check "nothing of them is left" bash -c '! test -e /usr/bin/ostavin-server && ! test -e "$1" && ! test -e /usr/include/ostavin && ! test -e /usr/share/doc/ostavin-server && ! test -e /usr/lib/libostavin.so.1 && ! test -e /usr/lib/python3/dist-packages/ostavin && ! test -e /usr/bin/ostavin-gateway && ! test -e "$2"' - "$unit" "$gateway_unit"
echo "$label: $passed passed, $failed failed"
((failed == 0))
ROOT
in_throwaway_root() {  # folder to copy to /tmp/packages, script there to run, empty folder for the layers
  unshare --mount --net --fork bash -euo pipefail -c '
    mount --make-rprivate /
    layers=$3
    mount -t tmpfs tmpfs "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
    root=$layers/root
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    for folder in tmp run; do mount -t tmpfs tmpfs "$root/$folder"; done
    mkdir -p "$root/run/lock" "$root/tmp/packages"
    cp -r "$1"/. "$root/tmp/packages/"
    ip link set lo up
    chroot "$root" /bin/bash "/tmp/packages/$2"
  ' - "$@"
}
mkdir "$scratch/layers"
check "in a throw-away root the packages install, run and purge" in_throwaway_root "$scratch/root" in-root.sh "$scratch/layers"
check "this machine's package database is as it was" \
  equal "$(dpkg-query -W -f='${Package}\n' "${packages[@]}" 2>/dev/null || true)" "$known_before"

echo "package: $passed passed, $failed failed"
((failed == 0))
