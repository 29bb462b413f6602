#!/usr/bin/env bash
# Starts a server command and checks it from outside, as clients on this machine would: each of a
# few peers must get the exact Connect reply to its handshake; they name themselves, join one
# channel and relay some traffic; the log must show every admission and join and no departure.
# Then it reports the process's peak resident memory (VmHWM) and stops the server by its PID.
#   scripts/server-smoke.sh [--peers N] [--label TEXT] COMMAND [ARGUMENT...]
# COMMAND must exec the server (its PID is the one measured). The server always listens on port
# 6123, so this runs in a network namespace of its own where it may (as root): there the port
# collides with nothing on this machine. Elsewhere it refuses to start while the port is taken.
set -euo pipefail

if [[ -z ${OSTAVIN_SMOKE_NETNS:-} ]] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  exec unshare -n env OSTAVIN_SMOKE_NETNS=1 "$0" "$@"
fi
[[ -z ${OSTAVIN_SMOKE_NETNS:-} ]] || ip link set lo up

peers=4
label=server
while [[ ${1:-} == --* ]]; do
  case $1 in
  --peers) peers=$2 ;;
  --label) label=$2 ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
(($#)) || { echo "usage: $0 [--peers N] [--label TEXT] COMMAND [ARGUMENT...]" >&2; exit 2; }

port=6123
banner="Ostavin server build 7 (Linux/ARMv6)"
work=$(mktemp -d)
server_pid=
drainers=()
stop_server() {
  ((${#drainers[@]})) && kill "${drainers[@]}" 2>/dev/null
  drainers=()
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    for _ in {1..50}; do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

source "$(dirname "$0")/checks.sh"
hex() { od -An -v -tx1 | tr -d ' \n'; }
send_hex() {  # fd, bytes as hex
  local escaped= i
  for ((i = 0; i < ${#2}; i += 2)); do escaped+="\\x${2:i:2}"; done
  printf "$escaped" >&"$1"
}
u16() { printf '%02x%02x' $(($1 & 255)) $(($1 >> 8)); }
log_count() { grep -c -- "$1" "$work/log" || true; }

if ss -Htuln "sport = :$port" | grep -q .; then
  echo "$label: port $port is in use; stop what holds it first:" >&2
  ss -tulnp "sport = :$port" >&2
  exit 1
fi

"$@" </dev/null >"$work/log" 2>&1 &
server_pid=$!
for _ in {1..300}; do  # 30 s: start-up under an emulator takes a moment
  grep -q "started on port $port" "$work/log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "$banner started on port $port" "$work/log"; then
  echo "$label: FAILED: the server did not start; its output:" >&2
  cat -v "$work/log" >&2
  exit 1
fi
where="on this machine's network"
[[ -z ${OSTAVIN_SMOKE_NETNS:-} ]] || where="in a network namespace of its own"
echo "$label: started $where: $(sed 's/\x1b\[[0-9;]*m//g' "$work/log" | head -1)"

fds=()
for ((id = 0; id < peers; ++id)); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  fds+=("$fd")
  printf '\x00\x00\x0b\x00revision 3' >&"$fd"
  # dd one byte at a time reads exactly the reply and nothing after it.
  reply=$(timeout 10 dd bs=1 count=42 status=none <&"$fd" | hex) || true
  check "peer $id: the handshake is answered with ID $id and the banner" \
    equal "$reply" "00280001$(u16 "$id")$(printf %s "$banner" | hex)"
  name=$(printf 'peer%d' "$id" | hex)
  send_hex "$fd" "00$(printf %02x $((1 + ${#name} / 2)))01$name"  # SetName
  send_hex "$fd" "000702006c6f626279"                            # JoinChannel "lobby", no flags
  cat <&"$fd" >/dev/null &
  drainers+=($!)
done

# Every peer sends channel messages to the others: small ones and one of 16 KiB (16-bit size class).
small=200
large=16384
for fd in "${fds[@]}"; do
  for _ in {1..10}; do
    send_hex "$fd" "20$(printf %02x $((3 + small)))010000"
    head -c "$small" /dev/zero | tr '\0' 'x' >&"$fd"
  done
  send_hex "$fd" "20fe$(u16 $((3 + large)))010000"
  head -c "$large" /dev/zero | tr '\0' 'y' >&"$fd"
  send_hex "$fd" "9000"  # KeepAlive
done

# A late peer is admitted with the next ID once the traffic is through: the server kept up.
exec {late}<>"/dev/tcp/127.0.0.1/$port"
sleep 1
printf '\x00\x00\x0b\x00revision 3' >&"$late"
reply=$(timeout 10 dd bs=1 count=6 status=none <&"$late" | hex) || true
check "a late peer is still admitted, with ID $peers" equal "$reply" "00280001$(u16 "$peers")"
sleep 0.5
check "the log shows $((peers + 1)) admissions" equal "$(log_count 'Peer connected from 127.0.0.1')" $((peers + 1))
check "the log shows $peers joins of lobby" equal "$(log_count 'joined channel lobby')" "$peers"
check "nobody was dropped" equal "$(log_count 'disconnected\|timed out')" 0
check "the server is still running" kill -0 "$server_pid"

peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$server_pid/status")
echo "$label: peak resident memory (VmHWM) with $peers peers: $peak"
if [[ $(readlink "/proc/$server_pid/exe") == */qemu-* ]]; then
  # That counts the emulator too. A 32-bit program lives in the lowest 4 GiB of qemu's address
  # space and qemu itself elsewhere, so those mappings are the program's own memory.
  program=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { split($1, range, "-"); low = length(range[1]) <= 8 }
                 /^Rss:/ && low { sum += $2 } END { print sum + 0 }' "/proc/$server_pid/smaps")
  echo "$label: of which the emulated program's own resident memory: $program kB"
fi
exec {late}>&-
for fd in "${fds[@]}"; do exec {fd}>&-; done
stop_server
if ((failed)); then
  echo "$label: the server's log:"
  sed 's/\x1b\[[0-9;]*m//g' "$work/log" | cat -v
fi
echo "$label: $passed passed, $failed failed"
((failed == 0))
