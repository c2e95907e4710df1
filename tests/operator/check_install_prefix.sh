#!/usr/bin/env bash
# Installs the build tree into a scratch prefix P, with DESTDIR unset, and
# checks that everything it wrote lies inside P: each file of the install's
# list is under P and exists, and P holds nothing that is not on the list.
# Then checks that what an operator needs is there: the man pages, the bash
# completion and the Wireshark dissector.
# Usage: check_install_prefix.sh BUILD_DIR MANDIR DATADIR
set -euo pipefail
build=$1 mandir=$2 datadir=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
status=0

env -u DESTDIR cmake -DBUILD="$build" -DPREFIX="$prefix" -DOUT="$tmp/installed" \
  -P "$here/install_manifest.cmake" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; exit 1; }
sed -i '/^$/d' "$tmp/installed"
[ -s "$tmp/installed" ] || { echo "the install wrote nothing"; exit 1; }
while IFS= read -r f; do
  case "$f" in
    "$prefix"/*) [ -e "$f" ] || [ -L "$f" ] || { echo "listed but missing: $f"; status=1; } ;;
    *) echo "installed outside the prefix: $f"; status=1 ;;
  esac
done <"$tmp/installed"
find "$prefix" ! -type d | sort >"$tmp/found"
sort -u "$tmp/installed" >"$tmp/listed"
unlisted=$(comm -23 "$tmp/found" "$tmp/listed")
[ -z "$unlisted" ] || { echo "in the prefix but not installed by the list:"; echo "$unlisted"; status=1; }

for f in "$mandir/man1/corvane.1" "$mandir/man3/libcorvane.3" \
  "$mandir/man8/rareroz.8" "$datadir/bash-completion/completions/corvane" \
  "$datadir/corvane/wireshark/corvane.lua"; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; status=1; }
done
exit $status
