# 32-bit big-endian MIPS (o32), Debian's mips-linux-gnu cross compilers;
# tests run under qemu-mips with the target's libraries from its sysroot.
set(CORVANE_CROSS_TRIPLE mips-linux-gnu)
set(CORVANE_CROSS_PROCESSOR mips)
set(CORVANE_CROSS_EMULATOR qemu-mips -L /usr/mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# 64-bit file offsets, as device builds use: besides large files, 32-bit
# directory reads on a 64-bit kernel's file systems (under qemu-user too)
# fail with EOVERFLOW without them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
