#!/usr/bin/env bash
# What the installed Debian packages must give, checked without systemctl
# (no systemd runs here): the files in place, the user and group rareroz,
# the units enabled, the programs and the Lua module running, a module
# built against libcorvane-dev through pkg-config and through CMake, and
# the installed router serving the installed tool as the user rareroz.
# Usage: check_installed.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tests=$here/../../tests/packaging
tmp=$(mktemp -d)
chmod 755 "$tmp"
router=
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  [ -z "$router" ] || kill "$router" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
status=0
fail() { echo "$*"; status=1; }

echo "== files"
while read -r package file; do
  dpkg -L "$package" | grep -qxF "$file" || fail "$package does not hold $file"
  [ -e "$file" ] || fail "$file is not on the disk"
done <<EOF2
libcorvane1 /usr/lib/$multiarch/libcorvane.so.1
libcorvane-dev /usr/include/corvane.h
libcorvane-dev /usr/include/corvane_ext.h
libcorvane-dev /usr/lib/$multiarch/libcorvane.so
libcorvane-dev /usr/lib/$multiarch/libcorvane.a
libcorvane-dev /usr/lib/$multiarch/pkgconfig/corvane.pc
libcorvane-dev /usr/lib/$multiarch/cmake/corvane/corvaneConfig.cmake
rareroz /usr/sbin/rareroz
rareroz /lib/systemd/system/rareroz.service
rareroz /lib/systemd/system/rareroz.socket
rareroz /lib/systemd/system/rareroz-admin.socket
rareroz /usr/share/man/man8/rareroz.8.gz
corvane /usr/bin/corvane
corvane /usr/share/man/man1/corvane.1.gz
corvane /usr/share/bash-completion/completions/corvane
lua-corvane /usr/lib/$multiarch/lua/5.1/corvane.so
EOF2
grep -qx 'ExecStart=/usr/sbin/rareroz .*' /lib/systemd/system/rareroz.service ||
  fail "the unit does not run /usr/sbin/rareroz"

echo "== user, group, units"
getent passwd rareroz || fail "no user rareroz"
getent group rareroz || fail "no group rareroz"
for link in multi-user.target.wants/rareroz.service sockets.target.wants/rareroz.socket \
  sockets.target.wants/rareroz-admin.socket; do
  [ -L "/etc/systemd/system/$link" ] || fail "not enabled: $link"
done

echo "== programs"
corvane --version
rareroz --version
[ "$(corvane --version)" = "corvane $(dpkg-query -W -f='${Version}' corvane)" ] ||
  fail "corvane --version does not give the package's version"
lua5.1 -e 'local c = require "corvane"; assert(c.mod.eModLua == 12); print("lua-corvane loads")' ||
  fail "the Lua module does not load"

echo "== a module built against libcorvane-dev"
expected_out="corvane: SNMPMOD seq = 0
eIpcErr -1
link up 0"
# shellcheck disable=SC2046  # pkg-config gives words
cc -std=c99 -Wall -Wextra -pedantic -Werror "$tests/installed_module.c" \
  $(pkg-config --cflags --libs corvane) -o "$tmp/module"
[ "$("$tmp/module" 2>/dev/null)" = "$expected_out" ] || fail "the pkg-config module printed something else"
cmake -S "$tests/find_package" -B "$tmp/consumer" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
[ "$("$tmp/consumer/installed_module" 2>/dev/null)" = "$expected_out" ] ||
  fail "the CMake module printed something else"
readelf -d "$tmp/module" | grep -qF '[libcorvane.so.1]' || fail "the module does not need libcorvane.so.1"

echo "== the installed router as the user rareroz"
rareroz --socket "$tmp/bus.sock" --user rareroz --log-mask all 2>"$tmp/router.log" &
router=$!
for _ in $(seq 100); do
  [ -S "$tmp/bus.sock.admin" ] && grep -q "running as uid" "$tmp/router.log" && break
  sleep 0.05
done
uid=$(id -u rareroz)
grep -q "^Uid:[[:space:]]*${uid}[[:space:]]" "/proc/$router/status" || fail "the router does not run as rareroz"
corvane --socket "$tmp/bus.sock" status | head -n 1
corvane --socket "$tmp/bus.sock" status | grep -q '^router: pid ' || fail "no status from the router"
kill "$router"
wait "$router" || fail "the router did not stop cleanly"
router=
[ $status -eq 0 ] && echo "the installed packages work"
exit $status
