# valgrind: memcheck on the hostile-input tests (with every child they
# start, rareroz included: a memory error or a definite leak in any of them
# fails), helgrind on the threaded path of a module (senders, the reader,
# the ring and takers at once).
set -euo pipefail
build=build
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$CI_JOBS"
export CORVANE_TEST_SLOW=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=0

run() {
  local name=$1
  shift
  echo "--- $name"
  if ! "$@" >"$logs/$name.out" 2>&1; then
    tail -n 40 "$logs/$name.out"
    for f in "$logs/$name".*.vg; do
      [ -s "$f" ] && grep -q 'ERROR SUMMARY: [1-9]\|definitely lost: [1-9]' "$f" &&
        { echo "== $f"; tail -n 60 "$f"; }
    done
    failed=1
  else
    grep -h 'ERROR SUMMARY' "$logs/$name".*.vg | sort | uniq -c
    tail -n 1 "$logs/$name.out"
  fi
}

for t in router_hostile_test module_hostile_test; do
  run "memcheck-$t" valgrind --tool=memcheck --error-exitcode=99 \
    --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --trace-children=yes \
    --log-file="$logs/memcheck-$t.%p.vg" "$build/tests/hostile/$t"
done

run helgrind-bus_threads valgrind --tool=helgrind --error-exitcode=98 \
  --suppressions=.ci/valgrind/helgrind.supp \
  --log-file="$logs/helgrind-bus_threads.%p.vg" \
  "$build/tests/stress/bus_threads_test"
# The ring's own threaded cases. One case fills the semaphore to its
# maximum on purpose, which helgrind's semaphore model (capped at 10000)
# reports as a failed sem_post: it is not a thread error, so it is left out.
run helgrind-mqueue valgrind --tool=helgrind --error-exitcode=98 \
  --suppressions=.ci/valgrind/helgrind.supp \
  --log-file="$logs/helgrind-mqueue.%p.vg" \
  "$build/tests/mqueue/mqueue_test" --gtest_filter='-*RefusedPutKeepsNoReference*'
exit $failed
