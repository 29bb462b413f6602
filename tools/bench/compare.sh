#!/usr/bin/env bash
# Runs the standard workloads against the Ostavin server, against ostavin-forwarder (the "limit":
# the least work that relays these bytes with the server's framing) and against Redis pub/sub,
# alternating the three, and prints a markdown table of medians and spreads, and the ratios of
# the server to the limit and to Redis.
#
# usage: tools/bench/compare.sh [options] [SERVER_BINARY]
#   SERVER_BINARY        the Ostavin server (default build/src/ostavin-server); it listens on 6123
#   --bench PATH         ostavin-bench (default: tools/bench/ostavin-bench in the server's build dir)
#   --limit PATH         ostavin-forwarder (default: beside ostavin-bench); it listens on 6123 too
#   --repetitions N      runs per workload and target (default 3, at least 3 for a median)
#   --workloads "A B C D"  which workloads (default all)
#   --quick              shorter runs (B and D 3 s, C 2,000 messages) to check the setup; not for
#                        the published table
#   --out FILE           also write the table to FILE
#   --raw FILE           keep every run's JSON summary, one per line (default: a temporary file)
#
# Every run gets a fresh target process (so the peak RSS is that run's), stopped by its process
# ID after the run; the server and the forwarder take turns on port 6123. Redis gets a free port on
# 127.0.0.1 and no persistence. Run it in a network namespace of its own (ip netns exec) so that
# nothing else holds port 6123.
# Needs redis-server (and redis-cli), jq, ss and awk: apt-get install redis-server jq iproute2.
set -euo pipefail

server=build/src/ostavin-server
bench=
limit=
repetitions=3
workloads="A B C D"
quick=0
out=
raw=

while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --out) out=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    *) server=$1; shift ;;
  esac
done

ostavin_port=6123          # fixed in the server, and the forwarder's default
run_limit=90               # seconds: no single run may take longer, whatever happens
start_wait_tries=50        # times 0.1 s: how long a target may take to start listening
settle_seconds=0.2         # between runs: the stopped target's sockets close meanwhile

[ -x "$server" ] || { echo "compare.sh: no server binary at $server" >&2; exit 2; }
[ -n "$bench" ] || bench=$(dirname "$(dirname "$(readlink -f "$server")")")/tools/bench/ostavin-bench
[ -x "$bench" ] || { echo "compare.sh: no ostavin-bench at $bench (give --bench)" >&2; exit 2; }
[ -n "$limit" ] || limit=$(dirname "$(readlink -f "$bench")")/ostavin-forwarder
[ -x "$limit" ] || { echo "compare.sh: no ostavin-forwarder at $limit (give --limit)" >&2; exit 2; }
for tool in redis-server redis-cli jq ss awk; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (apt-get install redis-server jq iproute2)" >&2; exit 2; }
done
[ "$repetitions" -ge 1 ] 2>/dev/null || { echo "compare.sh: bad --repetitions" >&2; exit 2; }

if [ "$quick" = 1 ]; then b_seconds=3; c_messages=2000; else b_seconds=10; c_messages=20000; fi
# shellcheck source=table.sh
. "$(dirname "$(readlink -f "$0")")/table.sh"

scratch=$(mktemp -d)
[ -n "$raw" ] || raw=$scratch/runs.jsonl
: >"$raw"
target_pid=

listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }

stop() {  # stop PID: TERM, then KILL if it has not gone within 2 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop "$target_pid"; target_pid=
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pick_redis_port() {
  local port
  for port in $(shuf -i 20000-29999 -n 50); do
    listening "$port" || { echo "$port"; return 0; }
  done
  echo "compare.sh: no free port for Redis" >&2
  exit 1
}
redis_port=$(pick_redis_port)

port_of() { if [ "$1" = redis ]; then echo "$redis_port"; else echo "$ostavin_port"; fi; }

start_target() {  # start_target TARGET: a fresh process, listening when this returns
  local target=$1 port
  port=$(port_of "$target")
  if listening "$port"; then
    echo "compare.sh: port $port is taken: is another server running?" >&2
    exit 1
  fi
  case "$target" in
    ostavin) "$server" >"$scratch/target.log" 2>&1 </dev/null & ;;
    limit) "$limit" >"$scratch/target.log" 2>&1 </dev/null & ;;
    redis) redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize no \
             --loglevel warning >"$scratch/target.log" 2>&1 </dev/null & ;;
  esac
  target_pid=$!
  for _ in $(seq "$start_wait_tries"); do
    if [ "$target" = redis ]; then redis-cli -p "$redis_port" ping >/dev/null 2>&1 && return 0
    else listening "$port" && return 0; fi
    sleep 0.1
  done
  echo "compare.sh: $target did not start; its log:" >&2
  cat "$scratch/target.log" >&2
  exit 1
}

# The standard workloads: the load generator's options for each.
workload_options() {
  case "$1" in
    A) echo "--clients 8 --channels 1 --size 32 --window 1000 --messages 20000" ;;
    B) echo "--clients 128 --channels 16 --size 32 --rate 60 --duration $b_seconds" ;;
    C) echo "--clients 8 --channels 1 --size 16384 --window 16 --messages $c_messages" ;;
    D) echo "--transport udp --clients 128 --channels 16 --size 32 --rate 60 --duration $b_seconds" ;;
  esac
}

run_one() {  # run_one WORKLOAD TARGET
  local workload=$1 target=$2 line
  start_target "$target"
  # Status 3: the run finished but saw faults (loss over TCP, drops...); its summary still counts.
  local status=0
  # shellcheck disable=SC2046 # the options are words
  line=$(timeout "$run_limit" "$bench" $(workload_options "$workload") --target "$target" --port "$(port_of "$target")" \
    --server-pid "$target_pid" --time-limit 60 --json 2>"$scratch/bench.err") || status=$?
  stop "$target_pid"; target_pid=
  if [ "$status" = 0 ] || [ "$status" = 3 ]; then
    echo "$line" | jq -c --arg w "$workload" '. + {workload: $w}' >>"$raw"
    echo "  $workload $target: $(echo "$line" | jq -r '"\(.deliveries_per_s | floor) deliveries/s, p99 \(.latency_p99_ms) ms, server CPU \(.server_cpu_s_per_million) s/M, lost \(.lost), dropped \(.clients_dropped)"')" >&2
  else
    echo "  $workload $target: run failed: $(tail -1 "$scratch/bench.err")" >&2
  fi
  sleep "$settle_seconds"
}

for workload in $workloads; do
  echo "workload $(workload_words "$workload")" >&2
  targets=()
  for target in $table_targets; do
    if runs_workload "$workload" "$target"; then targets+=("$target"); fi
  done
  for repetition in $(seq "$repetitions"); do
    # Rotate which target goes first, so that a drift in the machine's load hits all alike.
    for i in $(seq 0 $((${#targets[@]} - 1))); do
      run_one "$workload" "${targets[$(((i + repetition - 1) % ${#targets[@]}))]}"
    done
  done
done

# --- The table (table.sh) ---------------------------------------------------------------

result=$(table)
echo "$result"
[ -z "$out" ] || echo "$result" >"$out"
