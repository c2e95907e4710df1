# Cross builds for the device targets: 32-bit big-endian MIPS, 32-bit ARM and
# 32-bit x86 (64-bit time_t and off_t). Each builds the library, rareroz, the
# corvane tool and the tests, runs the suite under emulation (qemu-user for
# MIPS and ARM, the target's own loader for x86; without the
# timing-bound tests), checks that libcorvane.so needs nothing
# but the C library and prints its stripped size. Built for size, as a
# device image is (which also keeps the stage short on a small machine).
set -euo pipefail
targets=${CORVANE_CROSS_TARGETS:-mips-linux-gnu arm-linux-gnueabihf i686-linux-gnu}
sizes=()
for t in $targets; do
  dir=build-cross-$t
  echo "--- $t"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$t.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVANE_BUILD_FUZZ=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir" -j"$CI_JOBS"

  lib=$dir/src/libcorvane.so
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$t: libcorvane.so needs: $needed"
  for n in $needed; do
    case "$n" in
      libc.so.*) ;;
      *) echo "$t: libcorvane.so must need only libc, needs $n" >&2; exit 1 ;;
    esac
  done
  stripped=$(mktemp)
  "$t-strip" -o "$stripped" "$lib"
  sizes+=("$(printf '%-22s libcorvane.so %7d bytes stripped' "$t" "$(stat -c %s "$stripped")")")
  for prog in rareroz/rareroz tools/corvane/corvane; do
    if [ -f "$dir/$prog" ]; then
      "$t-strip" -o "$stripped" "$dir/$prog"
      sizes+=("$(printf '%-22s %-13s %7d bytes stripped' "$t" "$(basename "$prog")" "$(stat -c %s "$stripped")")")
    fi
  done
  rm -f "$stripped"

  # Every target runs under user-mode emulation: timing-bound tests are left
  # out, the others read CORVANE_TEST_SLOW and widen their waits. Each test
  # runs once: a test that fails here is a fault to mend, not to retry.
  CORVANE_TEST_SLOW=1 ctest --test-dir "$dir" --output-on-failure \
    -j"$CI_JOBS" --timeout 300 -LE timing
done
printf '%s\n' "${sizes[@]}"
