#!/usr/bin/env bash
# Runs the standard workloads against the Ostavin server and against Redis pub/sub, alternating
# the two, and prints a markdown table of medians, spreads and the ratio to Redis.
#
# usage: tools/bench/compare.sh [options] [SERVER_BINARY]
#   SERVER_BINARY        the Ostavin server (default build/src/ostavin-server); it listens on 6123
#   --bench PATH         ostavin-bench (default: tools/bench/ostavin-bench in the server's build dir)
#   --repetitions N      runs per workload and target (default 3, at least 3 for a median)
#   --workloads "A B C D"  which workloads (default all)
#   --quick              shorter runs (B and D 3 s, C 2,000 messages) to check the setup; not for
#                        the published table
#   --out FILE           also write the table to FILE
#   --raw FILE           keep every run's JSON summary, one per line (default: a temporary file)
#
# Both servers are started fresh for each workload (so the peak RSS is that workload's) and
# stopped by their process IDs. Redis gets a free port on 127.0.0.1 and no persistence.
# Needs redis-server (and redis-cli), jq, ss and awk: apt-get install redis-server jq iproute2.
set -euo pipefail

server=build/src/ostavin-server
bench=
repetitions=3
workloads="A B C D"
quick=0
out=
raw=

while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=$2; shift 2 ;;
    --repetitions) repetitions=$2; shift 2 ;;
    --workloads) workloads=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --out) out=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    *) server=$1; shift ;;
  esac
done

ostavin_port=6123          # fixed in the server
run_limit=90               # seconds: no single run may take longer, whatever happens
start_wait_tries=50        # times 0.1 s: how long a server may take to start listening
settle_seconds=0.5         # between runs: the server drops the previous run's peers meanwhile

[ -x "$server" ] || { echo "compare.sh: no server binary at $server" >&2; exit 2; }
[ -n "$bench" ] || bench=$(dirname "$(dirname "$(readlink -f "$server")")")/tools/bench/ostavin-bench
[ -x "$bench" ] || { echo "compare.sh: no ostavin-bench at $bench (give --bench)" >&2; exit 2; }
for tool in redis-server redis-cli jq ss awk; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (apt-get install redis-server jq iproute2)" >&2; exit 2; }
done
[ "$repetitions" -ge 1 ] 2>/dev/null || { echo "compare.sh: bad --repetitions" >&2; exit 2; }

scratch=$(mktemp -d)
[ -n "$raw" ] || raw=$scratch/runs.jsonl
: >"$raw"
ostavin_pid=
redis_pid=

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
  stop "$ostavin_pid"; ostavin_pid=
  stop "$redis_pid"; redis_pid=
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

start_servers() {
  if listening "$ostavin_port"; then
    echo "compare.sh: port $ostavin_port is taken: is another server running?" >&2
    exit 1
  fi
  "$server" >"$scratch/ostavin.log" 2>&1 </dev/null &
  ostavin_pid=$!
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize no \
    --loglevel warning >"$scratch/redis.log" 2>&1 </dev/null &
  redis_pid=$!
  for _ in $(seq "$start_wait_tries"); do
    if listening "$ostavin_port" && redis-cli -p "$redis_port" ping >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "compare.sh: the servers did not start; logs:" >&2
  cat "$scratch/ostavin.log" "$scratch/redis.log" >&2
  exit 1
}

stop_servers() {
  stop "$ostavin_pid"; ostavin_pid=
  stop "$redis_pid"; redis_pid=
}

# The standard workloads: the load generator's options for each.
if [ "$quick" = 1 ]; then b_seconds=3; c_messages=2000; else b_seconds=10; c_messages=20000; fi
workload_options() {
  case "$1" in
    A) echo "--clients 8 --channels 1 --size 32 --window 1000 --messages 20000" ;;
    B) echo "--clients 128 --channels 16 --size 32 --rate 60 --duration $b_seconds" ;;
    C) echo "--clients 8 --channels 1 --size 16384 --window 16 --messages $c_messages" ;;
    D) echo "--transport udp --clients 128 --channels 16 --size 32 --rate 60 --duration $b_seconds" ;;
  esac
}
workload_words() {
  case "$1" in
    A) echo "A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each" ;;
    B) echo "B: 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
    C) echo "C: 8 clients, 1 channel, 16 KiB, window 16, ${c_messages} each" ;;
    D) echo "D: UDP, 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
  esac
}

run_one() {  # run_one WORKLOAD TARGET
  local workload=$1 target=$2 port=$ostavin_port pid=$ostavin_pid line
  if [ "$target" = redis ]; then port=$redis_port; pid=$redis_pid; fi
  # Status 3: the run finished but saw faults (loss over TCP, drops...); its summary still counts.
  local status=0
  # shellcheck disable=SC2046 # the options are words
  line=$(timeout "$run_limit" "$bench" $(workload_options "$workload") --target "$target" --port "$port" \
    --server-pid "$pid" --time-limit 60 --json 2>"$scratch/bench.err") || status=$?
  if [ "$status" = 0 ] || [ "$status" = 3 ]; then
    echo "$line" | jq -c --arg w "$workload" '. + {workload: $w}' >>"$raw"
    echo "  $workload $target: $(echo "$line" | jq -r '"\(.deliveries_per_s | floor) deliveries/s, p99 \(.latency_p99_ms) ms, lost \(.lost), dropped \(.clients_dropped)"')" >&2
  else
    echo "  $workload $target: run failed: $(tail -1 "$scratch/bench.err")" >&2
  fi
  sleep "$settle_seconds"
}

for workload in $workloads; do
  echo "workload $(workload_words "$workload")" >&2
  start_servers
  for repetition in $(seq "$repetitions"); do
    if [ "$workload" = D ]; then run_one D ostavin; continue; fi  # Redis has no UDP
    # Alternate which target goes first, so that a drift in the machine's load hits both alike.
    if [ $((repetition % 2)) = 1 ]; then run_one "$workload" ostavin; run_one "$workload" redis
    else run_one "$workload" redis; run_one "$workload" ostavin; fi
  done
  stop_servers
done

# --- The table -------------------------------------------------------------------------------

# stats WORKLOAD TARGET FIELD: "median min max count" of a field over the runs (nothing if none).
stats() {
  jq -r --arg w "$1" --arg t "$2" "select(.workload == \$w and .target == \$t) | .$3" "$raw" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit;
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR], NR }'
}
total() { jq -s --arg w "$1" --arg t "$2" "[.[] | select(.workload == \$w and .target == \$t) | .$3] | add // 0" "$raw"; }
peak() { jq -s --arg w "$1" --arg t "$2" "[.[] | select(.workload == \$w and .target == \$t) | .$3 // 0] | max // 0" "$raw"; }

rate_words() { awk -v v="$1" 'BEGIN { if (v >= 1e6) printf "%.2f M", v / 1e6; else printf "%.0f k", v / 1e3 }'; }
cell() {  # cell KIND "median min max n": the median and its spread (min to max)
  [ -n "$2" ] || { echo "n/a"; return; }
  # shellcheck disable=SC2086 # the four figures are words
  set -- "$1" $2
  if [ "$1" = rate ]; then echo "$(rate_words "$2") ($(rate_words "$3") to $(rate_words "$4"))"
  else awk -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { printf "%.3f (%.3f to %.3f)", m, lo, hi }'; fi
}
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else print "n/a" }' || echo "n/a"; }

table() {
  echo "| Workload | Target | Deliveries/s, median (min to max) | Latency p99 ms, median (min to max) | Lost | Order errors | Clients dropped | Server CPU s per M deliveries (median) | Server peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for workload in $workloads; do
    for target in ostavin redis; do
      [ "$workload" = D ] && [ "$target" = redis ] && continue
      local rate p99 cpu rss
      rate=$(stats "$workload" "$target" deliveries_per_s)
      p99=$(stats "$workload" "$target" latency_p99_ms)
      cpu=$(stats "$workload" "$target" server_cpu_s_per_million)
      rss=$(peak "$workload" "$target" server_peak_rss_kib)
      echo "| $(workload_words "$workload") | $target ($(echo "$rate" | awk '{ print $4 + 0 }') runs) | $(cell rate "$rate") | $(cell ms "$p99") | $(total "$workload" "$target" lost) | $(total "$workload" "$target" order_errors) | $(total "$workload" "$target" clients_dropped) | $(echo "$cpu" | awk '{ printf "%.3f", $1 }') | $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') |"
    done
  done
  echo
  echo "| Workload | Ostavin / Redis |"
  echo "|---|---|"
  for workload in $workloads; do
    case "$workload" in
      A|C) echo "| $(workload_words "$workload") | deliveries/s $(ratio "$(stats "$workload" ostavin deliveries_per_s)" "$(stats "$workload" redis deliveries_per_s)") |" ;;
      B) echo "| $(workload_words B) | latency p99 $(ratio "$(stats B ostavin latency_p99_ms)" "$(stats B redis latency_p99_ms)") (below 1 is better) |" ;;
      D) echo "| $(workload_words D) | Ostavin only; lost $(total D ostavin lost) of $(total D ostavin expected) |" ;;
    esac
  done
}

result=$(table)
echo "$result"
[ -z "$out" ] || echo "$result" >"$out"
