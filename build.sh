#!/usr/bin/env bash
# Sets up a Debian 12 machine for the Ostavin server, then builds and runs it or checks it.
#   ./build.sh run    install the build dependencies, build (release preset), run the server on port 6123
#   ./build.sh test   install the build dependencies, then: build with warnings as errors and run every
#                     test (ci preset), the same under AddressSanitizer and UndefinedBehaviorSanitizer
#                     (asan preset), and each fuzz target for a few seconds (fuzz preset). Changes
#                     nothing on the machine beyond the build dependencies and the build folders.
#   ./build.sh ci     what CI runs besides: the armel cross-build with its tests under qemu-arm (adds
#                     the armel architecture, the cross compiler and qemu-user), the Windows cross-build
#                     of the client library with its tests under Wine (adds mingw-w64, wine and wine64), the Debian packages
#                     checked with lintian and installed in a throw-away root, the container image and
#                     the files for running many servers. Run it after `test`: it reuses build-ci.
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake make g++ pkg-config libsfml-dev libgtest-dev libbenchmark-dev libedit-dev libboost-dev)
fuzz_packages=(clang libclang-rt-14-dev)
# The Python and C# clients' tests: pytest, the Python wheel built offline (setuptools, wheel) and
# installed into a fresh virtual environment (venv). The C# client's need the .NET SDK, `dotnet`,
# which Debian does not package; its tests fail with a message saying so when it is missing.
binding_packages=(python3-pytest python3-setuptools python3-wheel python3-venv)
# The gateway's tests: its JavaScript client in Node, the demo in Debian's Chromium, the TLS proxy
# in nginx with a certificate made by openssl. Node and npm come from Debian unless present.
gateway_test_packages=(chromium chromium-driver nginx openssl)
gateway_test_tools() {
  install_missing "${gateway_test_packages[@]}"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then install_missing nodejs npm; fi
}
test_packages=(python3-jsonschema python3-prometheus-client)  # the supervisor's stand-in SDK, its metrics parsed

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

case "${1:-}" in
run)
  install_missing "${packages[@]}"
  cmake --preset release >/dev/null
  cmake --build --preset release
  exec build/src/ostavin-server
  ;;
test)
  install_missing "${packages[@]}" "${fuzz_packages[@]}" "${binding_packages[@]}" "${test_packages[@]}"
  gateway_test_tools
  export CTEST_OUTPUT_ON_FAILURE=1  # a failing test's output in the log, for a run nobody watches
  cmake --workflow --preset ci
  # The C# client's NuGet package as the ci build made it (its assembly's references are checked
  # by CSharp.package: netstandard only, no native code).
  python3 client/csharp/ListPackage.py build-ci/client/csharp/artifacts/package/release/Ostavin.Client.0.1.0.nupkg
  scripts/part-includes.sh >/dev/null
  cmake --workflow --preset asan
  scripts/fuzz.sh 10
  ;;
ci)
  install_missing "${packages[@]}"
  scripts/armel-test.sh
  scripts/windows-test.sh build-ci
  scripts/package-test.sh build-ci
  scripts/fleet-test.sh build-ci
  ;;
*)
  echo "usage: $0 run|test|ci" >&2
  exit 2
  ;;
esac
