# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the same configuration built (not run) with the other compiler: each of
# g++ and clang warns where the other does not, and warnings are errors.
set -euo pipefail
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$CI_JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -j"$CI_JOBS" -LE no-sanitizer

# With the documented default build type, where the optimiser's warnings
# come in.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
if "$cxx" --version | grep -q clang; then other=(gcc g++); else other=(clang clang++); fi
echo "--- address,undefined built with ${other[1]}"
CC=${other[0]} CXX=${other[1]} cmake -S . -B build-asan-other \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan-other -j"$CI_JOBS"
