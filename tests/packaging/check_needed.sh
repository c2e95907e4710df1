#!/usr/bin/env bash
# A file of the build needs the C library only: no libstdc++, no libgcc_s,
# no libm. Besides the C library (libc.so.6 of glibc, libc.so of musl, and
# libpthread on older glibc) only the dynamic loader may be listed, and the
# names given with --also. With --soname, the file's SONAME must be NAME.
# READELF is the binutils readelf for the build's target (any readelf reads
# the dynamic section of any target, but a cross build names its own).
# Usage: check_needed.sh [--soname NAME] [--also LIB]... READELF FILE
set -euo pipefail
soname='' also=()
while [ $# -gt 2 ]; do
  case $1 in
    --soname) soname=$2; shift 2 ;;
    --also) also+=("$2"); shift 2 ;;
    *) echo "check_needed.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -eq 2 ] || { echo "usage: check_needed.sh [--soname NAME] [--also LIB]... READELF FILE" >&2; exit 2; }
readelf=$1 file=$2

dynamic=$("$readelf" -d "$file")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
echo "$(basename "$file") NEEDED:" $needed
[ -n "$needed" ] || { echo "no NEEDED entries: not a dynamic file?"; exit 1; }
status=0
for lib in $needed; do
  case $lib in
    libc.so | libc.so.* | libpthread.so.*) continue ;;
    ld-linux*.so.* | ld.so.* | ld-musl-*.so.*) continue ;;
  esac
  allowed=0
  for a in "${also[@]}"; do [ "$lib" = "$a" ] && allowed=1; done
  [ $allowed -eq 1 ] || { echo "needs $lib"; status=1; }
done
if [ -n "$soname" ] && ! grep -qF "(SONAME)" <<<"$dynamic"; then
  echo "no SONAME, expected $soname"; status=1
elif [ -n "$soname" ] && ! grep -q "(SONAME).*\[${soname//./\\.}\]" <<<"$dynamic"; then
  echo "SONAME is not $soname"; status=1
fi
exit $status
