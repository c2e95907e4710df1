# Common part of the musl cross toolchain files, through Debian's multiarch
# musl-dev packages (musl-dev:armhf, musl-dev:mipsel) and Debian's cross
# compilers. The file that includes this one sets CORVANE_MUSL_TRIPLE (musl's
# triple: it names the wrapper TRIPLE-gcc of musl-dev, musl's headers in
# /usr/include/TRIPLE and its libraries in /usr/lib/TRIPLE),
# CORVANE_CROSS_TRIPLE (the GNU cross compiler the wrapper runs),
# CORVANE_CROSS_PROCESSOR and CORVANE_MUSL_CXX (the C++ wrapper script beside
# this file).
#
# As in the x86-64 musl build, C is compiled and linked by musl's wrapper and
# C++ sources against musl's C headers alone (musl-g++.sh), since Debian
# builds no C++ standard library for musl: the library, rareroz, corvane and
# the examples build; the GoogleTest suites do not and are off.
#
# Programs run under qemu-user: musl:ARCH puts musl's dynamic loader in /lib
# of the build machine, where qemu finds it without -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CORVANE_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${CORVANE_MUSL_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/${CORVANE_MUSL_CXX})
# The binutils of the cross compiler (the wrapper's name gives CMake none).
set(CMAKE_AR ${CORVANE_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${CORVANE_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_NM ${CORVANE_CROSS_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${CORVANE_CROSS_TRIPLE}-readelf CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${CORVANE_CROSS_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${CORVANE_CROSS_TRIPLE}-objdump CACHE FILEPATH "")

# Libraries, headers and packages from musl's tree only, so nothing built for
# the cross compiler's glibc is picked up; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${CORVANE_MUSL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_CROSS_EMULATOR})

if(NOT DEFINED CORVANE_BUILD_TESTS)
  set(CORVANE_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
endif()
