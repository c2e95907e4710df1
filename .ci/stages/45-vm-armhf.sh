# A real 32-bit kernel on two processors: qemu-system-arm -M virt -smp 2
# boots Debian's ARM kernel (linux-image-armmp:armhf, unpacked) with an
# initramfs of busybox-static:armhf and the musl ARM build of stage 28, and
# runs the module check, the demo and a 60 s soak inside (tests/vm/run.sh).
# Fails on a failed check, on a boot that does not report in time, on a
# machine that does not power off; prints the soak's figures.
set -euo pipefail
bash tests/vm/run.sh armhf
