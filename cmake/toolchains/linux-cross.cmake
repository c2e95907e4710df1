# Common part of the Linux cross toolchain files. The file that includes this
# one sets CORVANE_CROSS_TRIPLE (the GNU triple, which names the compilers
# TRIPLE-gcc and TRIPLE-g++), CORVANE_CROSS_PROCESSOR and, for running target
# programs on the build machine, CORVANE_CROSS_EMULATOR.
#
# A device's own toolchain drops in the same way: a file naming its compilers,
# its sysroot and how its programs run here (an emulator, or nothing when the
# tests are not run), passed with -DCMAKE_TOOLCHAIN_FILE=.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CORVANE_CROSS_PROCESSOR})

if(NOT DEFINED CORVANE_CROSS_SYSROOT)
  set(CORVANE_CROSS_SYSROOT /usr/${CORVANE_CROSS_TRIPLE})
endif()

set(CMAKE_C_COMPILER ${CORVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANE_CROSS_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree only; programs
# (the build's own tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${CORVANE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs each test program through this; tests that start another of the
# project's programs (rareroz, corvane) put it in front as well.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_CROSS_EMULATOR})

# GoogleTest is compiled for the target from Debian's sources (package
# googletest): the build machine's libgtest is for the build machine.
if(NOT DEFINED CORVANE_GTEST_SOURCE_DIR)
  set(CORVANE_GTEST_SOURCE_DIR /usr/src/googletest)
endif()
