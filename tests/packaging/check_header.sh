#!/usr/bin/env bash
# The public headers compile without a warning as pedantic C99 and C11 and
# as C++17, and together declare every name of the version script; the
# extensions' header also compiles on its own, included first. The wire
# format's header compiles on its own and with the others, in either order.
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
  echo '#include <corvane_wire.h>'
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

# corvane_wire.h alone, first, under -Wconversion too: its functions are
# static inline, so an object that uses them defines no symbol of theirs (a
# compiler's own helpers, such as i686's PC thunks, may come along).
cat >"$tmp/wire.c" <<'WIRE'
#include <corvane_wire.h>
#include <corvane_wire.h>
#include <corvane.h>
int wire_user(uint8_t *p);
int wire_user(uint8_t *p) {
  corvane_put_be32(p + CORVANE_WIRE_MSG_LEN, corvane_get_be32(p));
  corvane_put_be16(p, corvane_get_be16(p + 2));
  return p[0] == CORVANE_WIRE_MAGIC0 && p[1] == CORVANE_WIRE_MAGIC1 &&
         sizeof CORVANE_MONITOR_GREETING == CORVANE_MONITOR_GREETING_SIZE;
}
WIRE
cp "$tmp/wire.c" "$tmp/wire.cpp"
for std in c99 c11; do
  echo "== wire $std"
  "$cc" -std=$std "${warn[@]}" -Wconversion -Wstrict-prototypes -O0 \
    -I"$include" -c "$tmp/wire.c" -o "$tmp/wire-$std.o"
done
echo "== wire c++17"
"$cxx" -std=c++17 "${warn[@]}" -Wconversion -O0 -I"$include" -c \
  "$tmp/wire.cpp" -o "$tmp/wire-cxx.o"
for o in "$tmp"/wire-*.o; do
  defined=$(nm -g --defined-only "$o" | awk '{print $3}' | grep corvane || true)
  if [ -n "$defined" ]; then
    echo "corvane_wire.h adds symbols to $(basename "$o"): $defined"
    exit 1
  fi
done
