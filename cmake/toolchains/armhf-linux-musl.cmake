# 32-bit ARM (ARMv7, hard float) with musl as the C library: Debian's
# musl-dev:armhf over the arm-linux-gnueabihf cross compilers (packages
# musl-dev:armhf, gcc-arm-linux-gnueabihf, g++-arm-linux-gnueabihf; see
# linux-musl-cross.cmake). musl 1.2 has a 64-bit time_t here, on a 32-bit
# kernel's time64 calls.
set(CORVANE_MUSL_TRIPLE arm-linux-musleabihf)
set(CORVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CORVANE_CROSS_PROCESSOR arm)
set(CORVANE_MUSL_CXX armhf-linux-musl-g++.sh)
set(CORVANE_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl-cross.cmake)
