#!/usr/bin/env bash
# Boots a 32-bit device kernel under qemu-system with an initramfs of
# busybox and the musl build, and reads what tests/vm/init reports from the
# console: the module check, the demo and the soak (tests/soak/soak.c). The
# kernel and busybox are Debian's packages for the target, fetched with
# apt-get download and unpacked; nothing else is downloaded.
#
#   armhf:  qemu-system-arm -M virt, 2 processors, linux-image-armmp:armhf
#   mipsel: qemu-system-mipsel -M malta, 1 processor, linux-image-4kc-malta
#
# Fails when a check fails, when the machine does not report its boot within
# CORVANE_VM_BOOT_SECONDS (default 180), or has not powered off within
# CORVANE_VM_SECONDS (default 900) in all. Prints the soak's figures.
# CORVANE_SOAK_SECONDS sets the soak's length (default 60). The musl build
# comes from build-musl-ARCH (made here when missing, as stage 28 makes it);
# the image and the console's log go to build-vm/ARCH/.
#
# Usage: tests/vm/run.sh armhf|mipsel
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:?usage: tests/vm/run.sh armhf|mipsel}
boot_limit=${CORVANE_VM_BOOT_SECONDS:-180}
limit=${CORVANE_VM_SECONDS:-900}
soak_seconds=${CORVANE_SOAK_SECONDS:-60}

case $arch in
  armhf)
    gnu=arm-linux-gnueabihf musl=arm-linux-musleabihf
    kernel_pkg=linux-image-armmp:armhf
    qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 256)
    console=ttyAMA0 processors=2
    ;;
  mipsel)
    gnu=mipsel-linux-gnu musl=mipsel-linux-musl
    kernel_pkg=linux-image-4kc-malta:mipsel
    qemu=(qemu-system-mipsel -M malta -cpu 24Kf -smp 1 -m 256 -vga none)
    console=ttyS0 processors=1
    ;;
  *) echo "vm: unknown target $arch" >&2; exit 2 ;;
esac

build=build-musl-$arch
out="build-vm/$arch"
debs="build-vm/debs"
mkdir -p "$out" "$debs"

if [ ! -f "$build/rareroz/rareroz" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch-linux-musl.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=OFF \
    -DCORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"${CI_JOBS:-$(nproc)}" >/dev/null
fi
for prog in module_check:tests/musl/module_check.c soak:tests/soak/soak.c; do
  "$musl-gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror -Iinclude "${prog#*:}" \
    -L"$build/src" -lcorvane -o "$out/${prog%%:*}"
done

# The newest .deb of a package in $debs, fetched when missing.
deb_of() {
  local name=${1%%:*} want=${1#*:} file
  file=$(find "$debs" -name "${name}_*_${want}.deb" | sort -V | tail -n 1)
  if [ -z "$file" ]; then
    (cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "$1" >/dev/null 2>&1) ||
      { apt-get update -qq && (cd "$debs" && apt-get -q -o APT::Sandbox::User=root download "$1" >/dev/null); }
    file=$(find "$debs" -name "${name}_*_${want}.deb" | sort -V | tail -n 1)
  fi
  [ -n "$file" ] || { echo "vm: no package $1" >&2; return 1; }
  echo "$file"
}
# The kernel package proper: the one the metapackage depends on.
image=$(apt-cache depends "$kernel_pkg" | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
[ -n "$image" ] || { echo "vm: cannot resolve $kernel_pkg" >&2; exit 1; }
case $image in *:*) ;; *) image=$image:${kernel_pkg#*:} ;; esac
kernel_deb=$(deb_of "$image")
busybox_deb=$(deb_of "busybox-static:$arch")

root=$out/root
rm -rf "$root" "$out/kernel"
mkdir -p "$root"/{bin,lib,proc,sys,dev,tmp} "$out/kernel"
dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$out/kernel" --wildcards './boot/vmlinuz-*'
vmlinuz=$(find "$out/kernel/boot" -name 'vmlinuz-*' | head -n 1)
dpkg-deb --fsys-tarfile "$busybox_deb" | tar -x -O ./bin/busybox >"$root/bin/busybox"
chmod 755 "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp -L "/lib/ld-musl-$arch.so.1" "$root/lib/ld-musl-$arch.so.1"
"$gnu-strip" -o "$root/lib/libcorvane.so.1" "$build/src/libcorvane.so.1"
for file in "$build/rareroz/rareroz" "$build/tools/corvane/corvane" \
  "$build/examples/configd" "$build/examples/web" "$out/module_check" "$out/soak"; do
  "$gnu-strip" -o "$root/bin/$(basename "$file")" "$file"
done
install -m 755 tests/vm/init "$root/init"
install -m 644 tests/vm/demo.sh "$root/demo.sh"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -9 >"$out/initramfs.gz"
echo "vm: $arch: kernel $(basename "$kernel_deb"), busybox $(basename "$busybox_deb"), initramfs $(stat -c %s "$out/initramfs.gz") bytes"

log=$out/console.log
: >"$log"
start=$(date +%s)
"${qemu[@]}" -kernel "$vmlinuz" -initrd "$out/initramfs.gz" \
  -append "console=$console rdinit=/init panic=1 quiet SOAK_SECONDS=$soak_seconds" \
  -nographic -no-reboot -monitor none -serial "file:$log" -nic none </dev/null &
qemu_pid=$!
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT

booted=''
while kill -0 "$qemu_pid" 2>/dev/null; do
  now=$(($(date +%s) - start))
  if [ -z "$booted" ] && grep -q '^vm: booted' "$log"; then
    booted=$now
    echo "vm: $arch: $(grep -m1 '^vm: booted' "$log" | tr -d '\r') (${now}s on the host)"
  fi
  if [ -z "$booted" ] && [ "$now" -ge "$boot_limit" ]; then
    echo "vm: $arch: no boot report within ${boot_limit}s; the console said:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  if [ "$now" -ge "$limit" ]; then
    echo "vm: $arch: not powered off within ${limit}s; the console said:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
  sleep 1
done
wait "$qemu_pid" || true
trap - EXIT
took=$(($(date +%s) - start))
tr -d '\r' <"$log" >"$log.txt"

status=0
for check in module_check demo soak; do
  if ! grep -qx "vm: $check ok" "$log.txt"; then
    echo "vm: $arch: $check did not pass" >&2
    status=1
  fi
done
grep -q "^vm: booted .* processors=$processors " "$log.txt" ||
  { echo "vm: $arch: the kernel did not bring up $processors processor(s)" >&2; status=1; }
grep -qx 'vm: done' "$log.txt" || { echo "vm: $arch: init did not finish" >&2; status=1; }
grep -qx 'web: lan.ip is 192.168.1.1' "$log.txt" ||
  { echo "vm: $arch: the demo's web module did not get its answer" >&2; status=1; }
grep -qx 'soak: ok' "$log.txt" || { echo "vm: $arch: the soak did not end with ok" >&2; status=1; }
if [ $status -ne 0 ]; then
  echo "vm: $arch: the console said:" >&2
  grep -v '^ *[0-9:.]* \[soak' "$log.txt" | tail -n 80 >&2
  exit 1
fi
grep -E '^(module_check|soak):|^web: lan' "$log.txt"
echo "vm: $arch: every check passed; booted after ${booted}s, powered off after ${took}s"
