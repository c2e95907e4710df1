#!/usr/bin/env bash
# The shared library exports exactly the public names of the version script
# that are implemented: no export outside the map (no C++ name, no helper),
# and no map name that the library's objects define but do not export. The
# map holds exactly the 38 names that corvane.h declares with CORVANE_API,
# plus exactly the extensions that corvane_ext.h declares, each of which
# carries the prefix corvane_.
# Usage: check_exports.sh LIBRARY.so corvane.map corvane.h corvane_ext.h OBJECT...
set -euo pipefail
so=$1 map=$2 header=$3 extHeader=$4
shift 4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n '/global:/,/local:/p' "$map" | sed 's#/\*.*\*/##g' | tr ' ;\t' '\n\n\n' |
  grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort -u >"$tmp/map"
nm -D --defined-only "$so" | awk 'NF == 3 { print $3 }' | sort -u >"$tmp/exported"
nm --defined-only "$@" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ { print $3 }' |
  sort -u >"$tmp/defined"
comm -12 "$tmp/map" "$tmp/defined" >"$tmp/implemented"

declared_in() {
  grep -o '^CORVANE_API[^;([]*' "$1" |
    awk '{ name = $NF; sub(/^\*+/, "", name); print name }' | sort -u
}
declared_in "$header" >"$tmp/base"
declared_in "$extHeader" >"$tmp/ext"
sort -u "$tmp/base" "$tmp/ext" >"$tmp/declared"

status=0
if [ "$(wc -l <"$tmp/base")" -ne 38 ]; then
  echo "corvane.h declares $(wc -l <"$tmp/base") names, not the 38 of the base interface:"
  cat "$tmp/base"
  status=1
fi
if [ ! -s "$tmp/ext" ]; then
  echo "no extensions found in $extHeader"
  status=1
fi
unprefixed=$(grep -v '^corvane_' "$tmp/ext" || true)
if [ -n "$unprefixed" ]; then
  echo "extensions without the prefix corvane_:"
  echo "$unprefixed"
  status=1
fi
prefixed=$(grep '^corvane_' "$tmp/base" || true)
if [ -n "$prefixed" ]; then
  echo "corvane.h declares names with the extensions' prefix:"
  echo "$prefixed"
  status=1
fi
if ! cmp -s "$tmp/map" "$tmp/declared"; then
  echo "the map and the headers' CORVANE_API declarations differ (< map, > headers):"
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
