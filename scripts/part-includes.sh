#!/usr/bin/env bash
# Checks the layering of the server's parts (the folders under src/): each part includes only the
# parts the table below lets it, all of them below it, so none reaches up or sideways. Prints the
# includes between parts, one "part includes-part" pair a line; fails on an include the table does
# not allow, or on a folder it does not know. The table is the one docs/architecture.md draws.
set -euo pipefail
cd "$(dirname "$0")/../src"

# part: the parts it may include. Headers at the top of src/ (limits, settings, the clock, the slot
# table...) and the wire format are below every part.
declare -A allowed=(
  [net]=""
  [log]="net"
  [registry]=""
  [protocol]=""
  [output]="net"
  [peers]="net log registry protocol output"
  [requests]="log registry protocol output peers"
  [relay]="net registry protocol output peers"
  [server]="net log registry protocol output peers requests relay"
  [wire]=""
)

edges=$(grep -rHoE '^#include "[a-z]+/' --include='*.h' --include='*.cpp' . |
  sed -E 's|^\./([a-z]+)/[^:]*:#include "([a-z]+)/$|\1 \2|' | awk 'NF == 2 && $1 != $2' | sort -u)
echo "$edges"

failed=0
for folder in */; do
  part=${folder%/}
  if [[ ! -v "allowed[$part]" ]]; then
    echo "src/$part is not in the table of parts: add it, with what it may include" >&2
    failed=1
  fi
done
while read -r part included; do
  [[ -z "$part" ]] && continue
  if [[ " ${allowed[$part]:-} " != *" $included "* ]]; then
    echo "$part includes $included, which the table does not let it (it may include: ${allowed[$part]:-nothing})" >&2
    failed=1
  fi
done <<<"$edges"
exit $failed
