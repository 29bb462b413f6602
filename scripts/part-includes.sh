#!/usr/bin/env bash
# Lists which parts of the server (the folders under src/) include which, one "part includes-part"
# pair a line, and fails when the includes between parts go round in a circle.
set -euo pipefail
cd "$(dirname "$0")/../src"
edges=$(grep -rHoE '^#include "[a-z]+/' --include='*.h' --include='*.cpp' . |
  sed -E 's|^\./([a-z]+)/[^:]*:#include "([a-z]+)/$|\1 \2|' | awk 'NF == 2 && $1 != $2' | sort -u)
echo "$edges"
if ! tsort <<<"$edges" >/dev/null 2>/tmp/part-includes.$$; then
  echo "the parts include each other in a circle:" >&2
  cat /tmp/part-includes.$$ >&2
  rm -f /tmp/part-includes.$$
  exit 1
fi
rm -f /tmp/part-includes.$$
