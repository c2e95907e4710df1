# 32-bit ARM (ARMv7, hard float), Debian's arm-linux-gnueabihf cross
# compilers; tests run under qemu-arm with the target's libraries.
set(CORVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CORVANE_CROSS_PROCESSOR arm)
set(CORVANE_CROSS_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# 64-bit file offsets, as device builds use: besides large files, 32-bit
# directory reads on a 64-bit kernel's file systems (under qemu-user too)
# fail with EOVERFLOW without them.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
