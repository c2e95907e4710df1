#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small
# C module against it twice: through pkg-config, and as a CMake package.
# Usage: check_install.sh BUILD_DIR LIBDIR C_COMPILER SANITIZERS
# (SANITIZERS: the -fsanitize list the library was built with, or empty.)
set -euo pipefail
build=$1 libdir=$2 cc=$3 sanitize=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
status=0
for f in include/corvane.h include/corvane_ext.h include/corvane_wire.h "$libdir/libcorvane.so" "$libdir/libcorvane.so.1" \
  "$libdir/libcorvane.a" "$libdir/pkgconfig/corvane.pc" \
  "$libdir/cmake/corvane/corvaneConfig.cmake"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; status=1; }
done
[ $status -eq 0 ] || exit 1

# The Lua binding, when it was built: in Lua's C module path under the
# prefix, loading the installed library without help.
if [ -e "$build/lua/cpath/corvane.so" ]; then
  echo "== lua"
  lua_module=$prefix/lib/lua/5.1/corvane.so
  [ -e "$lua_module" ] || { echo "not installed: lib/lua/5.1/corvane.so"; exit 1; }
  if [ -z "$sanitize" ] && command -v lua5.1 >/dev/null; then
    LUA_CPATH="$prefix/lib/lua/5.1/?.so" lua5.1 -e \
      'local c = require "corvane"; assert(c.mod.eModLua == 12)' ||
      { echo "the installed Lua module does not load"; exit 1; }
  fi
fi

flags=()
[ -z "$sanitize" ] || flags=(-fsanitize="$sanitize")
expected_out="corvane: SNMPMOD seq = 0
eIpcErr -1
link up 0"
expected_err='^ [0-9]{1,2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[installed\] \[INFO\] snmp joins snmp group$'

check_run() {
  local what=$1 program=$2 out err
  # shellcheck disable=SC2086  # the emulator command is words
  out=$(LD_LIBRARY_PATH="$prefix/$libdir" ${CORVANE_EMULATOR:-} "$program" 2>"$tmp/err")
  err=$(cat "$tmp/err")
  if [ "$out" != "$expected_out" ]; then
    echo "$what: standard output was:"; echo "$out"; status=1
  fi
  if ! [[ $err =~ $expected_err ]]; then
    echo "$what: standard error was:"; echo "$err"; status=1
  fi
}

echo "== pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc_flags=$(pkg-config --cflags --libs corvane)
echo "pkg-config --cflags --libs corvane: $pc_flags"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "${flags[@]}" \
  "$here/installed_module.c" $pc_flags -o "$tmp/module"
check_run pkg-config "$tmp/module"

echo "== find_package(corvane)"
cmake -S "$here/find_package" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]:-}" >"$tmp/configure.log" ||
  { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/consumer" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
check_run find_package "$tmp/consumer/installed_module"
exit $status
