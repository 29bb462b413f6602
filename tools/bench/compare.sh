#!/usr/bin/env bash
# Runs the standard workloads against the Ostavin server, against ostavin-forwarder (the "limit":
# the least work that relays these bytes with the server's framing) and against Redis pub/sub,
# alternating the three, and prints a markdown table of medians and spreads, and the ratios of
# the server to the limit and to Redis. Then it counts every target's system calls per delivery in
# a run of their own (perf stat, counting the measured part only), since counting slows a target
# down.
#
# usage: tools/bench/compare.sh [options] [SERVER_BINARY]
#   SERVER_BINARY        the Ostavin server (default build/src/ostavin-server); it listens on 6123
#   --bench PATH         ostavin-bench (default: tools/bench/ostavin-bench in the server's build dir)
#   --limit PATH         ostavin-forwarder (default: beside ostavin-bench); it listens on 6123 too
#   --repetitions N      timed runs per workload and target (default 5)
#   --syscall-runs N     runs per workload and target that count system calls (default 1; 0: none)
#   --workloads "A B C D E F"  which workloads (default all)
#   --quick              shorter runs (B, D, E and F 3 s, C 2,000 messages) to check the setup; not
#                        for the published table
#   --out FILE           also write the table to FILE
#   --raw FILE           keep every run's JSON summary, one per line (default: a temporary file)
#
# Every run gets a fresh target process (so the peak RSS is that run's), stopped by its process
# ID after the run; the server and the forwarder take turns on port 6123. Redis gets a free port on
# 127.0.0.1 and no persistence. Run it in a network namespace of its own (ip netns exec) so that
# nothing else holds port 6123.
# Needs redis-server (and redis-cli), jq, ss and awk: apt-get install redis-server jq iproute2;
# and perf for the system calls (apt-get install linux-perf), else those columns say n/a.
set -euo pipefail

server=build/src/ostavin-server
bench=
limit=
repetitions=5
syscall_runs=1
workloads="A B C D E F"
quick=0
out=
raw=

while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --syscall-runs) syscall_runs=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --out) out=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    *) server=$1; shift ;;
  esac
done

ostavin_port=6123          # fixed in the server, and the forwarder's default
run_limit=90               # seconds: no single run may take longer, whatever happens
start_wait_tries=50        # times 0.1 s: how long a target may take to start listening
settle_seconds=0.2         # between runs: the stopped target's sockets close meanwhile
# A virtual machine's CPUs are taken away now and then: a run during which the hypervisor took
# more than this share of the machine's CPU time is done again (up to steal_attempts in all).
# A quiet host steals about 0.05 % in a 10 s run; at 1 % a run's p99 was already three to eight
# times a quiet run's here.
max_steal_share=0.005  # ostavin-bench says the same above it (RunSummary.cpp)
steal_attempts=3

[ -x "$server" ] || { echo "compare.sh: no server binary at $server" >&2; exit 2; }
[ -n "$bench" ] || bench=$(dirname "$(dirname "$(readlink -f "$server")")")/tools/bench/ostavin-bench
[ -x "$bench" ] || { echo "compare.sh: no ostavin-bench at $bench (give --bench)" >&2; exit 2; }
[ -n "$limit" ] || limit=$(dirname "$(readlink -f "$bench")")/ostavin-forwarder
[ -x "$limit" ] || { echo "compare.sh: no ostavin-forwarder at $limit (give --limit)" >&2; exit 2; }
for tool in redis-server redis-cli jq ss awk; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (apt-get install redis-server jq iproute2)" >&2; exit 2; }
done
[ "$repetitions" -ge 1 ] 2>/dev/null || { echo "compare.sh: bad --repetitions" >&2; exit 2; }
[ "$syscall_runs" -ge 0 ] 2>/dev/null || { echo "compare.sh: bad --syscall-runs" >&2; exit 2; }
# The tracepoint every system call passes; perf mounts tracefs itself where ip netns exec hid it.
syscall_event=raw_syscalls:sys_enter
if [ "$syscall_runs" -gt 0 ] && ! perf stat -e "$syscall_event" -x, -o /dev/null true >/dev/null 2>&1; then
  echo "compare.sh: perf cannot count $syscall_event here (apt-get install linux-perf; root): no system call figures" >&2
  syscall_runs=0
fi

if [ "$quick" = 1 ]; then b_seconds=3; c_messages=2000; else b_seconds=10; c_messages=20000; fi
# shellcheck source=table.sh
. "$(dirname "$(readlink -f "$0")")/table.sh"

scratch=$(mktemp -d)
[ -n "$raw" ] || raw=$scratch/runs.jsonl
: >"$raw"
perf_fifos=$scratch/perf-control,$scratch/perf-ack  # perf stat --control: the bench says when to count
mkfifo "$scratch/perf-control" "$scratch/perf-ack"
target_pid=
perf_pid=  # perf stat, when it runs the target to count its system calls

listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
child_of() { awk '{ print $1 }' "/proc/$1/task/$1/children" 2>/dev/null; }

stop() {  # stop PID: TERM, then KILL if it has not gone within 2 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# await_exit PID: a process about to end on its own gets 2 s before it is stopped.
await_exit() {
  local pid=$1
  [ -n "$pid" ] || return 0
  for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  stop "$pid"
}

cleanup() {
  [ -n "$target_pid" ] || [ -z "$perf_pid" ] || target_pid=$(child_of "$perf_pid")
  stop "$target_pid"; target_pid=
  await_exit "$perf_pid"; perf_pid=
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

command=()
set_command() {  # set_command TARGET: the command line that starts it, in command
  case "$1" in
    ostavin) command=("$server") ;;
    limit) command=("$limit") ;;
    redis) command=(redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize no
                    --loglevel warning) ;;
  esac
}

# start_target TARGET [COUNT_FILE]: a fresh process, listening when this returns; with COUNT_FILE,
# under perf stat, its counters off until the bench turns them on through the control FIFO for the
# measured part of the run; perf writes the count there when the target ends.
start_target() {
  local target=$1 count_file=${2:-} port
  port=$(port_of "$target")
  if listening "$port"; then
    echo "compare.sh: port $port is taken: is another server running?" >&2
    exit 1
  fi
  set_command "$target"
  if [ -n "$count_file" ]; then
    perf stat -e "$syscall_event" -x, -o "$count_file" -D -1 --control "fifo:$perf_fifos" -- "${command[@]}" \
      >"$scratch/target.log" 2>&1 </dev/null &
    perf_pid=$!
  else
    "${command[@]}" >"$scratch/target.log" 2>&1 </dev/null &
    target_pid=$!
  fi
  for _ in $(seq "$start_wait_tries"); do
    local up=1
    if [ "$target" = redis ]; then redis-cli -p "$redis_port" ping >/dev/null 2>&1 || up=0
    else listening "$port" || up=0; fi
    if [ "$up" = 1 ]; then
      [ -z "$count_file" ] || target_pid=$(child_of "$perf_pid")
      [ -n "$target_pid" ] && return 0
    fi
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
    E) echo "--clients 128 --channels 1 --size 32 --rate 20 --duration $b_seconds" ;;
    F) echo "--transport udp --clients 128 --channels 1 --size 32 --rate 20 --duration $b_seconds" ;;
  esac
}

# run_one WORKLOAD TARGET [count]: one run; with "count", a run under perf stat whose only figure
# is the target's system calls per delivery. A timed run during which the hypervisor took more
# than max_steal_share of the machine's CPU time is done again, up to steal_attempts in all, and
# the least disturbed attempt counts: such a run's latency measures the host, whichever target.
run_one() {
  local workload=$1 target=$2 counting=${3:-} line count_file='' attempts=0 best='' best_steal='' best_status='' steal
  local -a count_options=()
  if [ -n "$counting" ]; then
    count_file=$scratch/calls.csv
    rm -f "$count_file"  # a run whose perf writes nothing must not find the last run's count
    count_options=(--perf-control "$perf_fifos")
  fi
  while :; do
    attempts=$((attempts + 1))
    start_target "$target" "$count_file"
    # Status 3: the run finished but saw faults (loss over TCP, drops...); its summary still counts.
    local status=0
    # shellcheck disable=SC2046 # the options are words
    line=$(timeout "$run_limit" "$bench" $(workload_options "$workload") --target "$target" --port "$(port_of "$target")" \
      --server-pid "$target_pid" --time-limit 60 --json "${count_options[@]}" 2>"$scratch/bench.err") || status=$?
    stop "$target_pid"; target_pid=
    await_exit "$perf_pid"; perf_pid=  # perf writes its count once the target has gone
    [ -z "$counting" ] || break
    if [ "$status" != 0 ] && [ "$status" != 3 ]; then
      [ -z "$best" ] || { line=$best; status=$best_status; }  # an attempt before it did finish
      break
    fi
    steal=$(echo "$line" | jq -r '.host_steal_share // 0')
    if [ -z "$best" ] || awk -v a="$steal" -v b="$best_steal" 'BEGIN { exit !(a < b) }'; then
      best=$line; best_steal=$steal; best_status=$status
    fi
    if [ "$attempts" -ge "$steal_attempts" ] || awk -v a="$steal" -v m="$max_steal_share" 'BEGIN { exit !(a <= m) }'; then
      line=$best; status=$best_status
      break
    fi
    echo "  $workload $target: the host took $(awk -v a="$steal" 'BEGIN { printf "%.2f", 100 * a }') % of the machine's CPU time: again" >&2
    sleep "$settle_seconds"
  done
  if [ "$status" != 0 ] && [ "$status" != 3 ]; then
    echo "  $workload $target: run failed: $(tail -1 "$scratch/bench.err")" >&2
  elif [ -n "$counting" ]; then
    local calls
    calls=$(awk -F, -v event="$syscall_event" '$3 == event && $1 ~ /^[0-9]+$/ { print $1 }' "$count_file")
    if [ -z "$calls" ]; then
      echo "  $workload $target: perf counted nothing: $(grep -v '^#' "$count_file" | head -1)" >&2
    elif grep -q "perf did not acknowledge" "$scratch/bench.err"; then
      echo "  $workload $target: perf did not follow the run: its count is left out" >&2
    else
      echo "$line" | jq -c --arg w "$workload" --argjson calls "$calls" '. + {workload: $w, counting: true,
        server_syscalls: $calls, server_syscalls_per_delivery: (if .deliveries > 0 then $calls / .deliveries else null end)}' >>"$raw"
      echo "  $workload $target, counting system calls: $calls, $(tail -1 "$raw" | jq -r '.server_syscalls_per_delivery') per delivery" >&2
    fi
  else
    echo "$line" | jq -c --arg w "$workload" --argjson n "$attempts" '. + {workload: $w, attempts: $n}' >>"$raw"
    echo "  $workload $target: $(echo "$line" | jq -r '"\(.deliveries_per_s | floor) deliveries/s, p99 \(.latency_p99_ms) ms, server CPU \(.server_cpu_s_per_million) s/M, lost \(.lost), dropped \(.clients_dropped), host steal \(.host_steal_share // "n/a")"')" >&2
  fi
  sleep "$settle_seconds"
}

for workload in $workloads; do
  echo "workload $(workload_words "$workload")" >&2
  targets=()
  for target in $table_targets; do
    if runs_workload "$workload" "$target"; then targets+=("$target"); fi
  done
  for repetition in $(seq $((repetitions + syscall_runs))); do
    # Rotate which target goes first, so that a drift in the machine's load hits all alike. The
    # runs that count system calls come last.
    mode=
    [ "$repetition" -le "$repetitions" ] || mode=count
    for i in $(seq 0 $((${#targets[@]} - 1))); do
      run_one "$workload" "${targets[$(((i + repetition - 1) % ${#targets[@]}))]}" $mode
    done
  done
done

# --- The table (table.sh) ---------------------------------------------------------------

result=$(table)
echo "$result"
[ -z "$out" ] || echo "$result" >"$out"
