#!/usr/bin/env bash
# Builds the client parser's fuzz target with clang in its own build directory and runs it for
# SECONDS (default 10). Exits non-zero when the fuzzer finds a crash; the input is kept in the
# build directory. Usage: client/fuzz/run.sh [SECONDS]
set -euo pipefail

seconds=${1:-10}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${OSTAVIN_FUZZ_BUILD_DIR:-${TMPDIR:-/tmp}/ostavin-client-fuzz}

# libFuzzer ships with clang's runtime package; install it when missing and allowed to.
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! echo "$probe" | clang++ -x c++ - -fsanitize=fuzzer -o /dev/null >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "run.sh: installing clang and libFuzzer (clang-14, libclang-rt-14-dev)"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 clang libclang-rt-14-dev >/dev/null
  else
    echo "run.sh: clang++ with libFuzzer is needed (Debian: clang libclang-rt-14-dev)" >&2
    exit 2
  fi
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTAVIN_TESTS=OFF -DOSTAVIN_FUZZ=ON -DOSTAVIN_WERROR=ON >/dev/null
cmake --build "$build" --target ostavin-client-fuzz -j2 >/dev/null

# New inputs go to a working corpus in the build directory; the seeds in the tree stay as they are.
mkdir -p "$build/corpus"
status=0
"$build/client/fuzz/ostavin-client-fuzz" "$build/corpus" "$here/corpus" \
  -max_total_time="$seconds" -max_len=16384 -print_final_stats=1 -artifact_prefix="$build/" \
  >"$build/fuzz.log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::' "$build/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$build/fuzz.log"
fi
exit "$status"
