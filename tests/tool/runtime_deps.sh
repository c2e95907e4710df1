#!/bin/sh
# The corvane executable needs nothing at run time but libcorvane and the C
# library: its NEEDED entries are exactly those two, and no dynamic symbol it
# imports belongs to the C++ runtime or the unwinder (the C library's own
# __cxa_atexit and __cxa_finalize, versioned GLIBC_, are C start-up code).
# readelf reads any target's ELF, so cross builds are checked the same way.
# Usage: runtime_deps.sh PROGRAM
set -eu
program=$1
status=0
for lib in $(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case "$lib" in
    libcorvane.so.*|libc.so.*) ;;
    *) echo "$program needs $lib" >&2; status=1 ;;
  esac
done
cxx=$(readelf --dyn-syms -W "$program" |
  awk '$7 == "UND" { print $8 }' |
  grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__gcc_personality)' |
  grep -v '@GLIBC_' || true)
if [ -n "$cxx" ]; then
  echo "$program imports C++ runtime symbols:" >&2
  echo "$cxx" >&2
  status=1
fi
exit $status
