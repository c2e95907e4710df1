#!/usr/bin/env bash
# Runs the Lua scripts against a real rareroz in a scratch folder.
# Usage: run.sh CASE RAREROZ CPATH_DIR [LOOP_BIN]
#   binding   the binding's own checks (binding.lua)
#   lua-lua   the Lua asker against the Lua example module (lua/example.lua)
#   lua-c     the Lua asker against the C example examples/loop.c
set -euo pipefail
case_name=$1 rareroz=$2 cpath=$3 loop_bin=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export LUA_CPATH="$cpath/?.so"
export LUA_PATH="$here/?.lua"
sock=$tmp/bus.sock

# Waits until FILE holds the line LINE (10 s at most).
wait_for_line() {
  local file=$1 line=$2
  for _ in $(seq 1000); do
    grep -qxF "$line" "$file" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "no '$line' in $file:"; cat "$file"
  return 1
}

"$rareroz" --socket "$sock" --log-mask err >"$tmp/rareroz.log" 2>&1 &
pids+=($!)
# The admin socket is bound after the bus socket listens.
for _ in $(seq 500); do [ -S "$sock.admin" ] && break; sleep 0.01; done
[ -S "$sock.admin" ] || { echo "rareroz did not start:"; cat "$tmp/rareroz.log"; exit 1; }

case $case_name in
  binding)
    lua5.1 "$here/binding.lua" "$sock"
    ;;
  lua-lua)
    lua5.1 "$here/../example.lua" "$sock" >"$tmp/example.out" 2>&1 &
    pids+=($!)
    wait_for_line "$tmp/example.out" "example: ready"
    lua5.1 "$here/asker.lua" "$sock" eModLua
    # Asked to stop, the example ends by itself.
    lua5.1 - "$sock" <<'LUA'
local c = require "corvane"
c.start { id = "eModCli", groups = { "eGrpSystem" }, socket = arg[1] }
assert(c.command("eModLua", "eStopModule", "now"))
c.stop()
LUA
    wait_for_line "$tmp/example.out" "example: stopped"
    ;;
  lua-c)
    "$loop_bin" "$sock" >"$tmp/loop.out" 2>&1 &
    pids+=($!)
    wait_for_line "$tmp/loop.out" "loop: ready"
    lua5.1 "$here/asker.lua" "$sock" eModNetworkd
    ;;
  *)
    echo "run.sh: unknown case '$case_name'" >&2
    exit 2
    ;;
esac
