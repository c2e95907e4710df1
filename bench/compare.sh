#!/usr/bin/env bash
# Compares two builds of the library and router on one busbench scenario:
# each repetition runs the bare relay, build A and build B in turn on the
# same processors, and the figures are the medians over the repetitions of
# each build's ratio to the relay of its own repetition, so that a change is
# judged against the same reference measured alongside it.
#
#   bash bench/compare.sh [--cores LIST] [--repeats N] A B [busbench args...]
#
# A and B are build trees made with -DCORVANE_BUILD_BENCH=ON (build A's
# bench/busbench and bench/bare_relay drive every run); the busbench
# arguments default to "--scenario fanout --count 50000". --cores (default
# 11-14) goes to taskset, --repeats defaults to 7. Building A from the
# unchanged tree and B from the change, then comparing A with A, shows how
# far the figures move by chance on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=11-14
repeats=7
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --repeats) repeats=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "compare.sh: two build trees wanted (see --help)" >&2
  exit 2
fi
builds=("$1" "$2")
shift 2
[ $# -gt 0 ] || set -- --scenario fanout --count 50000
for b in "${builds[@]}"; do
  for f in bench/busbench rareroz/rareroz; do
    [ -x "$b/$f" ] || { echo "compare.sh: $b/$f is missing" >&2; exit 2; }
  done
done

read -r -a rarerozArgs <<<"${CORVANE_BENCH_RAREROZ_ARGS:---full-queue pause --log-sink none}"
routerArgs=()
for a in "${rarerozArgs[@]}"; do routerArgs+=(--router-arg "$a"); done

results=$(mktemp)
trap 'rm -f "$results"' EXIT
driver=${builds[0]}/bench/busbench
for ((rep = 1; rep <= repeats; rep++)); do
  echo "compare: repetition $rep of $repeats" >&2
  taskset -c "$cores" "$driver" --bus relay --router "${builds[0]}/bench/bare_relay" "$@" |
    sed "s/^RESULT relay /RESULT $rep relay /" >>"$results"
  for i in 0 1; do
    taskset -c "$cores" "${builds[$i]}/bench/busbench" --bus corvane \
      --router "${builds[$i]}/rareroz/rareroz" "${routerArgs[@]}" "$@" |
      sed "s/^RESULT corvane /RESULT $rep build$i /" >>"$results"
  done
done

awk -v a="${builds[0]}" -v b="${builds[1]}" '
  $1 == "RESULT" { v[$2, $3, $5] = $6 + 0; fig[$5] = 1; reps[$2] = 1 }
  function median(x, m,    i, j, t) {
    for (i = 2; i <= m; i++)
      for (j = i; j > 1 && x[j - 1] > x[j]; j--) { t = x[j]; x[j] = x[j - 1]; x[j - 1] = t }
    return m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2
  }
  # The median over the repetitions of who÷relay (of the figure itself when
  # who is the relay).
  function ratio(who, f,    r, m, x) {
    m = 0
    for (r in reps) {
      if (!((r, who, f) in v) || !((r, "relay", f) in v)) continue
      if (who == "relay") x[++m] = v[r, "relay", f]
      else if (v[r, "relay", f] != 0) x[++m] = v[r, who, f] / v[r, "relay", f]
    }
    return m ? median(x, m) : ""
  }
  function show(x, form) { return x == "" ? "-" : sprintf(form, x) }
  END {
    n = 0
    for (f in fig) name[++n] = f
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && name[j - 1] > name[j]; j--) { t = name[j]; name[j] = name[j - 1]; name[j - 1] = t }
    printf "| figure | relay | %s ÷ relay | %s ÷ relay |\n|---|---|---|---|\n", a, b
    for (i = 1; i <= n; i++)
      printf "| %s | %s | %s | %s |\n", name[i], show(ratio("relay", name[i]), "%.4g"),
        show(ratio("build0", name[i]), "%.3f×"), show(ratio("build1", name[i]), "%.3f×")
  }' "$results"
