# 32-bit ARM (ARMv7, hard float), Debian's arm-linux-gnueabihf cross
# compilers; tests run under qemu-arm with the target's libraries.
set(CORVANE_CROSS_TRIPLE arm-linux-gnueabihf)
set(CORVANE_CROSS_PROCESSOR arm)
set(CORVANE_CROSS_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
