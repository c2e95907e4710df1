#!/usr/bin/env bash
# The public headers compile without a warning as pedantic C99 and C11 and
# as C++17, and together declare every name of the version script; the
# extensions' header also compiles on its own, included first.
# Usage: check_header.sh INCLUDE_DIR corvane.map C_COMPILER CXX_COMPILER
set -euo pipefail
include=$1 map=$2 cc=$3 cxx=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

names=$(sed -n '/global:/,/local:/p' "$map" | sed 's#/\*.*\*/##g' |
  tr ' ;\t' '\n\n\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$')
{
  echo '#include <corvane_ext.h> /* includes corvane.h */'
  echo '#include <corvane.h> /* guarded against a second inclusion */'
  echo '#include <corvane_ext.h>'
  echo 'int main(void) {'
  echo '  MsgHeader header;'
  echo '  TraceOptions options;'
  echo '  config_object_t object;'
  echo '  mqueue_t queue;'
  echo '  IpcModule id = eGrpAllModules;'
  echo '  IpcCmd cmd = eCheckSync;'
  echo '  (void)header; (void)options; (void)object; (void)queue;'
  echo '  (void)id; (void)cmd;'
  for n in $names; do echo "  (void)&$n;"; done
  echo '  return sizeof(MsgHeader) == 12 && TRACE_PLAIN == 0xFFFFFFFFu ? 0 : 1;'
  echo '}'
} >"$tmp/uses.c"
cp "$tmp/uses.c" "$tmp/uses.cpp"

warn=(-Wall -Wextra -pedantic -Werror)
for std in c99 c11; do
  echo "== $std"
  "$cc" -std=$std "${warn[@]}" -Wstrict-prototypes -I"$include" -c "$tmp/uses.c" \
    -o "$tmp/uses-$std.o"
done
echo "== c++17"
"$cxx" -std=c++17 "${warn[@]}" -I"$include" -c "$tmp/uses.cpp" -o "$tmp/uses-cxx.o"
