#!/usr/bin/env bash
# ostavin-forwarder relays what ostavin-bench sends, with no loss, reordering, duplicate or
# corruption, for a table of shapes: the bench checks every delivery and exits 3 on any fault.
# Over UDP, where the bench forgives loss, nearly all deliveries must arrive all the same (the load
# is light), and none corrupt or misrouted.
# The forwarder takes a free loopback port, so that this runs beside anything on 6123, and small
# send buffers, so that the sockets often take only part of a send and the backlog carries the rest.
# usage: forwarder-relay-test.sh FORWARDER BENCH
set -euo pipefail
forwarder=$1
bench=$2

scratch=$(mktemp -d)
"$forwarder" --port 0 --send-buffer 65536 >"$scratch/forwarder.log" 2>&1 </dev/null &
forwarder_pid=$!
trap 'kill "$forwarder_pid" 2>/dev/null; wait "$forwarder_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

port=
for _ in $(seq 50); do  # at most 5 s to start
  port=$(sed -n 's/^ostavin-forwarder: relaying on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/forwarder.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the forwarder did not start:"; cat "$scratch/forwarder.log"; exit 1; }

cases=(
  "one channel, many messages per receive|--clients 8 --window 500 --messages 2000"
  "peer messages in a ring|--kind peer --clients 6 --window 200 --messages 1000"
  "several channels: no delivery crosses them|--clients 12 --channels 3 --window 100 --messages 500"
  "peer messages in several channels|--kind peer --clients 12 --channels 4 --window 100 --messages 500"
  "large messages: most of each goes through the backlog|--clients 6 --size 60000 --window 2 --messages 100"
  "messages across the 253-byte header class boundary|--clients 4 --size 250 --window 100 --messages 500"
  "UDP channel datagrams in several channels|--transport udp --clients 12 --channels 3 --rate 200 --duration 1"
  "UDP peer datagrams in rings|--transport udp --kind peer --clients 12 --channels 4 --rate 200 --duration 1"
  "UDP datagrams near the IPv4 limit|--transport udp --clients 4 --size 65000 --rate 20 --duration 1"
)
least_share=90  # percent of the expected UDP deliveries that must arrive on a light loopback load
passes=0
failures=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  # shellcheck disable=SC2086 # the options are words
  if timeout 60 "$bench" --target limit --port "$port" ${entry#*|} --time-limit 10 >"$scratch/run.txt" 2>&1 &&
    awk -v least="$least_share" '$1 == "deliveries" { found = 1; short = $2 * 100 < $4 * least }
      END { exit !found || short }' "$scratch/run.txt"; then
    echo "ok: $name"
    passes=$((passes + 1))
  else
    echo "FAILED: $name"
    cat "$scratch/run.txt"
    failures=$((failures + 1))
  fi
done
kill -0 "$forwarder_pid" || { echo "FAILED: the forwarder died"; failures=$((failures + 1)); }
echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
