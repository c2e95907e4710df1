#!/usr/bin/env bash
# The demo: builds what it needs in build/, then runs, on a temporary
# socket, rareroz, `corvane monitor`, and the two example modules: configd,
# which answers eGet with a configuration tree, and web, which asks for one
# and prints it. Shows the exchange, the router's status and the monitor's
# lines, stops everything and exits 0. Whatever happens, its processes and
# its temporary folder are gone when it ends. CORVANE_DEMO_BUILD names a
# build directory that holds these programs already (the musl build, say):
# then nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${CORVANE_DEMO_BUILD:-build}
if [ -z "${CORVANE_DEMO_BUILD:-}" ]; then
  bash scripts/deps.sh build
  echo "== building rareroz, corvane and the examples in build/"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" \
    --target rareroz corvane_cli example_configd example_web >/dev/null
fi

rareroz=$build/rareroz/rareroz
corvane=$build/tools/corvane/corvane
configd=$build/examples/configd
web=$build/examples/web

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
sock=$tmp/bus.sock
pids=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 5 s for a command to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "demo: $what did not happen in time" >&2
  return 1
}

# Stops one of our processes and waits for it.
stop() {
  local sig=$1 pid=$2
  kill "-$sig" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "== rareroz on $sock"
"$rareroz" --socket "$sock" --log-mask err,warn,info 2>"$tmp/rareroz.log" &
rareroz_pid=$!
pids+=("$rareroz_pid")
wait_for "rareroz listening" test -S "$sock.admin"

"$corvane" --socket "$sock" monitor >"$tmp/monitor.log" 2>&1 &
monitor_pid=$!
pids+=("$monitor_pid")
wait_for "monitor attached" grep -q "monitor attached" "$tmp/rareroz.log"

echo "== configd starts (module 4, in the config group)"
"$configd" "$sock" >"$tmp/configd.log" 2>&1 &
configd_pid=$!
pids+=("$configd_pid")
# Registered and no longer held: the router passes web's request on at
# once, so configd's answer reaches web within a few ms of the request.
"$corvane" --socket "$sock" wait configd --timeout 10

echo "== web asks configd for lan and wan"
timeout 30 "$web" "$sock"

echo "== corvane status"
"$corvane" --socket "$sock" status

stop TERM "$configd_pid"
echo "== configd's side"
cat "$tmp/configd.log"

# The router copies frames to the monitor as it routes them; let the last
# copies reach it.
sleep 0.2
stop INT "$monitor_pid"
echo "== corvane monitor saw"
cat "$tmp/monitor.log"

stop TERM "$rareroz_pid"
echo "== done"
