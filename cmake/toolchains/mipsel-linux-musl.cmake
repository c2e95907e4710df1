# 32-bit little-endian MIPS (o32) with musl as the C library: Debian's
# musl-dev:mipsel over the mipsel-linux-gnu cross compilers (packages
# musl-dev:mipsel, gcc-mipsel-linux-gnu, g++-mipsel-linux-gnu; see
# linux-musl-cross.cmake). musl 1.2 has a 64-bit time_t here, on a 32-bit
# kernel's time64 calls.
set(CORVANE_MUSL_TRIPLE mipsel-linux-musl)
set(CORVANE_CROSS_TRIPLE mipsel-linux-gnu)
set(CORVANE_CROSS_PROCESSOR mipsel)
set(CORVANE_MUSL_CXX mipsel-linux-musl-g++.sh)
set(CORVANE_CROSS_EMULATOR qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-cross.cmake)
