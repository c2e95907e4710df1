# musl on the 32-bit device targets: the library, rareroz, corvane and the
# examples built for ARM (armhf) and little-endian MIPS (mipsel) through
# cmake/toolchains/armhf-linux-musl.cmake and mipsel-linux-musl.cmake. Every
# file of each build must be musl's alone: its NEEDED entries nothing but
# musl's C library (libc.so) and libcorvane.so.1, its program interpreter
# musl's loader for that target. Then tests/musl/module_check.c, built with
# musl's wrapper, runs against the build's own rareroz under qemu-user, and
# so does the demo. musl 1.2 has a 64-bit time_t on these targets; here its
# time64 calls go to the build machine's kernel (the VM stages give them a
# 32-bit kernel).
#
# The build folders build-musl-armhf and build-musl-mipsel are what the VM
# stages put into their initramfs.
set -euo pipefail
targets=${CORVANE_MUSL_TARGETS:-armhf mipsel}
status=0
for t in $targets; do
  case $t in
    armhf) gnu=arm-linux-gnueabihf musl=arm-linux-musleabihf qemu=qemu-arm ;;
    mipsel) gnu=mipsel-linux-gnu musl=mipsel-linux-musl qemu=qemu-mipsel ;;
    *) echo "musl-cross: unknown target $t" >&2; exit 2 ;;
  esac
  loader=/lib/ld-musl-$t.so.1
  build=build-musl-$t
  echo "--- $t: build"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$t-linux-musl.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"${CI_JOBS:-$(nproc)}" >"$build/build.log" 2>&1 ||
    { cat "$build/build.log"; exit 1; }
  "$musl-gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude \
    tests/musl/module_check.c -L"$build/src" -lcorvane -o "$build/module_check"
  # musl 1.2: a 64-bit time_t on a 32-bit target.
  echo '#include <time.h>
_Static_assert(sizeof(time_t) == 8, "time_t is not 64 bits wide");' |
    "$musl-gcc" -std=c11 -x c -c -o /dev/null -

  echo "--- $t: dependencies"
  for file in src/libcorvane.so.1 rareroz/rareroz tools/corvane/corvane \
    examples/configd examples/web examples/loop module_check; do
    path=$build/$file
    needed=$("$gnu-readelf" -d "$path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    interp=$("$gnu-readelf" -l "$path" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    printf '%-24s NEEDED: %-28s interpreter: %s\n' "$file" "$needed" "${interp:-none}"
    for n in $needed; do
      case $n in
        libc.so) ;;
        libcorvane.so.1) [ "$file" != src/libcorvane.so.1 ] || { echo "$t $file: needs itself"; status=1; } ;;
        *) echo "$t $file: needs $n, which is not musl's C library" >&2; status=1 ;;
      esac
    done
    case $needed in *libc.so*) ;; *) echo "$t $file: does not need musl's libc.so" >&2; status=1 ;; esac
    if [ "$file" = src/libcorvane.so.1 ]; then
      [ -z "$interp" ] || { echo "$t $file: a library with an interpreter" >&2; status=1; }
    elif [ "$interp" != "$loader" ]; then
      echo "$t $file: its program interpreter is not $loader" >&2
      status=1
    fi
  done
  [ $status -eq 0 ] || exit 1

  # The build's programs started by a script or another program run under
  # qemu-user through these wrappers, in the same places as in the build.
  here=$(pwd)
  wrapped=$build/qemu
  for file in rareroz/rareroz tools/corvane/corvane examples/configd examples/web; do
    mkdir -p "$wrapped/$(dirname "$file")"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$qemu" "$here/$build/$file" >"$wrapped/$file"
    chmod +x "$wrapped/$file"
  done

  echo "--- $t: module_check under $qemu"
  LD_LIBRARY_PATH=$here/$build/src timeout 120 "$qemu" "$build/module_check" \
    "$wrapped/rareroz/rareroz"

  echo "--- $t: the demo under $qemu"
  CORVANE_DEMO_BUILD=$wrapped timeout 300 bash scripts/demo.sh >"$build/demo.log" 2>&1 ||
    { cat "$build/demo.log"; echo "$t: the demo failed" >&2; exit 1; }
  grep -F '== done' "$build/demo.log" >/dev/null
  grep -E '^(web|configd):|lan|wan' "$build/demo.log" | head -n 6
done
echo "musl-cross: $targets built, musl's alone, module_check and the demo pass"
