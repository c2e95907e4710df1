#!/usr/bin/env bash
# The MQTT bridge's figures: calls through the broker and the bridge with 1
# and 8 in flight, beside the round trip on the bus alone, `corvane call`
# as a program, and a direct round trip between two MQTT clients (the
# broker's own cost); events per second into the broker; the bridge's
# processor time per call and per event and its peak memory.
# With 8 in flight the calls go to one module (one at a time on the bus)
# and then spread over 8 modules.
# Usage: bench/mqtt/run.sh [COUNT]   (default 20000 calls and events)
# Builds in build-bench-mqtt/ (Release). Everything listens on 127.0.0.1 or
# in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-20000}
bash scripts/deps.sh build mqtt
build="build-bench-mqtt"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target mqtt_bench corvane_mqtt rareroz corvane_cli \
  mqtt_echo_module >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$tmp/m.conf"
mosquitto -c "$tmp/m.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)
"$build/rareroz/rareroz" --socket "$tmp/bus.sock" --log-mask err >"$tmp/rareroz.log" 2>&1 &
pids+=($!)
sleep 0.5
for id in 30 31 32 33 34 35 36 37; do
  "$build/tests/mqtt/mqtt_echo_module" "$tmp/bus.sock" "$id" >"$tmp/echo$id.log" 2>&1 &
  pids+=($!)
done
"$build/tools/corvane-mqtt/corvane-mqtt" --device bench --socket "$tmp/bus.sock" \
  --broker "127.0.0.1:$port" --allow 30 --allow 31 --allow 32 --allow 33 \
  --allow 34 --allow 35 --allow 36 --allow 37 --publish-group "voip group" \
  --keep-events 100000 >"$tmp/bridge.log" 2>&1 &
bridge=$!
pids+=("$bridge")
sleep 1

b=$build/bench/mqtt_bench
results=$tmp/results
{
  "$b" bus "$tmp/bus.sock" "$count"
  "$b" direct "$port" "$count" 1
  "$b" direct "$port" "$count" 8
  "$b" calls "$port" bench "$count" 1 "$bridge"
  "$b" calls "$port" bench "$count" 8 "$bridge"
  "$b" calls "$port" bench "$count" 8 "$bridge" 8
  "$b" events "$port" bench "$tmp/bus.sock" "$count" "$bridge"
} | tee "$results"

# `corvane call` as a program: start, register, call, answer, end.
start=$(date +%s%N)
for _ in $(seq 20); do
  "$build/tools/corvane/corvane" --socket "$tmp/bus.sock" call --to 30 --cmd eResponse >/dev/null
done
echo "RESULT corvane_call_program per_call_ms=$(( ($(date +%s%N) - start) / 20 / 1000000 ))" | tee -a "$results"
peak=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$bridge/status")
rss=$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$bridge/status")
echo "RESULT bridge_memory peak=$peak rss=$rss" | tee -a "$results"
