# The threaded parts (ring, reader, concurrent senders) under ThreadSanitizer.
set -euo pipefail
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread \
  -DCORVANE_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j"$CI_JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --timeout 300 -j"$CI_JOBS" -L threads
