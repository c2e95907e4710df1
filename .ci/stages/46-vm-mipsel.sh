# The same on MIPS: qemu-system-mipsel -M malta, one processor, Debian's
# linux-image-4kc-malta:mipsel and busybox-static:mipsel with the musl MIPS
# build of stage 28 (tests/vm/run.sh).
set -euo pipefail
bash tests/vm/run.sh mipsel
