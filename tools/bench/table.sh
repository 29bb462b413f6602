# shellcheck shell=bash disable=SC2154 # the variables named below come from the script that sources this
# The tables of compare.sh, from its runs' JSON summaries; sourced by compare.sh and by its test.
# Needs jq and awk. Reads these variables: raw (one JSON summary per line, each with a
# "workload" field added, and "counting": true on the runs that counted system calls, with
# "server_syscalls_per_delivery"), workloads ("A B C D E F" or a subset), b_seconds and
# c_messages (the lengths the workloads ran with, for their names), max_steal_share and
# steal_attempts (when a run was done again, for the note under the steal table).

# The order of the targets in the table, and the only ones that run each workload.
table_targets="ostavin limit redis"
runs_workload() {  # runs_workload WORKLOAD TARGET: whether the target runs the workload
  case "$1" in
    D|F) [ "$2" != redis ] ;;  # UDP, which Redis does not have
    *) true ;;
  esac
}

workload_words() {
  case "$1" in
    A) echo "A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each" ;;
    B) echo "B: 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
    C) echo "C: 8 clients, 1 channel, 16 KiB, window 16, ${c_messages} each" ;;
    D) echo "D: UDP, 128 clients, 16 channels, 32 B, 60/s each, ${b_seconds} s" ;;
    E) echo "E: 128 clients, 1 channel, 32 B, 20/s each, ${b_seconds} s" ;;
    F) echo "F: UDP, 128 clients, 1 channel, 32 B, 20/s each, ${b_seconds} s" ;;
  esac
}

# Every figure the tables use, read from the runs in one pass of jq (one jq per cell would take
# seconds), one line each: "WORKLOAD TARGET NAME VALUE...". For the timed runs, the median, min,
# max and count of each figure that some run has; the sums of the counters and the largest peak
# RSS; the count of the runs. For the runs that counted system calls (apart, since counting slows
# the target down), the median, min, max and count of the calls per delivery.
declare -A figure=()
read_figures() {
  figure=()
  local workload target name values
  while read -r workload target name values; do
    figure["$workload $target $name"]=$values
  done < <(jq -rs '
    def spread: sort | if length == 0 then empty
      else "\(if length % 2 == 1 then .[(length - 1) / 2] else (.[length / 2 - 1] + .[length / 2]) / 2 end) \(.[0]) \(.[-1]) \(length)" end;
    group_by([.workload, .target])[] | .[0].workload as $w | .[0].target as $t |
      map(select(.counting | not)) as $timed | map(select(.counting)) as $counted |
      ((["deliveries_per_s", "latency_p99_ms", "server_cpu_s_per_million", "host_steal_share"][] as $f |
         ($timed | map(.[$f] | select(. != null)) | spread) as $s | "\($w) \($t) \($f) \($s)"),
       (["lost", "order_errors", "clients_dropped", "expected"][] as $f |
         "\($w) \($t) sum.\($f) \($timed | map(.[$f] // 0) | add // 0)"),
       "\($w) \($t) sum.again \($timed | map((.attempts // 1) - 1) | add // 0)",
       "\($w) \($t) peak.server_peak_rss_kib \($timed | map(.server_peak_rss_kib // 0) | max // 0)",
       "\($w) \($t) runs \($timed | length)",
       (($counted | map(.server_syscalls_per_delivery | select(. != null)) | spread) as $s |
         "\($w) \($t) syscalls \($s)"))' "$raw")
}
stats() { echo "${figure[$1 $2 $3]:-}"; }  # stats WORKLOAD TARGET FIELD: "median min max count", or nothing
syscall_stats() { echo "${figure[$1 $2 syscalls]:-}"; }
total() { echo "${figure[$1 $2 sum.$3]:-0}"; }
peak() { echo "${figure[$1 $2 peak.$3]:-0}"; }
runs() { echo "${figure[$1 $2 runs]:-0}"; }

rate_words() { awk -v v="$1" 'BEGIN { if (v >= 1e6) printf "%.2f M", v / 1e6; else printf "%.0f k", v / 1e3 }'; }
cell() {  # cell KIND "median min max n": the median and its spread (min to max)
  [ -n "$2" ] || { echo "n/a"; return; }
  # shellcheck disable=SC2086 # the four figures are words
  set -- "$1" $2
  case "$1" in
    rate) echo "$(rate_words "$2") ($(rate_words "$3") to $(rate_words "$4"))" ;;
    # Three significant digits: the counts per delivery run from thousandths to more than one.
    calls) if [ "$5" = 1 ]; then awk -v m="$2" 'BEGIN { printf "%.3g", m }'
           else awk -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { printf "%.3g (%.3g to %.3g)", m, lo, hi }'; fi ;;
    percent) awk -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { printf "%.2f (%.2f to %.2f)", 100 * m, 100 * lo, 100 * hi }' ;;
    *) awk -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { printf "%.3f (%.3f to %.3f)", m, lo, hi }' ;;
  esac
}
# ratio "STATS OF A" "STATS OF B": the medians' quotient A / B, or n/a when either is missing or B is 0.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then echo "n/a"; return; fi
  awk -v a="${1%% *}" -v b="${2%% *}" 'BEGIN { if (b > 0) printf "%.2f×", a / b; else print "n/a" }'
}
# ratio_to WORKLOAD TARGET FIELD OTHER: the target's median of FIELD over the other target's.
ratio_to() { ratio "$(stats "$1" "$2" "$3")" "$(stats "$1" "$4" "$3")"; }
syscall_ratio() { ratio "$(syscall_stats "$1" ostavin)" "$(syscall_stats "$1" limit)"; }
# loss_words WORKLOAD TARGET: the share of the expected deliveries lost over all timed runs.
loss_words() {
  local lost expected
  lost=$(total "$1" "$2" lost)
  expected=$(total "$1" "$2" expected)
  awk -v l="$lost" -v e="$expected" -v t="$2" \
    'BEGIN { if (e > 0) printf "%s %.3f %% (%d of %d)", t, 100 * l / e, l, e; else printf "%s n/a", t }'
}

table() {
  read_figures
  echo "| Workload | Target | Deliveries/s, median (min to max) | Latency p99 ms, median (min to max) | Lost | Order errors | Clients dropped | Server CPU s per M deliveries, median (min to max) | Server system calls per delivery | Server peak RSS MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  local workload target
  for workload in $workloads; do
    for target in $table_targets; do
      runs_workload "$workload" "$target" || continue
      echo "| $(workload_words "$workload") | $target ($(runs "$workload" "$target") runs) | $(cell rate "$(stats "$workload" "$target" deliveries_per_s)") | $(cell ms "$(stats "$workload" "$target" latency_p99_ms)") | $(total "$workload" "$target" lost) | $(total "$workload" "$target" order_errors) | $(total "$workload" "$target" clients_dropped) | $(cell s "$(stats "$workload" "$target" server_cpu_s_per_million)") | $(cell calls "$(syscall_stats "$workload" "$target")") | $(awk -v k="$(peak "$workload" "$target" server_peak_rss_kib)" 'BEGIN { printf "%.1f", k / 1024 }') |"
    done
  done
  echo
  # The limit is what relaying these bytes costs on this machine at least: how far the server is
  # from it. Throughput below 1 and CPU, system calls or latency above 1 is the server's overhead.
  echo "| Workload | Ostavin / limit: deliveries/s | Ostavin / limit: server CPU per delivery | Ostavin / limit: system calls per delivery | Ostavin / limit: latency p99 | UDP loss | Ostavin / Redis |"
  echo "|---|---|---|---|---|---|---|"
  for workload in $workloads; do
    local common
    common="$(ratio_to "$workload" ostavin server_cpu_s_per_million limit) | $(syscall_ratio "$workload")"
    case "$workload" in
      A|C) echo "| $(workload_words "$workload") | $(ratio_to "$workload" ostavin deliveries_per_s limit) | $common | | | deliveries/s $(ratio_to "$workload" ostavin deliveries_per_s redis) |" ;;
      B|E) echo "| $(workload_words "$workload") | | $common | $(ratio_to "$workload" ostavin latency_p99_ms limit) | | latency p99 $(ratio_to "$workload" ostavin latency_p99_ms redis) (below 1 is better) |" ;;
      D|F) echo "| $(workload_words "$workload") | | $common | | $(loss_words "$workload" ostavin); $(loss_words "$workload" limit) | |" ;;
    esac
  done
  echo
  echo "System calls per delivery: every system call of the target's threads (perf stat -e raw_syscalls:sys_enter) while the clients sent and received, in a run of its own per workload and target, over that run's deliveries."
  echo
  # A run's latency measures the host as well when the hypervisor took the CPUs away meanwhile.
  echo "| Workload | Target | Host steal %, median (min to max) | Runs done again |"
  echo "|---|---|---|---|"
  for workload in $workloads; do
    for target in $table_targets; do
      runs_workload "$workload" "$target" || continue
      echo "| $workload | $target | $(cell percent "$(stats "$workload" "$target" host_steal_share)") | $(total "$workload" "$target" again) |"
    done
  done
  echo
  echo "Host steal: the share of the machine's CPU time that the hypervisor gave to others during a timed run (from /proc/stat). A run above $(awk -v m="$max_steal_share" 'BEGIN { printf "%g", 100 * m }') % was done again, up to $steal_attempts attempts in all, and the least disturbed attempt counts."
}
