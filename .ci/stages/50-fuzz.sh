# Every fuzz target of fuzz/targets.cmake (the configuration parser, the
# router's intake, a module's reader, the tool's config decoder) under
# libFuzzer with
# AddressSanitizer + UndefinedBehaviorSanitizer, each for
# CORVANE_FUZZ_SECONDS (default 60), starting from a copy of its committed
# corpus. Any crash, leak, sanitizer report or time-out fails the stage; the
# input that found it is kept in fuzz/artifacts/ (not tracked).
set -euo pipefail
seconds=${CORVANE_FUZZ_SECONDS:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_BUILD_FUZZ=ON -DCORVANE_SANITIZE=address,undefined \
  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_TOOLS=ON >/dev/null
# Only the fuzz targets: rareroz and the tool come in as their libraries.
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \(fuzz_[a-z_]*\).*/\1/p')
cmake --build "$build" -j"${CI_JOBS:-$(nproc)}" --target $targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p fuzz/artifacts
failed=0
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  found=$((found + 1))
  name=${target##*/fuzz_}
  corpus=$work/$name
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$corpus/"; fi
  echo "--- fuzz_$name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$name-" \
    "$corpus" 2>"$work/$name.log"; then
    tail -n 60 "$work/$name.log"
    echo "fuzz_$name: finding, input kept under fuzz/artifacts/" >&2
    failed=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" || true
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
exit $failed
