#!/usr/bin/env bash
# Builds the benchmarks and runs all of them: the bus scenarios through
# rareroz, the bare relay and D-Bus in one run, the system call and
# allocation counts, the footprint and the micro-benchmarks. Prints one
# markdown table and one JSON line per figure.
#
#   bash bench/run.sh [--smoke] [--build DIR] [--raw FILE]
#
# --smoke runs tiny sizes (for CI: a check that everything runs, never a
# verdict on speed). --raw keeps the RESULT lines that the table is made of.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
build=build-bench
raw=
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --build) build=$2; shift ;;
    --raw) raw=$2; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/deps.sh build bench >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

bin=$build/bench
if [ $smoke -eq 1 ]; then
  rtt_n=300; thru_n=3000; fan_n=600; idle_n=4; sys_rtt=200; sys_thru=3000
  big4k_n=300; big64k_n=60; bcast_sizes="8"; bcast_n=200; first_n=2
  idle_big_n=8; micro_time=(--benchmark_min_time=0.01); repeats=1
else
  rtt_n=20000; thru_n=200000; fan_n=50000; idle_n=64; sys_rtt=2000
  big4k_n=20000; big64k_n=2000; bcast_sizes="8 32 127"; bcast_n=4000
  first_n=10; idle_big_n=127
  sys_thru=50000; micro_time=(); repeats=${CORVANE_BENCH_REPEATS:-5}
fi

find_exe() { find "$build" -name "$1" -type f -perm -u+x 2>/dev/null | head -1; }
rareroz=$(find_exe rareroz)
tool=$(find_exe corvane)
lib=$(find "$build/src" -name 'libcorvane.so.*.*' -type f | head -1)
# The router's lossless back-pressure: it stops reading a sender whose
# frames cannot be queued.
read -r -a rareroz_args <<<"${CORVANE_BENCH_RAREROZ_ARGS:---full-queue pause --log-sink none}"

buses=(relay dbus)
declare -A router=([relay]="$bin/bare_relay" [dbus]="$(command -v dbus-daemon)")
declare -A router_args=()
if [ -n "$rareroz" ] && "$bin/busbench" --probe-corvane 2>/dev/null; then
  buses=(corvane relay dbus)
  router[corvane]=$rareroz
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT

run() { # bus, busbench arguments...
  local bus=$1
  shift
  local extra=()
  [ "$bus" = corvane ] && for a in "${rareroz_args[@]}"; do extra+=(--router-arg "$a"); done
  if ! "$bin/busbench" --bus "$bus" --router "${router[$bus]}" "${extra[@]}" "$@" \
      >>"$results"; then
    echo "run.sh: busbench --bus $bus $* failed" >&2
  fi
}

# The timed scenarios run several times, the buses taking turns within each
# repetition, so that a passing disturbance of the machine falls on every
# bus alike; the table gives the median of each figure.
for ((rep = 1; rep <= repeats; rep++)); do
  for bus in "${buses[@]}"; do
    echo "bench: $bus, timed run $rep of $repeats" >&2
    run "$bus" --scenario rtt --size 16 --count $rtt_n --label rtt16
    run "$bus" --scenario rtt --size 1024 --count $rtt_n --label rtt1024
    run "$bus" --scenario thru --count $thru_n
    run "$bus" --scenario fanout --count $fan_n
    # Large frames, as configuration trees are: payload bytes per second.
    run "$bus" --scenario thru --size 4096 --count $big4k_n --label thru4k
    run "$bus" --scenario thru --size 65536 --count $big64k_n --label thru64k
    # The same through rareroz with the bare clients: the router's share of
    # the gap to the relay, apart from the library's.
    if [ "$bus" = corvane ]; then
      run "$bus" --scenario fanout --count $fan_n --sender-clients relay \
        --receiver-clients relay --label fanout_bare_clients
    fi
  done
done

for bus in "${buses[@]}"; do
  echo "bench: $bus, counts and footprint" >&2
  run "$bus" --scenario rtt --size 16 --count $sys_rtt --strace --label rtt16
  run "$bus" --scenario thru --count $sys_thru --strace
  run "$bus" --scenario fanout --count $((sys_thru / 4)) --strace
  run "$bus" --scenario idle --modules $idle_n
  run "$bus" --scenario idle --modules $idle_big_n --label idle_all
  # One sender broadcasting to every other registered module (254), at
  # several sizes of the bus: the router's time per delivery should not grow
  # with the number of modules.
  for m in $bcast_sizes; do
    run "$bus" --scenario broadcast --modules "$m" --count $bcast_n \
      --label "broadcast$m"
  done
  # The first answer after a start: a module that asks at once, and a
  # module asked at once (which waits out rareroz's registration hold).
  run "$bus" --scenario firstanswer --size 16 --count $first_n
  # The same for the tool: a whole run of corvane call and of corvane send
  # --timeout, each answered by a settled configd.
  configd=$(find_exe configd)
  if [ "$bus" = corvane ] && [ -n "$tool" ] && [ -n "$configd" ]; then
    bash bench/tool_answer.sh "$rareroz" "$tool" "$configd" $first_n >>"$results" ||
      echo "run.sh: tool_answer.sh failed" >&2
  fi
  # Allocations are counted in the steady state: the counted thru round
  # follows a warm-up of the same size, for a destination's queue grows in
  # steps the first time its reader falls that far behind.
  if [ "$bus" != dbus ]; then
    run "$bus" --scenario rtt --size 16 --count $sys_rtt --label alloc_rtt \
      --alloc-lib "$(cd "$bin" && pwd)/alloc_count.so"
    run "$bus" --scenario thru --count $sys_thru --warmup $sys_thru \
      --label alloc_thru --alloc-lib "$(cd "$bin" && pwd)/alloc_count.so"
  fi
done

stripped_kb() { # file
  local tmp
  tmp=$(mktemp)
  strip -o "$tmp" "$1"
  awk -v b="$(stat -c %s "$tmp")" 'BEGIN { printf "%.1f", b / 1024 }'
  rm -f "$tmp"
}
[ -n "$lib" ] && echo "RESULT corvane size stripped_kb $(stripped_kb "$lib")" >>"$results"
[ -n "$rareroz" ] && echo "RESULT corvane size router_stripped_kb $(stripped_kb "$rareroz")" >>"$results"
[ -n "$tool" ] && echo "RESULT corvane size tool_stripped_kb $(stripped_kb "$tool")" >>"$results"
echo "RESULT relay size router_stripped_kb $(stripped_kb "$bin/bare_relay")" >>"$results"
dbusd=$(command -v dbus-daemon)
echo "RESULT dbus size router_stripped_kb $(stripped_kb "$dbusd")" >>"$results"

if [ -x "$bin/micro" ]; then
  echo "bench: micro-benchmarks" >&2
  "$bin/micro" --benchmark_format=csv "${micro_time[@]}" 2>/dev/null |
    awk -F, '/^"BM_/ { gsub(/"/, "", $1); unit = $5;
      ns = $3; if (unit == "us") ns *= 1000; if (unit == "ms") ns *= 1e6;
      printf "RESULT micro %s ns_per_op %s\n", $1, ns }' >>"$results"
fi

[ -n "$raw" ] && cp "$results" "$raw"
awk -f bench/report.awk -v smoke=$smoke -v repeats=$repeats "$results"
