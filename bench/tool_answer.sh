#!/usr/bin/env bash
# The tool's first answer: how long `corvane call` and `corvane send
# --timeout` take, each a whole run of the tool (its checks, its
# registration, the command, the answer of a settled configd, the end),
# against a rareroz with its default quiet time. One RESULT line per run;
# report.awk gives the median.
#   bash bench/tool_answer.sh RAREROZ CORVANE CONFIGD COUNT
set -euo pipefail
rareroz=$1 tool=$2 configd=$3 count=$4
dir=$(mktemp -d)
sock=$dir/bus.sock
cleanup() {
  [ -n "${configd_pid-}" ] && kill "$configd_pid" 2>/dev/null
  [ -n "${router_pid-}" ] && kill "$router_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
"$rareroz" --socket "$sock" --log-sink none &
router_pid=$!
"$tool" --socket "$sock" wait configd --timeout 0 >/dev/null 2>&1 || true
"$configd" "$sock" >/dev/null 2>&1 &
configd_pid=$!
"$tool" --socket "$sock" wait configd --timeout 10 >/dev/null
ms() { # command...: its run time in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e6 }'
}
for ((i = 0; i < count; i++)); do
  echo "RESULT corvane toolanswer call_ms $(ms "$tool" --socket "$sock" call --to configd --cmd eGet)"
  echo "RESULT corvane toolanswer send_wait_ms $(ms "$tool" --socket "$sock" send --to configd --cmd eGet --timeout 5)"
done
