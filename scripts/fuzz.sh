#!/usr/bin/env bash
# Builds every libFuzzer target (the fuzz preset: clang, ASan, UBSan) and runs each for SECONDS
# (default 10) from its seed corpus; the first target that fails stops the run, with its log.
#   scripts/fuzz.sh [SECONDS] [TARGET...]    targets: stream request handshake datagram client
# New inputs go to scratch corpora: the seeds in the tree stay as they are. Crashing inputs are
# kept in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift || true
# name, binary in build-fuzz, seed folder, extra libFuzzer options
targets=(
  "stream    tests/fuzz/ostavin-fuzz-stream     tests/fuzz/corpus/stream"
  "request   tests/fuzz/ostavin-fuzz-request    tests/fuzz/corpus/request"
  "handshake tests/fuzz/ostavin-fuzz-handshake  tests/fuzz/corpus/handshake"
  "datagram  tests/fuzz/ostavin-fuzz-datagram   tests/fuzz/corpus/datagram"
  "client    client/fuzz/ostavin-client-fuzz    client/fuzz/corpus  -max_len=16384"
)
build=build-fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for entry in "${targets[@]}"; do
  read -r name binary seeds options <<<"$entry"
  if (($#)) && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  mkdir "$scratch/$name"
  log=$build/fuzz-$name.log
  echo "fuzzing $name for ${seconds}s"
  status=0
  # shellcheck disable=SC2086  # options are separate words
  "$build/$binary" "$scratch/$name" "$seeds" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/$name-" $options >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units' "$log" || true
  if ((status)); then
    tail -n 60 "$log" >&2
    echo "fuzz target $name failed; its input is in $build/$name-*" >&2
    exit 1
  fi
done
