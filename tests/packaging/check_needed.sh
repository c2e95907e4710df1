#!/usr/bin/env bash
# The shared library needs the C library only: no libstdc++, no libgcc_s,
# no libm. (libpthread is part of the C library on older glibc.)
# Usage: check_needed.sh LIBRARY.so
set -euo pipefail
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED:" $needed
[ -n "$needed" ] || { echo "no NEEDED entries: not a dynamic library?"; exit 1; }
status=0
for lib in $needed; do
  case $lib in
    libc.so.* | libpthread.so.*) ;;
    *) echo "needs $lib"; status=1 ;;
  esac
done
readelf -d "$1" | grep -q 'SONAME.*\[libcorvane\.so\.1\]' ||
  { echo "SONAME is not libcorvane.so.1"; status=1; }
exit $status
