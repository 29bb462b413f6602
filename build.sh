#!/usr/bin/env bash
# Sets up a Debian 12 machine for the Ostavin server, then builds and runs it or its test suite.
#   ./build.sh run    install what is missing, build, run the server on port 6123
#   ./build.sh test   install what is missing, build with warnings as errors, run every test,
#                     then again under AddressSanitizer and UndefinedBehaviorSanitizer, then each
#                     fuzz target (server and client parser) for a few seconds; then cross-builds for armel (ARMv6) and runs
#                     the tests under qemu-arm, and builds, installs and starts the Debian package
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake make g++ pkg-config libsfml-dev libgtest-dev libbenchmark-dev)
fuzz_packages=(clang libclang-rt-14-dev)
jobs=$(nproc)

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

configure_and_build() {  # build directory, then CMake options
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

case "${1:-}" in
run)
  install_missing "${packages[@]}"
  configure_and_build build -DCMAKE_BUILD_TYPE=Release -DOSTAVIN_TESTS=OFF
  exec build/src/ostavin-server
  ;;
test)
  install_missing "${packages[@]}" "${fuzz_packages[@]}"
  configure_and_build build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTAVIN_WERROR=ON
  ctest --test-dir build-ci -j4 --timeout 180 --output-on-failure
  configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DOSTAVIN_WERROR=ON -DOSTAVIN_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize -j4 --timeout 300 --output-on-failure
  tests/fuzz/run.sh 10 build-fuzz
  OSTAVIN_FUZZ_BUILD_DIR=build-fuzz client/fuzz/run.sh 8
  scripts/armel-test.sh build-armel
  scripts/package-test.sh build-ci
  ;;
*)
  echo "usage: $0 run|test" >&2
  exit 2
  ;;
esac
