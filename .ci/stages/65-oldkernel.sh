# Linux 4.4: the link's and the ring's tests and the router's run under
# oldkernel, a seccomp filter that answers ENOSYS for every system call added
# after 4.4, natively and for 32-bit x86 (64-bit time_t, where the library's
# futex waits must fall back to the 32-bit call). The filter holds for ctest
# and for everything it starts: the tests, the routers and modules they
# start. The i686 run installs it with the i686 build of the tool. Reuses
# build/ and the cross stage's build-cross-i686-linux-gnu/, building them
# when they are missing.
set -euo pipefail
jobs=${CI_JOBS:-$(nproc)}
labels='peer|mqueue|rareroz'

native=build
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j"$jobs"

i686=build-cross-i686-linux-gnu
cmake -S . -B "$i686" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVANE_BUILD_FUZZ=OFF \
  -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$i686" -j"$jobs"

# The tool's own tests first: it must answer ENOSYS exactly where 4.4 does.
ctest --test-dir "$native" --output-on-failure -L oldkernel
ctest --test-dir "$i686" --output-on-failure -L oldkernel

# The filter reaches what ctest starts: under it, the probe that expects a
# current kernel fails.
if "$native/tests/oldkernel/oldkernel" -- ctest --test-dir "$native" \
  -R '^OldKernel.TheKernelHasEveryProbedCall$' >/dev/null; then
  echo "oldkernel: the filter does not reach the tests that ctest starts" >&2
  exit 1
fi

echo "--- x86-64 under oldkernel"
"$native/tests/oldkernel/oldkernel" -- \
  ctest --test-dir "$native" --output-on-failure --timeout 300 -j"$jobs" \
  -L "$labels"

echo "--- i686 under oldkernel"
CORVANE_TEST_SLOW=1 cmake/toolchains/run-i686.sh \
  "$i686/tests/oldkernel/oldkernel" -- \
  ctest --test-dir "$i686" --output-on-failure --timeout 300 -j"$jobs" \
  -L "$labels"
