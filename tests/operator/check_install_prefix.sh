#!/usr/bin/env bash
# Installs the build tree into a scratch prefix P, with DESTDIR unset, and
# checks that everything it wrote lies inside P: each file of the install's
# list is under P and exists, and P holds nothing that is not on the list.
# Then checks that the given files, relative to P, are there (what an
# operator needs: the man pages, the bash completion, the dissector), and
# that each program given with --runs starts from P with a clean
# environment (no LD_LIBRARY_PATH): `P/PROGRAM --version` exits 0; and
# that the tool and the dissector take P/etc/corvane/names as their default
# names file.
# Usage: check_install_prefix.sh BUILD_DIR [--runs PROGRAM]... [EXPECTED_FILE...]
# CORVANE_EMULATOR runs the programs in a cross build.
set -euo pipefail
build=$1
shift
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

runs=()
files=()
while [ $# -gt 0 ]; do
  if [ "$1" = --runs ]; then
    runs+=("$2")
    shift 2
  else
    files+=("$1")
    shift
  fi
done
for f in "${files[@]}"; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; status=1; }
done
read -r -a emulator <<<"${CORVANE_EMULATOR:-}"
for p in "${runs[@]}"; do
  if ! out=$(env -i PATH=/usr/bin:/bin "${emulator[@]}" "$prefix/$p" --version 2>&1); then
    echo "$p does not run from the prefix: $out"
    status=1
  fi
done
# The tool's default names file is the one under the prefix it runs from,
# wherever that prefix is. A program started through its dynamic loader
# (the i686 build's wrapper) sees the loader as its own file, so there the
# check cannot be made.
through_loader=0
case "${emulator[0]:-}" in *run-i686.sh) through_loader=1 ;; esac
mkdir -p "$prefix/etc/corvane"
echo '50 echod' >"$prefix/etc/corvane/names"
if [ -x "$prefix/bin/corvane" ] && [ $through_loader -eq 0 ]; then
  out=$(env -i PATH=/usr/bin:/bin "${emulator[@]}" "$prefix/bin/corvane" names 2>&1) || true
  grep -q ' echod$' <<<"$out" ||
    { echo "bin/corvane does not read the prefix's etc/corvane/names: $out"; status=1; }
fi
# So is the dissector's, read when Wireshark loads it: a capture of one
# frame from cli(8) to 50 names its destination echod.
dissector=$prefix/share/corvane/wireshark/corvane.lua
if [ -f "$dissector" ] && [ -d "$prefix/etc/corvane" ] && command -v tshark >/dev/null; then
  # pcap head (little-endian, LINKTYPE_USER0), one record, the frame:
  # DE 6F, src 8, dst 50, msg_len 4, seq 1, payload eGet with no data.
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x93\0\0\0' >"$tmp/one.pcap"
  printf '\x01\0\0\0\0\0\0\0\x10\0\0\0\x10\0\0\0' >>"$tmp/one.pcap"
  printf '\xde\x6f\x08\x32\0\0\0\x04\0\0\0\x01\x01\0\0\0' >>"$tmp/one.pcap"
  mkdir -p "$tmp/home"
  out=$(env -i PATH=/usr/bin:/bin HOME="$tmp/home" WIRESHARK_CONFIG_DIR="$tmp/home" \
    tshark -n -r "$tmp/one.pcap" -X lua_script:"$dissector" -T fields -e _ws.col.Info 2>&1) || true
  grep -q 'echod(50)' <<<"$out" ||
    { echo "the installed dissector does not read the prefix's etc/corvane/names: $out"; status=1; }
fi
exit $status
