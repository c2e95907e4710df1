# musl: the library, rareroz, corvane and the examples built for x86-64 musl
# through cmake/toolchains/x86_64-linux-musl.cmake, as a device builder does
# (the GoogleTest suites need a C++ standard library, which musl lacks, and
# stay on the glibc build). Every file of that build must be musl's (its
# dynamic loader, nothing but musl's C library and libcorvane); then a C
# module built against it with musl-gcc checks, against the build's own
# rareroz, what a module does with the C library (tests/musl/module_check.c),
# and the demo runs on the build's programs.
set -euo pipefail
build=build-musl
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=OFF \
  -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${CI_JOBS:-$(nproc)}"

echo "--- module_check"
musl-gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude \
  tests/musl/module_check.c -L"$build/src" -lcorvane -o "$build/module_check"

echo "--- dependencies"
loader=/lib/ld-musl-x86_64.so.1
status=0
for file in src/libcorvane.so.1 rareroz/rareroz tools/corvane/corvane \
  examples/configd examples/web module_check; do
  also=()
  case $file in src/*) ;; *) also=(--also libcorvane.so.1) ;; esac
  bash tests/packaging/check_needed.sh "${also[@]}" readelf "$build/$file" || status=1
  if [ "$file" != src/libcorvane.so.1 ] &&
    ! readelf -l "$build/$file" | grep -qF "[Requesting program interpreter: $loader]"; then
    echo "$file: its dynamic loader is not $loader"
    status=1
  fi
done
[ $status -eq 0 ] || exit 1

echo "--- module_check against the musl rareroz"
LD_LIBRARY_PATH=$build/src timeout 120 "$build/module_check" "$build/rareroz/rareroz"

echo "--- the demo on the musl build"
CORVANE_DEMO_BUILD=$build timeout 300 bash scripts/demo.sh
