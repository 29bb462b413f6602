#!/usr/bin/env bash
# Checks the ways of running many servers (README, "Running many servers"):
# - the template unit ostavin-server@NAME with ostavin-netns@NAME, as installed, verified by systemd;
# - ostavin-netns itself: two instances on one "host" (a network and mount namespace of this test,
#   so this machine's network is untouched), each server answering on its own forwarded port;
# - the README's fleet section: each command an operator types there, run as typed where no
#   cluster or registry is needed (the image built with buildah, the supervisor and its metrics);
# - the container image: its root holds no shell, the server runs from it chrooted in a network
#   namespace and answers peers, alone and under its supervisor;
# - the Agones fleet and allocation: validated against Agones' Fleet schema
#   (packaging/agones/schemas), held to what the server and its supervisor do;
# - the Agones allocations (a server with a place, the server of a room, a server for a new room)
#   and the autoscaler: validated against schemas written from Agones' API reference (Agones
#   publishes no schema of these here), broken variants caught;
# - the Kubernetes DaemonSet: valid YAML with host ports and the handshake readiness probe.
#   scripts/fleet-test.sh [BUILD_DIR]    a native build tree; default build-ci
#   scripts/fleet-test.sh --manifests    the Agones and Kubernetes manifests alone: no build
set -euo pipefail
cd "$(dirname "$0")/.."

label=fleet
source scripts/checks.sh  # the script runs from the repository root
python=/usr/bin/python3  # where Debian's python3-* modules are

manifests_only=false
if [[ ${1:-} == --manifests ]]; then
  manifests_only=true
else
  build=${1:-build-ci}
  [[ -f $build/CMakeCache.txt ]] || cmake --preset ci >/dev/null
  cmake --build "$build" -j2 --target ostavin-server ostavin-cli ostavin-supervise ostavin-changelog >/dev/null
fi

needed=()
"$python" -c 'import yaml' 2>/dev/null || needed+=(python3-yaml)
"$python" -c 'import jsonschema' 2>/dev/null || needed+=(python3-jsonschema)
if ! $manifests_only; then
  command -v nft >/dev/null || needed+=(nftables)
  command -v buildah >/dev/null || needed+=(buildah)
  command -v curl >/dev/null || needed+=(curl)
  command -v systemd-analyze >/dev/null || needed+=(systemd)
fi
((${#needed[@]} == 0)) || install_needed "${needed[@]}"

manifest_checks() {
# --- the Agones fleet and allocation
check "the fleet validates against Agones' Fleet schema, and the schema catches mistakes" \
  "$python" - packaging/agones/schemas/fleet-crd.yaml packaging/agones/fleet.yaml <<'PY'
import copy, sys, yaml, jsonschema
crd, fleet = (yaml.safe_load(open(path)) for path in sys.argv[1:3])
version = crd["spec"]["versions"][0]

def strict(schema):
    """The schema as `kubectl apply` holds a manifest to it (strict field validation): an object
    with listed fields takes no others unless it keeps unknown fields; nullable fields take null."""
    schema = dict(schema)
    if "properties" in schema:
        schema["properties"] = {name: strict(field) for name, field in schema["properties"].items()}
        if "additionalProperties" not in schema and not schema.get("x-kubernetes-preserve-unknown-fields"):
            schema["additionalProperties"] = False
    if isinstance(schema.get("additionalProperties"), dict):
        schema["additionalProperties"] = strict(schema["additionalProperties"])
    if "items" in schema:
        schema["items"] = strict(schema["items"])
    if "anyOf" in schema:
        schema["anyOf"] = [strict(choice) for choice in schema["anyOf"]]
    if schema.get("nullable") and "type" in schema:
        schema["type"] = [schema["type"], "null"]
    return schema

validator = jsonschema.Draft4Validator(strict(version["schema"]["openAPIV3Schema"]))
# apiVersion, kind and metadata are the API server's own, not the schema's.
assert fleet["apiVersion"] == crd["spec"]["group"] + "/" + version["name"], fleet["apiVersion"]
assert fleet["kind"] == crd["spec"]["names"]["kind"], fleet["kind"]
body = {key: value for key, value in fleet.items() if key not in ("apiVersion", "kind", "metadata")}
errors = [f"{'.'.join(map(str, error.path))}: {error.message}" for error in validator.iter_errors(body)]
assert not errors, errors

def mistaken(change):
    wrong = copy.deepcopy(body)
    change(wrong["spec"]["template"]["spec"])
    return not validator.is_valid(wrong)
mistakes = {
    "a misspelt field": lambda gs: gs.update(helth=gs.pop("health")),
    "a protocol Agones does not have": lambda gs: gs["ports"][0].update(protocol="BOTH"),
    "a capacity below zero": lambda gs: gs["counters"]["players"].update(capacity=-1),
    "a misspelt field of the pod": lambda gs: gs["template"]["spec"]["containers"][0].update(comand=["x"]),
    "a list longer than Agones keeps": lambda gs: gs["lists"]["rooms"].update(capacity=1001),
    "a list value that is not text": lambda gs: gs["lists"]["rooms"].update(values=[4411]),
    "a misspelt field of a list": lambda gs: gs["lists"]["rooms"].update(capacaty=32),
}
missed = [what for what, change in mistakes.items() if not mistaken(change)]
assert not missed, f"the schema lets these through: {missed}"
PY
check "the fleet runs what the server and its supervisor are" \
  "$python" - packaging/agones/fleet.yaml "$(grep -rl "maxPeers = " src --include=Settings.h)" <<'PY'
import re, sys, yaml
fleet = yaml.safe_load(open(sys.argv[1]))
gs = fleet["spec"]["template"]["spec"]
pod = gs["template"]
container = next(c for c in pod["spec"]["containers"] if c["name"] == gs["container"])
assert container["command"][0] == "/usr/bin/ostavin-supervise" and container["command"][-1] == "/usr/bin/ostavin-server"
assert [(p["containerPort"], p["protocol"], p.get("portPolicy", "Dynamic")) for p in gs["ports"]] == \
    [(6123, "TCPUDP", "Dynamic")], gs["ports"]  # one host port for TCP and UDP: clients use one number
# The supervisor asks the server for a watchdog ping every 2 s: a period of twice that lets one be late.
health = gs["health"]
assert not health.get("disabled") and health["periodSeconds"] >= 4, health
settings = open(sys.argv[2]).read()
most_peers = int(re.search(r"maxPeers = (\d+);", settings).group(1))
assert gs["counters"] == {"players": {"count": 0, "capacity": most_peers}}, gs["counters"]
# The list is the supervisor's alone, and as long as the server's channels can be many.
most_channels = int(re.search(r"maxChannels = (\d+);", settings).group(1))
assert gs["lists"] == {"rooms": {"capacity": most_channels, "values": []}}, gs["lists"]
metrics = container["command"][container["command"].index("--metrics") + 1]
port = int(metrics.rsplit(":", 1)[1])
assert {"name": "metrics", "containerPort": port, "protocol": "TCP"} in container["ports"], container["ports"]
assert pod["metadata"]["annotations"]["prometheus.io/port"] == str(port)
assert container["securityContext"]["readOnlyRootFilesystem"] and container["securityContext"]["runAsNonRoot"]
PY
check "the allocation asks the fleet for a room with room, fullest first" \
  "$python" - packaging/agones/fleet.yaml packaging/agones/allocation.yaml <<'PY'
import sys, yaml
fleet, allocation = (yaml.safe_load(open(path)) for path in sys.argv[1:3])
assert allocation["apiVersion"] == "allocation.agones.dev/v1" and allocation["kind"] == "GameServerAllocation"
asked = allocation["spec"]
counters = fleet["spec"]["template"]["spec"]["counters"]
selectors = asked["selectors"]
for selector in selectors:
    assert selector["matchLabels"] == {"agones.dev/fleet": fleet["metadata"]["name"]}, selector
    assert selector["gameServerState"] in ("Ready", "Allocated"), selector
    assert set(selector.get("counters", {})) <= set(counters), selector
assert selectors[0]["gameServerState"] == "Allocated" and selectors[0]["counters"]["players"]["minAvailable"] >= 1
assert selectors[-1]["gameServerState"] == "Ready" and "counters" not in selectors[-1]
assert asked["priorities"] == [{"type": "Counter", "key": "players", "order": "Ascending"}], asked["priorities"]
# The counter is the supervisor's alone: it holds the number of peers.
assert "counters" not in asked and "lists" not in asked, asked
PY

check "the allocations and the autoscaler fit Agones' API, hold to the fleet, and mistakes are caught" \
  "$python" - packaging/agones/fleet.yaml packaging/agones/allocation.yaml packaging/agones/allocation-room.yaml \
  packaging/agones/allocation-new-room.yaml packaging/agones/autoscaler.yaml <<'PY'
import copy, sys, yaml, jsonschema
fleet, players, room, new_room, autoscaler = (yaml.safe_load(open(path)) for path in sys.argv[1:6])
# Agones publishes no schema of GameServerAllocation (not a CRD: its own API server answers it) nor,
# here, of FleetAutoscaler: these follow its API reference, allocation.agones.dev/v1
# GameServerAllocationSpec and autoscaling.agones.dev/v1 FleetAutoscalerSpec (the 1.56 line),
# with the checks Agones makes of their values (ValidateListPolicy and the like). Fields are as
# strict as `kubectl create` holds a manifest: none that the API does not have.
def closed(properties, required=()):
    return {"type": "object", "properties": properties, "required": list(required), "additionalProperties": False}
integer = {"type": "integer"}
count = {"type": "integer", "minimum": 0}
labels = {"type": "object", "additionalProperties": {"type": "string"}}
expression = closed({"key": {"type": "string"}, "operator": {"enum": ["In", "NotIn", "Exists", "DoesNotExist"]},
                     "values": {"type": "array", "items": {"type": "string"}}}, ["key", "operator"])
selector = closed({
    "matchLabels": labels,
    "matchExpressions": {"type": "array", "items": expression},
    "gameServerState": {"enum": ["Ready", "Allocated"]},
    "players": closed({"minAvailable": count, "maxAvailable": count}),
    "counters": {"type": "object", "additionalProperties": closed(
        {"minCount": count, "maxCount": count, "minAvailable": count, "maxAvailable": count})},
    "lists": {"type": "object", "additionalProperties": closed(
        {"containsValue": {"type": "string"}, "minAvailable": count, "maxAvailable": count})},
})
priority = closed({"type": {"enum": ["Counter", "List"]}, "key": {"type": "string"},
                   "order": {"enum": ["Ascending", "Descending"]}}, ["type", "key"])
allocation_schema = closed({
    "apiVersion": {"const": "allocation.agones.dev/v1"},
    "kind": {"const": "GameServerAllocation"},
    "metadata": {"type": "object"},
    "spec": closed({
        "multiClusterSetting": {"type": "object"},
        "selectors": {"type": "array", "items": selector, "minItems": 1},
        "priorities": {"type": "array", "items": priority},
        "scheduling": {"enum": ["Packed", "Distributed"]},
        "metadata": closed({"labels": labels, "annotations": labels}),
        "counters": {"type": "object", "additionalProperties": closed(
            {"action": {"enum": ["Increment", "Decrement"]}, "amount": count, "capacity": count})},
        "lists": {"type": "object", "additionalProperties": closed(
            {"addValues": {"type": "array", "items": {"type": "string"}}, "capacity": {"type": "integer", "minimum": 0, "maximum": 1000}})},
    }, ["selectors"]),
}, ["apiVersion", "kind", "spec"])
int_or_percent = {"anyOf": [{"type": "integer"}, {"type": "string", "pattern": "^[0-9]+%$"}]}
capacity_policy = closed({"key": {"type": "string", "minLength": 1}, "bufferSize": int_or_percent,
                          "minCapacity": count, "maxCapacity": count}, ["key", "bufferSize", "maxCapacity"])
autoscaler_schema = closed({
    "apiVersion": {"const": "autoscaling.agones.dev/v1"},
    "kind": {"const": "FleetAutoscaler"},
    "metadata": closed({"name": {"type": "string"}, "namespace": {"type": "string"}, "labels": labels,
                        "annotations": labels}, ["name"]),
    "spec": closed({
        "fleetName": {"type": "string", "minLength": 1},
        "policy": closed({
            "type": {"enum": ["Buffer", "Webhook", "Counter", "List"]},
            "buffer": closed({"bufferSize": int_or_percent, "minReplicas": count, "maxReplicas": count},
                             ["bufferSize", "maxReplicas"]),
            "webhook": {"type": "object"},
            "counter": capacity_policy,
            "list": capacity_policy,
        }, ["type"]),
        "sync": closed({"type": {"const": "FixedInterval"},
                        "fixedInterval": closed({"seconds": {"type": "integer", "minimum": 1}}, ["seconds"])}, ["type"]),
    }, ["fleetName", "policy"]),
}, ["apiVersion", "kind", "metadata", "spec"])

gs = fleet["spec"]["template"]["spec"]
def allocation_errors(allocation):
    errors = [error.message for error in jsonschema.Draft7Validator(allocation_schema).iter_errors(allocation)]
    for selector in allocation["spec"].get("selectors", []):
        if selector.get("matchLabels") != {"agones.dev/fleet": fleet["metadata"]["name"]}:
            errors.append(f"a selector outside the fleet: {selector.get('matchLabels')}")
        for kind, names in (("counters", gs["counters"]), ("lists", gs["lists"])):
            errors += [f"no {kind} {name} in the fleet" for name in selector.get(kind, {}) if name not in names]
    for priority in allocation["spec"].get("priorities", []):
        if priority.get("key") not in gs["counters" if priority.get("type") == "Counter" else "lists"]:
            errors.append(f"a priority on what the fleet has not: {priority}")
    # The counter and the list are the supervisor's: an allocation that changed them would be undone.
    errors += [f"the allocation changes {kind}" for kind in ("counters", "lists") if kind in allocation["spec"]]
    return errors

def autoscaler_errors(scaler):
    errors = [error.message for error in jsonschema.Draft7Validator(autoscaler_schema).iter_errors(scaler)]
    spec = scaler.get("spec", {})
    policy = spec.get("policy", {})
    kind = policy.get("type", "")
    settings = policy.get(kind.lower())
    if settings is None:
        return errors + [f"a {kind} policy without its settings"]
    if spec.get("fleetName") != fleet["metadata"]["name"]:
        errors.append(f"for another fleet: {spec.get('fleetName')}")
    if kind in ("Counter", "List"):
        # Agones' own checks of the capacities (ValidateListPolicy, ValidateCounterPolicy).
        names = gs["counters" if kind == "Counter" else "lists"]
        if settings.get("key") not in names:
            errors.append(f"no {kind} {settings.get('key')} in the fleet")
        low, high, buffer = settings.get("minCapacity", 0), settings.get("maxCapacity", 0), settings.get("bufferSize")
        if low > high:
            errors.append("minCapacity over maxCapacity")
        if isinstance(buffer, int):
            if buffer <= 0 or high < buffer or (low != 0 and low < buffer):
                errors.append("bufferSize not above 0 and within the capacities")
        elif isinstance(buffer, str) and (not 1 <= int(buffer.rstrip("%") or 0) <= 99 or low < 1):
            errors.append("a bufferSize percentage outside 1-99% or without minCapacity")
    return errors

for name, allocation in (("allocation.yaml", players), ("allocation-room.yaml", room),
                         ("allocation-new-room.yaml", new_room)):
    assert not allocation_errors(allocation), (name, allocation_errors(allocation))
assert not autoscaler_errors(autoscaler), autoscaler_errors(autoscaler)

# What each asks for.
wanted = room["spec"]["selectors"][0]["lists"]["rooms"]["containsValue"]
assert wanted and all(s["lists"] == {"rooms": {"containsValue": wanted}} for s in room["spec"]["selectors"]), room
assert [s["gameServerState"] for s in room["spec"]["selectors"]] == ["Allocated", "Ready"]
first, last = new_room["spec"]["selectors"]
assert first["gameServerState"] == "Allocated" and first["lists"]["rooms"]["minAvailable"] >= 1, first
assert last["gameServerState"] == "Ready" and "lists" not in last and "counters" not in last, last
assert new_room["spec"]["priorities"] == [{"type": "List", "key": "rooms", "order": "Ascending"}]
policy = autoscaler["spec"]["policy"]
assert policy["type"] == "List" and policy["list"]["key"] == "rooms", policy
# At least one fresh server's worth of free rooms, and the fleet's start within the limits.
capacity = gs["lists"]["rooms"]["capacity"]
assert policy["list"]["bufferSize"] >= capacity, policy
assert policy["list"]["minCapacity"] <= fleet["spec"]["replicas"] * capacity <= policy["list"]["maxCapacity"], policy

def broken(document, change):
    wrong = copy.deepcopy(document)
    change(wrong["spec"])
    return wrong
allocation_mistakes = {
    "a misspelt containsValue": (room, lambda s: s["selectors"][0]["lists"]["rooms"].update(
        containValue=s["selectors"][0]["lists"]["rooms"].pop("containsValue"))),
    "a list the fleet has not": (room, lambda s: s["selectors"][0].update(lists={"room": {"containsValue": "x"}})),
    "a state Agones does not allocate from": (room, lambda s: s["selectors"][0].update(gameServerState="Shutdown")),
    "a capacity left below zero": (new_room, lambda s: s["selectors"][0]["lists"]["rooms"].update(minAvailable=-1)),
    "a priority of a kind Agones has not": (new_room, lambda s: s["priorities"][0].update(type="Lists")),
    "an order Agones has not": (new_room, lambda s: s["priorities"][0].update(order="ascending")),
    "a priority on a counter the fleet has not": (new_room, lambda s: s["priorities"][0].update(type="Counter")),
    "a selector outside the fleet": (new_room, lambda s: s["selectors"][1].update(matchLabels={"agones.dev/fleet": "x"})),
    "an allocation that adds to the list": (new_room, lambda s: s.update(lists={"rooms": {"addValues": ["m-1"]}})),
    "a misspelt field": (players, lambda s: s.update(selector=s.pop("selectors"))),
}
missed = [what for what, (document, change) in allocation_mistakes.items()
          if not allocation_errors(broken(document, change))]
autoscaler_mistakes = {
    "a buffer of 0": lambda s: s["policy"]["list"].update(bufferSize=0),
    "a buffer over the most": lambda s: s["policy"]["list"].update(bufferSize=2000),
    "the least over the most": lambda s: s["policy"]["list"].update(minCapacity=2000),
    "a percentage over 99%": lambda s: s["policy"]["list"].update(bufferSize="100%"),
    "a list the fleet has not": lambda s: s["policy"]["list"].update(key="room"),
    "a policy type Agones has not": lambda s: s["policy"].update(type="Lists"),
    "the settings under another policy's name": lambda s: s["policy"].update(counter=s["policy"].pop("list")),
    "another fleet": lambda s: s.update(fleetName="ostavin-eu"),
    "a misspelt field": lambda s: s["policy"]["list"].update(maxCapacty=s["policy"]["list"].pop("maxCapacity")),
    "a sync of no seconds": lambda s: s["sync"]["fixedInterval"].update(seconds=0),
}
missed += [what for what, change in autoscaler_mistakes.items() if not autoscaler_errors(broken(autoscaler, change))]
assert not missed, f"these are let through: {missed}"
PY

check "the recording rules sum what the supervisor serves" \
  "$python" - packaging/agones/recording-rules.yaml tools/supervise/MetricsText.cpp <<'PY'
import re, sys, yaml
rules = yaml.safe_load(open(sys.argv[1]))
served = set(re.findall(r'"(ostavin_[a-z_]+)"', open(sys.argv[2]).read()))
recorded = [rule for group in rules["groups"] for rule in group["rules"]]
assert recorded and all(set(rule) == {"record", "expr"} for rule in recorded), recorded
# level:metric:operations, as Prometheus names recorded series.
assert all(re.fullmatch(r"ostavin:[a-z_]+:[a-z0-9_]+", rule["record"]) for rule in recorded), recorded
used = {name for rule in recorded for name in re.findall(r"\b(ostavin_[a-z_]+)", rule["expr"])}
assert used <= served, f"not served: {used - served}"
# Every figure the supervisor serves but the uptime is graphed.
assert served - used <= {"ostavin_uptime_seconds"}, f"not graphed: {served - used}"
PY

# --- the Kubernetes DaemonSet
manifest=packaging/kubernetes/ostavin-fleet.yaml
check "the DaemonSet is valid YAML with host ports and the handshake probe" "$python" - "$manifest" <<'PY'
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

}

if $manifests_only; then
  manifest_checks
  echo "fleet (manifests): $passed passed, $failed failed"
  ((failed == 0))
  exit
fi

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

# --- the README's fleet section, as an operator types it. The commands run from a folder that
# looks like this one, with `build` the build tree under test, in a network namespace of this test
# (the supervisor's server takes port 6123); the ones that need a cluster or a registry are not
# run, but the files they name must exist.
readme=$scratch/readme
mkdir "$readme"
ln -s "$PWD/$build" "$readme/build"
ln -s "$PWD/scripts" "$readme/scripts"
ln -s "$PWD/packaging" "$readme/packaging"
mapfile -t commands < <(awk '/^### On Kubernetes with Agones/ { on = 1; next } /^##/ { on = 0 }
                             on && /^    [^ ]/ { sub(/^    /, ""); print }' README.md)
check "the README's fleet section has commands" test "${#commands[@]}" -ge 5
unshare --net sleep 600 &
network=$!
# unshare enters its namespace after the fork: until it has, nsenter would reach ours, and lo would
# be brought up here while the namespace's own stayed down (connects then fail: unreachable).
for _ in {1..500}; do
  [[ $(readlink "/proc/$network/ns/net") != $(readlink /proc/self/ns/net) ]] && break
  sleep 0.01
done
in_network() { nsenter -t "$network" -n "$@"; }
in_network ip link set lo up
supervisor=
stop_readme() {
  [[ -z $supervisor ]] || kill "$supervisor" 2>/dev/null || true
  [[ -z $supervisor ]] || wait "$supervisor" 2>/dev/null || true
  kill "$network" 2>/dev/null || true
  wait "$network" 2>/dev/null || true
}
trap 'stop_readme; rm -rf "$scratch"' EXIT
# vfs: the storage that works on any file system, also inside a container.
export STORAGE_DRIVER=vfs
for command in "${commands[@]}"; do
  case $command in
  kubectl\ * | buildah\ push\ *)
    echo "$label: not run here (for a cluster or a registry): $command"
    for path in $(grep -o '[a-z/-]*\.yaml' <<<"$command"); do
      check "the README's \`$command\` (for a cluster) names a file that exists" test -f "$path"
    done
    ;;
  *ostavin-supervise*)  # the server under its supervisor, until the end of this section
    (cd "$readme" && exec nsenter -t "$network" -n bash -c "exec $command") >"$scratch/supervised.log" 2>&1 &
    supervisor=$!
    ;;
  curl\ *)  # the supervisor's metrics, once it has started
    metrics_answer() { (cd "$readme" && in_network bash -c "$1") | grep -qx "ostavin_peers 0"; }
    answered=false
    for _ in {1..100}; do metrics_answer "$command" && answered=true && break; sleep 0.1; done  # 10 s at most
    check "the README's \`$command\` shows the supervised server's metrics" $answered
    $answered || cat "$scratch/supervised.log"
    ;;
  *)
    check "the README's \`$command\` runs" \
      bash -c 'cd "$1" && nsenter -t "$2" -n bash -c "$3" >"$4" 2>&1 || { cat "$4"; exit 1; }' \
      - "$readme" "$network" "$command" "$scratch/command.log"
    ;;
  esac
done
check "the supervised server started on port 6123" grep -q "started on port 6123" "$scratch/supervised.log"
stop_readme
trap 'rm -rf "$scratch"' EXIT

# --- the container image, as the README's commands made it
image=$readme/image
root=$image/root
image_name=$(grep -o -m1 'buildah build -t [^ ]*' README.md | awk '{ print $4 }')
check "the README's commands laid out the image and named it" test -d "$root" -a -n "$image_name"
[[ -d $root ]] || mkdir -p "$root"  # the checks below then fail one by one
files=$(cd "$root" && find . -type f | sort)
echo "fleet: the image holds $(wc -l <<<"$files") files, $(du -sh "$root" | cut -f1)"
check "the image has no shell" bash -c '! test -e "$1/bin/sh"' - "$root"
check "the image holds only the four programs and libraries" \
  bash -c '! grep -v -e "^./usr/bin/ostavin-server$" -e "^./usr/bin/ostavin-cli$" -e "^./usr/bin/ostavin-supervise$" \
           -e "^./usr/bin/ostavin-gateway$" -e "\.so[.0-9]*$" <<<"$1"' - "$files"
check "the server runs from the image's root and answers peers" \
  scripts/server-smoke.sh --peers 3 --label image chroot "$root" /usr/bin/ostavin-server
# The supervisor finds the server beside it, as the fleet runs it.
check "the server runs under its supervisor from the image's root and answers peers" \
  scripts/server-smoke.sh --peers 3 --label "image, supervised" chroot "$root" /usr/bin/ostavin-supervise
check "the probe runs from the image's root" bash -c 'chroot "$1" /usr/bin/ostavin-cli --help | grep -q -- --name' - "$root"
check "the gateway runs from the image's root" bash -c 'chroot "$1" /usr/bin/ostavin-gateway --help | grep -q -- --host' - "$root"
if config=$(buildah inspect --type image "$image_name" 2>/dev/null); then
  check "the image starts the server as an unprivileged user" \
    bash -c 'grep -q "\"User\": \"65534:65534\"" <<<"$1" && grep -q "/usr/bin/ostavin-server" <<<"$1"' - "$config"
  buildah rmi "$image_name" >/dev/null 2>&1 || true
else
  check "buildah built the image $image_name" false
fi

manifest_checks

echo "fleet: $passed passed, $failed failed"
((failed == 0))
