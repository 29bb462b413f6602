#!/usr/bin/env bash
# Checks the ways of running many servers (README, "Running many servers"):
# - the template unit ostavin-server@NAME with ostavin-netns@NAME, as installed, verified by systemd;
# - ostavin-netns itself: two instances on one "host" (a network and mount namespace of this test,
#   so this machine's network is untouched), each server answering on its own forwarded port;
# - the container image: its root holds no shell, the server runs from it chrooted in a network
#   namespace and answers peers; the image is built with buildah;
# - the Kubernetes fleet manifest: valid YAML with host ports and the handshake readiness probe.
#   scripts/fleet-test.sh [BUILD_DIR]    a native build tree; default build-ci
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-ci}
[[ -f $build/CMakeCache.txt ]] || cmake --preset ci >/dev/null
cmake --build "$build" -j2 --target ostavin-server ostavin-cli >/dev/null

label=fleet
source scripts/checks.sh  # the script runs from the repository root

needed=()
command -v nft >/dev/null || needed+=(nftables)
command -v buildah >/dev/null || needed+=(buildah)
python3 -c 'import yaml' 2>/dev/null || needed+=(python3-yaml)
command -v systemd-analyze >/dev/null || needed+=(systemd)
install_needed "${needed[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# --- the template unit
stage=$scratch/usr
cmake --install "$build" --prefix "$stage" --component server >/dev/null
units=$stage/lib/systemd/system
unit_verifies() {  # verify exits 0 even when it could not parse a line, so any word about the unit counts
  local report
  report=$(systemd-analyze verify "$1" 2>&1) || { echo "$report"; return 1; }
  ! grep -i "ostavin" <<<"$report"
}
check "systemd-analyze verifies ostavin-server@a.service" unit_verifies "$units/ostavin-server@a.service"
check "systemd-analyze verifies ostavin-netns@a.service" unit_verifies "$units/ostavin-netns@a.service"
template=$(cat "$units/ostavin-server@.service")
for line in "NetworkNamespacePath=/run/netns/ostavin-%i" "BindsTo=ostavin-netns@%i.service" \
            "ExecStart=$stage/bin/ostavin-server" Type=notify DynamicUser=yes; do
  check "the template unit says $line" grep -qxF -- "$line" <<<"$template"
done
check "the template unit keeps the sandboxing rated OK" bash -c \
  'systemd-analyze security --offline=yes "$1" 2>&1 | grep "Overall exposure level" | awk "{ exit !(\$(NF-2) <= 2.0) }"' \
  - "$units/ostavin-server@.service"

# --- ostavin-netns: two instances on one host. The host is a network namespace of this test; a
# private /run/netns keeps the instances' namespaces out of this machine's list.
cat >"$scratch/two-instances.sh" <<'HOST'
set -euo pipefail
server=$1 netns_tool=$2 logs=$3
source scripts/checks.sh
label="fleet (two instances)"
mount --make-rprivate /
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip link set lo up
answers() {  # address, port: the server behind it admits us as its first peer (ID 0)
  local reply
  reply=$(timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"; printf "\x00\x00\x0b\x00revision 3" >&3; dd bs=1 count=6 status=none <&3 | od -An -tx1 | tr -d " \n"' - "$1" "$2" 2>/dev/null) || true
  [[ $reply == 002800010000 ]]
}
refuses() { ! answers "$@"; }
pids=()
stop_servers() {
  ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_servers; "$netns_tool" down a; "$netns_tool" down b' EXIT
check "ostavin-netns makes instance a on port 6201" "$netns_tool" up a 6201
check "ostavin-netns makes instance b on port 6202" "$netns_tool" up b 6202
for name in a b; do
  ip netns exec "ostavin-$name" "$server" </dev/null >"$logs/instance-$name.log" 2>&1 &
  pids+=($!)
done
# Each instance's host-side address, as ostavin-netns derives it from the port.
host_a=100.64.$((6201 * 4 / 256 % 256)).$((6201 * 4 % 256 + 1))
host_b=100.64.$((6202 * 4 / 256 % 256)).$((6202 * 4 % 256 + 1))
for _ in {1..50}; do answers "$host_a" 6201 && break; sleep 0.1; done
check "instance a answers on port 6201, as its own first peer" answers "$host_a" 6201
# With a peer of a's still connected, b admits us as its first: b is a server of its own.
exec {held}<>"/dev/tcp/$host_a/6201"
printf '\x00\x00\x0b\x00revision 3' >&"$held"
timeout 5 dd bs=1 count=6 status=none <&"$held" >/dev/null || true
check "instance b answers on port 6202, as its own first peer" answers "$host_b" 6202
exec {held}>&-
check "nothing answers on port 6123 of the host" refuses "$host_a" 6123
check "UDP port 6201 is forwarded too" bash -c 'nft list table ip ostavin-a | grep -q "udp dport 6201 dnat to"'
stop_servers
"$netns_tool" down a
check "ostavin-netns down removes instance a's namespace" bash -c '! ip netns list | grep -qw ostavin-a'
check "ostavin-netns down removes instance a's forwarding" bash -c '! nft list table ip ostavin-a 2>/dev/null'
check "instance b stays" bash -c 'ip netns list | grep -qw ostavin-b'
echo "$label: $passed passed, $failed failed"
((failed == 0))
HOST
check "two instances run side by side behind their forwarded ports" \
  unshare --mount --net --fork bash "$scratch/two-instances.sh" "$build/src/ostavin-server" packaging/fleet/ostavin-netns "$scratch"

# --- the container image
image=$scratch/image
scripts/image-root.sh "$build" "$image"
root=$image/root
files=$(cd "$root" && find . -type f | sort)
echo "fleet: the image holds $(wc -l <<<"$files") files, $(du -sh "$root" | cut -f1)"
check "the image has no shell" bash -c '! test -e "$1/bin/sh"' - "$root"
check "the image holds only the two programs and libraries" \
  bash -c '! grep -v -e "^./usr/bin/ostavin-server$" -e "^./usr/bin/ostavin-cli$" -e "\.so[.0-9]*$" <<<"$1"' - "$files"
check "the server runs from the image's root and answers peers" \
  scripts/server-smoke.sh --peers 3 --label image chroot "$root" /usr/bin/ostavin-server
check "the probe runs from the image's root" bash -c 'chroot "$1" /usr/bin/ostavin-cli --help | grep -q -- --name' - "$root"
# vfs: the storage that works on any file system, also inside a container.
export STORAGE_DRIVER=vfs
if buildah --storage-driver vfs build --quiet -t ostavin-server:ci "$image" >"$scratch/buildah.log" 2>&1; then
  check "buildah builds the image" true
  config=$(buildah --storage-driver vfs inspect --type image ostavin-server:ci)
  check "the image starts the server as an unprivileged user" \
    bash -c 'grep -q "\"User\": \"65534:65534\"" <<<"$1" && grep -q "/usr/bin/ostavin-server" <<<"$1"' - "$config"
  buildah --storage-driver vfs rmi ostavin-server:ci >/dev/null 2>&1 || true
else
  cat "$scratch/buildah.log"
  check "buildah builds the image" false
fi

# --- the Kubernetes manifest
manifest=packaging/kubernetes/ostavin-fleet.yaml
check "the fleet manifest is valid YAML with host ports and the handshake probe" python3 - "$manifest" <<'PY'
import sys, yaml
def containers(node):  # every container list, wherever the kind of object puts it
    if isinstance(node, dict):
        yield from node.get("containers", [])
        for value in node.values():
            yield from containers(value)
    elif isinstance(node, list):
        for value in node:
            yield from containers(value)
ports, probes = set(), []
for c in containers(list(yaml.safe_load_all(open(sys.argv[1])))):
    ports |= {(p["hostPort"], p["protocol"]) for p in c.get("ports", []) if "hostPort" in p}
    probes.append(c.get("readinessProbe", {}).get("exec", {}).get("command", []))
assert {(6123, "TCP"), (6123, "UDP")} <= ports, ports
assert any(p[:2] == ["/usr/bin/ostavin-cli", "--probe"] for p in probes), probes
PY

echo "fleet: $passed passed, $failed failed"
((failed == 0))
