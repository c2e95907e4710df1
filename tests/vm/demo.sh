#!/bin/sh
# The demo of scripts/demo.sh for the VM's busybox shell: rareroz,
# `corvane monitor` and the two example modules on a temporary socket. Ends
# with status 0 when web got its answer from configd and every program
# stopped as asked.
set -u
tmp=$(mktemp -d /tmp/corvane-demo.XXXXXX)
sock=$tmp/bus.sock
status=0

wait_for() {
  what=$1
  shift
  for _ in $(seq 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "demo: $what did not happen in time" >&2
  return 1
}

echo "== rareroz on $sock"
rareroz --socket "$sock" --log-mask err,warn,info 2>"$tmp/rareroz.log" &
rareroz_pid=$!
wait_for "rareroz listening" test -S "$sock.admin" || status=1

corvane --socket "$sock" monitor >"$tmp/monitor.log" 2>&1 &
monitor_pid=$!
wait_for "monitor attached" grep -q "monitor attached" "$tmp/rareroz.log" || status=1

echo "== configd starts (module 4, in the config group)"
configd "$sock" >"$tmp/configd.log" 2>&1 &
configd_pid=$!
corvane --socket "$sock" wait configd --timeout 20 || status=1

echo "== web asks configd for lan and wan"
timeout 60 web "$sock" || status=1

echo "== corvane status"
corvane --socket "$sock" status || status=1

kill -TERM "$configd_pid"
wait "$configd_pid"
echo "== configd's side"
cat "$tmp/configd.log"
sleep 0.5
kill -INT "$monitor_pid"
wait "$monitor_pid"
echo "== corvane monitor saw"
cat "$tmp/monitor.log"
kill -TERM "$rareroz_pid"
wait "$rareroz_pid" || status=1
rm -rf "$tmp"
echo "== done"
exit $status
