# 32-bit big-endian MIPS (o32), Debian's mips-linux-gnu cross compilers;
# tests run under qemu-mips with the target's libraries from its sysroot.
set(CORVANE_CROSS_TRIPLE mips-linux-gnu)
set(CORVANE_CROSS_PROCESSOR mips)
set(CORVANE_CROSS_EMULATOR qemu-mips -L /usr/mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
