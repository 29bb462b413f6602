#!/usr/bin/env bash
# Cross-builds the client library and its C interface for Windows x86-64 with Debian's MinGW-w64
# (the windows preset), checks what ostavin.dll exports against the Linux library, and runs under
# Wine: the client library's unit tests, the C program of docs/clients.md playing beside a Linux
# one against the Linux server, and a player that takes its session back after its link is cut.
#   scripts/windows-test.sh [LINUX_BUILD]   the Linux server and library from LINUX_BUILD (build-ci)
set -euo pipefail
cd "$(dirname "$0")/.."

linux=${1:-build-ci}
build=build-windows  # the windows preset's folder
label=windows
source scripts/checks.sh  # the script runs from the repository root

started=$(date +%s)
missing=()
for tool in x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix x86_64-w64-mingw32-gcc-posix:gcc-mingw-w64-x86-64-posix \
            wine:wine /usr/lib/wine/wine64:wine64 python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
[[ -d /usr/src/googletest ]] || missing+=(libgtest-dev)  # GoogleTest's source, built with the cross compiler
install_needed "${missing[@]}"

# The Linux side: the server the Windows programs play against, and the library to compare with.
if [[ ! -f $linux/CMakeCache.txt ]]; then
  cmake --preset "${linux#build-}" >/dev/null
fi
cmake --build "$linux" --target ostavin-test-server ostavin-c ostavin-hello-c >/dev/null
server_program=$linux/client/c/tests/ostavin-test-server

cmake --preset windows >/dev/null
echo "windows: cross-building ($(x86_64-w64-mingw32-g++-posix -dumpversion), $(wine --version 2>/dev/null))"
cmake --build --preset windows >/dev/null
bin=$build/bin
dll=$bin/ostavin.dll

# The DLL's export table against the Linux library's dynamic symbols of the C interface.
exports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' | sort; }
linux_symbols=$(nm -D --defined-only "$linux/client/c/libostavin.so.1" | awk '$3 ~ /^ostavin_/ {print $3}' | sort)
dll_symbols=$(exports "$dll")
echo "windows: ostavin.dll exports $(wc -l <<<"$dll_symbols") functions, libostavin.so.1 $(wc -l <<<"$linux_symbols")"
check "ostavin.dll exports the ostavin_ functions of libostavin.so.1, and nothing else" \
  equal "$dll_symbols" "$linux_symbols"
check "ostavin.dll needs only Windows' own DLLs (no MinGW runtime beside it)" equal \
  "$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')" \
  "kernel32.dll msvcrt.dll ws2_32.dll "
check "the import library, the static library and the .def file are there" \
  test -f "$build/client/c/libostavin.dll.a" -a -f "$build/client/c/libostavin.a" -a -f "$bin/ostavin.def"

# A prefix of its own in the build folder; no Mono or Gecko (nothing here needs them, and their
# installer would ask on a display).
export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
# Wine writes \r\n for a console program's \n: lines are compared without the \r.
# Unbuffered, so that each line arrives as the program prints it.
run() { timeout "$1" wine "${@:2}" | sed -u 's/\r$//'; return "${PIPESTATUS[0]}"; }
scratch=$(mktemp -d)
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [[ -n ${proxy_pid:-} ]] && kill "$proxy_pid" 2>/dev/null
  [[ -n ${server_pid:-} ]] && kill "$server_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true  # the prefix, once; later runs reuse it

# The unit tests, the whole binary in one Wine process (one process per test would spend most of
# the time starting Wine).
run 300 "$bin/ostavin-client-tests.exe" --gtest_brief=1 >"$scratch/unit" 2>&1 && unit=0 || unit=$?
ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' "$scratch/unit")
echo "windows: the client's unit tests under Wine: ${ran:-0} ran, $(sed -n 's/^\[  PASSED  \] \([0-9]*\).*/\1/p' "$scratch/unit") passed"
[[ $unit == 0 ]] || grep -E '^\[  FAILED  \]|Failure' "$scratch/unit" | head -20
check "the client's unit tests pass under Wine" equal "$unit" 0

# Programs that run while their input is open (a FIFO here) and print lines, among them "port N".
start() {  # NAME FD COMMAND...: starts it, its input on FD, its output in $scratch/NAME.out
  mkfifo "$scratch/$1.in"
  "${@:3}" <"$scratch/$1.in" >"$scratch/$1.out" &
  eval "exec $2>\"\$scratch/\$1.in\""
}
await() {  # NAME PATTERN: the first line of its output that matches, within 10 s
  for _ in $(seq 100); do
    grep -m1 "$2" "$scratch/$1.out" && return
    sleep 0.1
  done
  echo "$1 did not print $2" >&2
  return 1
}
# A Linux server on a free port.
start server 3 "$server_program"
server_pid=$!
server_port=$(await server '^port ' | cut -d' ' -f2)

# docs/clients.md's C program: two Windows players and one Linux player in one channel.
play() {  # NAME, then the command: its output and "exit STATUS" in $scratch/NAME
  local status=0
  "${@:2}" "$server_port" "$1" 2 >"$scratch/$1" || status=$?
  echo "exit $status" >>"$scratch/$1"
}
players=()
play ann run 30 "$bin/ostavin-hello-c.exe" &
players+=($!)
play bob run 30 "$bin/ostavin-hello-c.exe" &
players+=($!)
play cy timeout 30 "$linux/client/side-by-side/ostavin-hello-c" &
players+=($!)
wait "${players[@]}"
heard() {  # what NAME should have printed, hearing and seeing the two others, and its exit
  local name=$1 others=("${@:2}")
  for other in "${others[@]}"; do
    printf '%s hears: hello from %s\n%s hears: bye from %s\n%s sees %s at N,0\n' \
      "$name" "$other" "$name" "$other" "$name" "$other"
  done
  echo "exit 0"
}
printed() { sed 's/ at [0-9]*,0$/ at N,0/' "$scratch/$1" | sort; }
together="$(printed ann; printed bob; printed cy)"
check "two Windows players of docs/clients.md (ann, bob) and a Linux one (cy) hear and see each other over TCP and UDP" \
  equal "$together" "$(heard ann bob cy | sort; heard bob ann cy | sort; heard cy ann bob | sort)"
[[ $together == *"exit 0"*"exit 0"*"exit 0"* ]] || sed 's/^/  /' "$scratch/ann" "$scratch/bob" "$scratch/cy"

# A Windows player through a link that is cut under it: it takes its session back.
start proxy 4 python3 scripts/cutting-proxy.py "$server_port"
proxy_pid=$!
proxy_port=$(await proxy '^port ' | cut -d' ' -f2)
: >"$scratch/resume"
while read -r line; do
  echo "$line" >>"$scratch/resume"
  if [[ $line == ready ]]; then
    echo cut >&4
    await proxy '^cut$' >/dev/null
  fi
done < <(status=0; run 30 "$bin/ostavin-resume-c.exe" "$proxy_port" dora || status=$?; echo "exit $status")
resumed="connected
joined lobby
udp registered
ready
reconnecting: closed by the server
resumed as dora, the same peer
channel state lobby, the same channel
udp registered
disconnected: finished
exit 0"
check "a Windows player takes its session back after its link is cut (TCP and UDP again)" \
  equal "$(cat "$scratch/resume")" "$resumed"
[[ $(cat "$scratch/resume") == "$resumed" ]] || sed 's/^/  /' "$scratch/resume"

echo "windows: took $(($(date +%s) - started)) s"
echo "windows: $passed passed, $failed failed"
((failed == 0))
