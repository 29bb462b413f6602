#!/usr/bin/env bash
# Builds the server's fuzz targets with clang and runs each for the given number of seconds,
# starting from the seed corpus. Usage: tests/fuzz/run.sh [seconds per target] [build dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
build=${2:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTAVIN_FUZZ=ON \
  -DOSTAVIN_TESTS=OFF -DOSTAVIN_WERROR=ON >/dev/null
for name in stream request handshake datagram; do
  cmake --build "$build" -j"$(nproc)" --target "ostavin-fuzz-$name" >/dev/null
  # A scratch corpus, so that CI runs never write into the repository's seeds.
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/"$name"/* "$corpus"/
  echo "fuzzing $name for ${seconds}s"
  log="$build/fuzz-$name.log"
  status=0
  "$build/tests/fuzz/ostavin-fuzz-$name" -max_total_time="$seconds" -print_final_stats=1 "$corpus" >"$log" 2>&1 ||
    status=$?
  rm -rf "$corpus"
  grep -E "stat::number_of_executed_units|DONE" "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz target $name failed" >&2
    exit 1
  fi
done
