#!/usr/bin/env bash
# The OpenWrt package Makefile, run natively on a stand-in of OpenWrt's
# build system (tests/buildroot): its CMake options build, and each
# package's install recipe finds its files in the installed tree and gives
# the package what it must hold. Then the programs of the packages run, and
# the place kept for the MQTT bridge is checked: without its init script
# there is no such package, with it the package installs the bridge.
# Usage: check_package.sh WORK_DIR [JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkg=$(cd "$here/.." && pwd)
jobs=${2:-2}
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
out=$work/out
make -s -C "$pkg" TOPDIR="$here/buildroot" BUILD_DIR="$work/build" OUT="$out" \
  JOBS="$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }

status=0
expect_files() { # package file...
  local p=$1 f
  shift
  for f in "$@"; do
    [ -e "$out/$p/$f" ] || { echo "$p lacks $f"; status=1; }
  done
  local n
  n=$(cd "$out/$p" && find . ! -type d | wc -l)
  [ "$n" -eq $# ] || { echo "$p holds $n files, not $#:"; (cd "$out/$p" && find . ! -type d); status=1; }
}
expect_files libcorvane usr/lib/libcorvane.so.1 usr/lib/libcorvane.so.1.0.0
expect_files rareroz usr/sbin/rareroz etc/init.d/rareroz etc/config/rareroz
expect_files corvane usr/bin/corvane usr/share/corvane/module.init.example
expect_files lua-corvane usr/lib/lua/corvane.so
[ -x "$out/rareroz/etc/init.d/rareroz" ] || { echo "the init script is not executable"; status=1; }

expect_field() { # package field value
  grep -qxF "$2=$3" "$out/$1.control" || { echo "$1: $2 is not '$3':"; cat "$out/$1.control"; status=1; }
}
expect_field libcorvane ABI_VERSION 1
expect_field rareroz USERID rareroz:rareroz
expect_field rareroz conffiles /etc/config/rareroz
expect_field rareroz DEPENDS +libpthread
expect_field corvane DEPENDS +libcorvane
expect_field lua-corvane DEPENDS "+libcorvane +liblua"

echo "== the packaged programs"
lib=$out/libcorvane/usr/lib
bash "$here/../../../tests/packaging/check_needed.sh" readelf "$out/rareroz/usr/sbin/rareroz" || status=1
"$out/rareroz/usr/sbin/rareroz" --version
LD_LIBRARY_PATH=$lib "$out/corvane/usr/bin/corvane" --version
if command -v lua5.1 >/dev/null; then
  LD_LIBRARY_PATH=$lib LUA_CPATH="$out/lua-corvane/usr/lib/lua/?.so" \
    lua5.1 -e 'local c = require "corvane"; assert(c.mod.eModLua == 12); print("lua-corvane loads")' || status=1
fi

echo "== the MQTT bridge's place"
# Without its init script the Makefile defines no corvane-mqtt package; with
# it (as shipped), the package holds the bridge and its script.
bare=$work/without-mqtt
mkdir -p "$bare"
cp -r "$pkg/Makefile" "$pkg/files" "$bare/"
rm -f "$bare/files/corvane-mqtt.init"
if make -s -C "$bare" -n TOPDIR="$here/buildroot" BUILD_DIR="$work/build" OUT="$out" \
  package-corvane-mqtt >/dev/null 2>&1; then
  echo "a corvane-mqtt package without its init script"
  status=1
fi
steps=$(make -s -C "$pkg" -n TOPDIR="$here/buildroot" BUILD_DIR="$work/build" OUT="$out" \
  CORVANE_SOURCE_DIR="$pkg/../.." package-corvane-mqtt)
for f in usr/sbin/corvane-mqtt files/corvane-mqtt.init etc/init.d/corvane-mqtt; do
  grep -qF "$f" <<<"$steps" || { echo "the corvane-mqtt package does not install $f"; status=1; }
done
[ $status -eq 0 ] && echo "the OpenWrt packages hold what they must"
exit $status
