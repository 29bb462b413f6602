#!/usr/bin/env bash
# The tables of compare.sh from fixed run summaries: medians (odd and even counts), spreads, sums,
# runs without a figure, the system calls from the runs that counted them (and nothing else from
# those runs), and the ratios of the server to the limit and to Redis.
# usage: compare-table-test.sh TABLE_SH; exit 77 (skipped) without jq.
set -euo pipefail
command -v jq >/dev/null || { echo "jq is missing: skipped"; exit 77; }
# shellcheck source=/dev/null # the path is the argument
. "$1"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
raw=$scratch/runs.jsonl
# shellcheck disable=SC2034 # read by table.sh
workloads="A B C D E F" b_seconds=10 c_messages=20000 max_steal_share=0.005 steal_attempts=3

run() {  # run WORKLOAD TARGET DELIVERIES_PER_S P99_MS CPU LOST EXPECTED RSS_KIB [MORE_FIELDS]
  echo "{\"workload\":\"$1\",\"target\":\"$2\",\"deliveries_per_s\":$3,\"latency_p99_ms\":$4,\"server_cpu_s_per_million\":$5,\"lost\":$6,\"order_errors\":0,\"clients_dropped\":0,\"expected\":$7,\"server_peak_rss_kib\":$8${9:-}}" >>"$raw"
}
counted() {  # counted WORKLOAD TARGET CALLS_PER_DELIVERY: a run that counted system calls, with
  # figures far off the timed runs', so that any of them leaking into the timed cells shows
  run "$1" "$2" 1.0 999.0 99.0 77 100 999999 ",\"counting\":true,\"server_syscalls_per_delivery\":$3"
}
# A: three runs each; the limit's CPU is missing in one run and the median takes the other two.
run A ostavin 9000000.0 8.0 0.060 0 100 4096
run A limit 18000000.0 4.0 0.030 0 100 3072
run A redis 3000000.0 50.0 0.250 0 100 60000
run A ostavin 8000000.0 9.0 0.070 0 100 4400
run A limit 20000000.0 5.0 null 0 100 3072
run A redis 2000000.0 52.0 0.240 0 100 61000
run A ostavin 10000000.0 7.0 0.050 0 100 4096
run A limit 16000000.0 3.0 0.010 0 100 3072
run A redis 4000000.0 51.0 0.260 0 100 59000
counted A ostavin 0.5
counted A limit 0.25
counted A redis 0.125
# B: an even number of server runs: the median is the mean of the middle two; two counting runs
# for the server.
run B ostavin 54000.0 2.0 8.0 0 100 12000
run B ostavin 54000.0 1.0 8.0 0 100 12000
run B limit 54000.0 0.5 4.0 0 100 5000
run B limit 54000.0 0.25 2.0 0 100 5000
run B limit 54000.0 0.5 2.0 0 100 5000
run B redis 54000.0 3.0 12.0 0 100 15000
counted B ostavin 1.0
counted B ostavin 1.5
counted B limit 0.5
# C: no limit run at all; the server's CPU is 0 for Redis to divide by nothing; nothing counted.
run C ostavin 230000.0 6.0 4.0 0 100 4096
run C redis 95000.0 30.0 0.0 0 100 90000
# D: the server only, losses summed over its timed runs (not the counting run's).
run D ostavin 54000.0 1.0 7.0 3 1000 12000
run D ostavin 54000.0 1.0 7.0 2 1000 12000
counted D ostavin 1.14
# E: p99 against the limit and Redis; the host's steal, and how often a run was done again.
run E ostavin 325000.0 3.0 3.0 0 100 12000 ',"host_steal_share":0.001,"attempts":1'
run E ostavin 325000.0 3.0 3.0 0 100 12000 ',"host_steal_share":0.0002,"attempts":2'
run E ostavin 325000.0 3.0 3.0 0 100 12000 ',"host_steal_share":0.03,"attempts":3'
run E limit 325000.0 2.0 2.0 0 100 10000
run E redis 325000.0 6.0 6.0 0 100 15000
# F: both UDP targets, each with its loss.
run F ostavin 300000.0 9.0 5.0 4 4000 12000
run F limit 325000.0 3.0 4.0 1 4000 4000
counted F ostavin 1.0
counted F limit 0.02

result=$(table)
passes=0
failures=0
check() {  # check WHAT CONDITION...: counts the outcome
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; passes=$((passes + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
holds() { grep -qF -- "$1" <<<"$result"; }
lacks() { ! holds "$1"; }
expect() { check "$1" holds "$2"; }
expect "server row: medians and spreads, counted system calls, peak RSS" "| A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each | ostavin (3 runs) | 9.00 M (8.00 M to 10.00 M) | 8.000 (7.000 to 9.000) | 0 | 0 | 0 | 0.060 (0.050 to 0.070) | 0.5 | 4.3 |"
expect "a missing figure leaves the median to the runs that have it" "| limit (3 runs) | 18.00 M (16.00 M to 20.00 M) | 4.000 (3.000 to 5.000) | 0 | 0 | 0 | 0.020 (0.010 to 0.030) | 0.25 | 3.0 |"
expect "even count: the mean of the middle two; two counting runs give a spread" "| B: 128 clients, 16 channels, 32 B, 60/s each, 10 s | ostavin (2 runs) | 54 k (54 k to 54 k) | 1.500 (1.000 to 2.000) | 0 | 0 | 0 | 8.000 (8.000 to 8.000) | 1.25 (1 to 1.5) | 11.7 |"
expect "nothing counted: n/a" "| C: 8 clients, 1 channel, 16 KiB, window 16, 20000 each | ostavin (1 runs) | 230 k (230 k to 230 k) | 6.000 (6.000 to 6.000) | 0 | 0 | 0 | 4.000 (4.000 to 4.000) | n/a | 4.0 |"
expect "a target with no runs of a workload it runs" "| D: UDP, 128 clients, 16 channels, 32 B, 60/s each, 10 s | limit (0 runs) | n/a | n/a | 0 | 0 | 0 | n/a | n/a | 0.0 |"
expect "A against the limit and Redis" "| A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each | 0.50× | 3.00× | 2.00× | | | deliveries/s 3.00× |"
expect "B: CPU, system calls and p99 against the limit" "| B: 128 clients, 16 channels, 32 B, 60/s each, 10 s | | 4.00× | 2.50× | 3.00× | | latency p99 0.50× (below 1 is better) |"
expect "C: no limit runs give n/a, not a division" "| C: 8 clients, 1 channel, 16 KiB, window 16, 20000 each | n/a | n/a | n/a | | | deliveries/s 2.42× |"
expect "D: losses summed over the timed runs, none for a missing limit" "| D: UDP, 128 clients, 16 channels, 32 B, 60/s each, 10 s | | n/a | n/a | | ostavin 0.250 % (5 of 2000); limit n/a | |"
expect "steal: median and spread in percent, the runs done again summed" "| E | ostavin | 0.10 (0.02 to 3.00) | 3 |"
expect "steal: runs without the figure" "| E | limit | n/a | 0 |"
expect "steal: the counting runs are not timed runs" "| A | ostavin | n/a | 0 |"
expect "steal: the rule in the note" "A run above 0.5 % was done again, up to 3 attempts in all"
expect "E: p99 against the limit and Redis" "| E: 128 clients, 1 channel, 32 B, 20/s each, 10 s | | 1.50× | n/a | 1.50× | | latency p99 0.50× (below 1 is better) |"
expect "F: CPU, system calls and loss of both" "| F: UDP, 128 clients, 1 channel, 32 B, 20/s each, 10 s | | 1.25× | 50.00× | | ostavin 0.100 % (4 of 4000); limit 0.025 % (1 of 4000) | |"
expect "F: the limit's row" "| F: UDP, 128 clients, 1 channel, 32 B, 20/s each, 10 s | limit (1 runs) | 325 k (325 k to 325 k) | 3.000 (3.000 to 3.000) | 1 | 0 | 0 | 4.000 (4.000 to 4.000) | 0.02 | 3.9 |"
expect "the system calls say how they were counted" "System calls per delivery: every system call of the target's threads (perf stat -e raw_syscalls:sys_enter)"
check "no Redis rows for the UDP workloads" lacks "UDP, 128 clients, 16 channels, 32 B, 60/s each, 10 s | redis"
check "no Redis rows for F" lacks "F: UDP, 128 clients, 1 channel, 32 B, 20/s each, 10 s | redis"
if [ "$failures" != 0 ]; then printf '%s\n' "$result"; fi
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
