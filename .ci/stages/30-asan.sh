# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$CI_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -j"$CI_JOBS" -LE no-sanitizer
