#!/usr/bin/env bash
# The shared library exports exactly the public names of the version script
# that are implemented: no export outside the map (no C++ name, no helper),
# and no map name that the library's objects define but do not export. The
# map holds exactly the names that the header declares with CORVANE_API.
# Usage: check_exports.sh LIBRARY.so corvane.map corvane.h OBJECT...
set -euo pipefail
so=$1 map=$2 header=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n '/global:/,/local:/p' "$map" | sed 's#/\*.*\*/##g' | tr ' ;\t' '\n\n\n' |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u >"$tmp/map"
nm -D --defined-only "$so" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/exported"
nm --defined-only "$@" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ { print $3 }' |
  sort -u >"$tmp/defined"
comm -12 "$tmp/map" "$tmp/defined" >"$tmp/implemented"

grep -o '^CORVANE_API[^;([]*' "$header" |
  awk '{ name = $NF; sub(/^\*+/, "", name); print name }' | sort -u >"$tmp/declared"

status=0
if ! cmp -s "$tmp/map" "$tmp/declared"; then
  echo "the map and the header's CORVANE_API declarations differ (< map, > header):"
  diff "$tmp/map" "$tmp/declared" | grep '^[<>]' || true
  status=1
fi
if [ ! -s "$tmp/map" ]; then
  echo "no names found in $map"
  status=1
fi
extra=$(comm -23 "$tmp/exported" "$tmp/map")
if [ -n "$extra" ]; then
  echo "exported but not in the map:"
  echo "$extra"
  status=1
fi
hidden=$(comm -23 "$tmp/implemented" "$tmp/exported")
if [ -n "$hidden" ]; then
  echo "defined and in the map but not exported:"
  echo "$hidden"
  status=1
fi
echo "exported ($(wc -l <"$tmp/exported")):" $(cat "$tmp/exported")
exit $status
