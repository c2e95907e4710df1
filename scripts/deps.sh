#!/usr/bin/env bash
# Installs the Debian packages that a set of jobs needs, only those missing.
# Usage: scripts/deps.sh GROUP...   (groups: build fuzz router bench cross
# musl musl-cross vm valgrind operator mqtt packaging). Needs root (or sudo)
# when something is missing. A package named PKG:ARCH is of a foreign
# architecture, which is added to dpkg first.
set -euo pipefail

pkgs_for() {
  case "$1" in
    build) echo cmake g++ make pkg-config libgtest-dev googletest clang-format lua5.1 liblua5.1-0-dev ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    router) echo tshark strace ;;
    bench) echo libsystemd-dev dbus libbenchmark-dev strace ;;
    # Debian's gcc-multilib conflicts with every cross compiler, so 32-bit x86
    # is built with the i686-linux-gnu cross compilers too.
    cross) echo g++-mips-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu qemu-user ;;
    # musl-gcc, musl's C library and its dynamic loader, for the musl build.
    musl) echo musl-tools ;;
    # musl for 32-bit ARM and little-endian MIPS (Debian's multiarch musl-dev
    # over its cross compilers), its programs run under qemu-user.
    musl-cross) echo musl-dev:armhf musl-dev:mipsel gcc-arm-linux-gnueabihf \
      g++-arm-linux-gnueabihf gcc-mipsel-linux-gnu g++-mipsel-linux-gnu qemu-user ;;
    # The VM stages: the system emulators and the initramfs' archiver. Their
    # kernels and busybox are unpacked from Debian's packages by tests/vm.
    vm) echo qemu-system-arm qemu-system-mips cpio ;;
    valgrind) echo valgrind ;;
    # The man pages' lint and the unit file's check.
    operator) echo mandoc systemd ;;
    # The MQTT bridge's library; the broker, its clients and openssl (a test
    # certificate) for its tests.
    mqtt) echo libmosquitto-dev mosquitto mosquitto-clients openssl ;;
    # The Debian packages' build, lint and container (systemd-nspawn), the
    # shell scripts' lint, and busybox's ash for the OpenWrt init scripts.
    packaging) echo debhelper dpkg-dev fakeroot lintian shellcheck busybox systemd systemd-container ;;
    *) echo "deps.sh: unknown group '$1'" >&2; exit 2 ;;
  esac
}

missing=()
for group in "$@"; do
  for p in $(pkgs_for "$group"); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
for p in "${missing[@]}"; do
  case $p in
    *:*)
      arch=${p#*:}
      dpkg --print-foreign-architectures | grep -qx "$arch" ||
        "${as_root[@]}" dpkg --add-architecture "$arch"
      ;;
  esac
done
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" |
  "${as_root[@]}" debconf-set-selections 2>/dev/null || true
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
