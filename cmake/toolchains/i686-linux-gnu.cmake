# 32-bit x86 with 64-bit time_t and off_t, as a current 32-bit distribution
# builds it. Debian's i686-linux-gnu cross compilers are used rather than
# gcc -m32: Debian's gcc-multilib, which -m32 needs, cannot be installed next
# to the MIPS and ARM cross compilers. The programs run on the build
# machine's kernel through the target's own dynamic loader (run-i686.sh):
# qemu-i386 is not used, as its forked children of threaded programs spin.
set(CORVANE_CROSS_TRIPLE i686-linux-gnu)
set(CORVANE_CROSS_PROCESSOR i686)
set(CORVANE_CROSS_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-i686.sh)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# glibc 2.34 and later switch time_t to 64 bits with _TIME_BITS=64, which
# requires _FILE_OFFSET_BITS=64.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
