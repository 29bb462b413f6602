#!/usr/bin/env bash
# The tables of compare.sh from fixed run summaries: medians (odd and even counts), spreads, sums,
# runs without a figure, and the ratios of the server to the limit and to Redis.
# usage: compare-table-test.sh TABLE_SH; exit 77 (skipped) without jq.
set -euo pipefail
command -v jq >/dev/null || { echo "jq is missing: skipped"; exit 77; }
# shellcheck source=/dev/null # the path is the argument
. "$1"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
raw=$scratch/runs.jsonl
# shellcheck disable=SC2034 # read by table.sh
workloads="A B C D" b_seconds=10 c_messages=20000

run() {  # run WORKLOAD TARGET DELIVERIES_PER_S P99_MS CPU LOST EXPECTED RSS_KIB
  echo "{\"workload\":\"$1\",\"target\":\"$2\",\"deliveries_per_s\":$3,\"latency_p99_ms\":$4,\"server_cpu_s_per_million\":$5,\"lost\":$6,\"order_errors\":0,\"clients_dropped\":0,\"expected\":$7,\"server_peak_rss_kib\":$8}" >>"$raw"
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
# B: an even number of server runs: the median is the mean of the middle two.
run B ostavin 54000.0 2.0 8.0 0 100 12000
run B ostavin 54000.0 1.0 8.0 0 100 12000
run B limit 54000.0 0.5 4.0 0 100 5000
run B limit 54000.0 0.25 2.0 0 100 5000
run B limit 54000.0 0.5 2.0 0 100 5000
run B redis 54000.0 3.0 12.0 0 100 15000
# C: no limit run at all; the server's CPU is 0 for Redis to divide by nothing.
run C ostavin 230000.0 6.0 4.0 0 100 4096
run C redis 95000.0 30.0 0.0 0 100 90000
# D: the server only, losses summed over the runs.
run D ostavin 54000.0 1.0 7.0 3 1000 12000
run D ostavin 54000.0 1.0 7.0 2 1000 12000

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
expect "server row: median and spread, peak RSS" "| A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each | ostavin (3 runs) | 9.00 M (8.00 M to 10.00 M) | 8.000 (7.000 to 9.000) | 0 | 0 | 0 | 0.060 | 4.3 |"
expect "a missing figure leaves the median to the runs that have it" "| limit (3 runs) | 18.00 M (16.00 M to 20.00 M) | 4.000 (3.000 to 5.000) | 0 | 0 | 0 | 0.020 | 3.0 |"
expect "even count: the mean of the middle two" "| B: 128 clients, 16 channels, 32 B, 60/s each, 10 s | ostavin (2 runs) | 54 k (54 k to 54 k) | 1.500 (1.000 to 2.000) |"
expect "A against the limit and Redis" "| A: 8 clients, 1 channel, 32 B, window 1000, 20,000 each | 0.50× | 3.00× | | deliveries/s 3.00× |"
expect "B: throughput, CPU and p99 against the limit" "| B: 128 clients, 16 channels, 32 B, 60/s each, 10 s | 1.00× | 4.00× | 3.00× | latency p99 0.50× (below 1 is better) |"
expect "C: no limit runs give n/a, not a division" "| C: 8 clients, 1 channel, 16 KiB, window 16, 20000 each | n/a | n/a | | deliveries/s 2.42× |"
expect "D: server only, losses summed" "| D: UDP, 128 clients, 16 channels, 32 B, 60/s each, 10 s | | | | Ostavin only; lost 5 of 2000 |"
check "D has no limit row" lacks "| D: UDP, 128 clients, 16 channels, 32 B, 60/s each, 10 s | limit"
if [ "$failures" != 0 ]; then printf '%s\n' "$result"; fi
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
