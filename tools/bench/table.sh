# shellcheck shell=bash disable=SC2154 # the variables named below come from the script that sources this
# The tables of compare.sh, from its runs' JSON summaries; sourced by compare.sh and by its test.
# Needs jq and awk. Reads these variables: raw (one JSON summary per line, each with a
# "workload" field added), workloads ("A B C D" or a subset), b_seconds and c_messages (the
# lengths the workloads ran with, for their names).

# The order of the targets in the table, and the only ones that run each workload.
table_targets="ostavin limit redis"
runs_workload() {  # runs_workload WORKLOAD TARGET: whether the target runs the workload
  [ "$1" != D ] || [ "$2" = ostavin ]  # D is UDP, which only the server has
}

workload_words() {
  case "$1" in
    A) echo "A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each" ;;
    B) echo "B: 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
    C) echo "C: 8 clients, 1 channel, 16 KiB, window 16, ${c_messages} each" ;;
    D) echo "D: UDP, 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
  esac
}

# stats WORKLOAD TARGET FIELD: "median min max count" of a field over the runs that have it
# (nothing if none).
stats() {
  jq -r --arg w "$1" --arg t "$2" "select(.workload == \$w and .target == \$t) | .$3 | select(. != null)" "$raw" |
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit;
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR], NR }'
}
total() { jq -s --arg w "$1" --arg t "$2" "[.[] | select(.workload == \$w and .target == \$t) | .$3] | add // 0" "$raw"; }
peak() { jq -s --arg w "$1" --arg t "$2" "[.[] | select(.workload == \$w and .target == \$t) | .$3 // 0] | max // 0" "$raw"; }
runs() { jq -s --arg w "$1" --arg t "$2" "[.[] | select(.workload == \$w and .target == \$t)] | length" "$raw"; }

rate_words() { awk -v v="$1" 'BEGIN { if (v >= 1e6) printf "%.2f M", v / 1e6; else printf "%.0f k", v / 1e3 }'; }
cell() {  # cell KIND "median min max n": the median and its spread (min to max)
  [ -n "$2" ] || { echo "n/a"; return; }
  # shellcheck disable=SC2086 # the four figures are words
  set -- "$1" $2
  if [ "$1" = rate ]; then echo "$(rate_words "$2") ($(rate_words "$3") to $(rate_words "$4"))"
  else awk -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { printf "%.3f (%.3f to %.3f)", m, lo, hi }'; fi
}
# ratio "STATS OF A" "STATS OF B": the medians' quotient A / B, or n/a when either is missing or B is 0.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo "n/a"; return; fi
  awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else print "n/a" }'
}
# ratio_to WORKLOAD TARGET FIELD OTHER: the target's median of FIELD over the other target's.
ratio_to() { ratio "$(stats "$1" "$2" "$3")" "$(stats "$1" "$4" "$3")"; }

table() {
  echo "| Workload | Target | Deliveries/s, median (min to max) | Latency p99 ms, median (min to max) | Lost | Order errors | Clients dropped | Server CPU s per M deliveries (median) | Server peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|"
  local workload target rate p99 cpu rss
  for workload in $workloads; do
    for target in $table_targets; do
      runs_workload "$workload" "$target" || continue
      rate=$(stats "$workload" "$target" deliveries_per_s)
      p99=$(stats "$workload" "$target" latency_p99_ms)
      cpu=$(stats "$workload" "$target" server_cpu_s_per_million)
      rss=$(peak "$workload" "$target" server_peak_rss_kib)
      echo "| $(workload_words "$workload") | $target ($(runs "$workload" "$target") runs) | $(cell rate "$rate") | $(cell ms "$p99") | $(total "$workload" "$target" lost) | $(total "$workload" "$target" order_errors) | $(total "$workload" "$target" clients_dropped) | $( [ -n "$cpu" ] && echo "$cpu" | awk '{ printf "%.3f", $1 }' || echo n/a) | $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') |"
    done
  done
  echo
  # The limit is what relaying these bytes costs on this machine at least: how far the server is
  # from it. Throughput below 1 and CPU per delivery or latency above 1 is the server's overhead.
  echo "| Workload | Ostavin / limit: deliveries/s | Ostavin / limit: server CPU per delivery | Ostavin / limit: latency p99 | Ostavin / Redis |"
  echo "|---|---|---|---|---|"
  for workload in $workloads; do
    case "$workload" in
      A|C) echo "| $(workload_words "$workload") | $(ratio_to "$workload" ostavin deliveries_per_s limit) | $(ratio_to "$workload" ostavin server_cpu_s_per_million limit) | | deliveries/s $(ratio_to "$workload" ostavin deliveries_per_s redis) |" ;;
      B) echo "| $(workload_words B) | $(ratio_to B ostavin deliveries_per_s limit) | $(ratio_to B ostavin server_cpu_s_per_million limit) | $(ratio_to B ostavin latency_p99_ms limit) | latency p99 $(ratio_to B ostavin latency_p99_ms redis) (below 1 is better) |" ;;
      D) echo "| $(workload_words D) | | | | Ostavin only; lost $(total D ostavin lost) of $(total D ostavin expected) |" ;;
    esac
  done
}
