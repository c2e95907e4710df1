# x86-64 with musl as the C library, through Debian's musl-tools (package
# musl-tools): musl-gcc compiles and links C; musl-g++.sh compiles the C++
# sources against musl's C headers alone and links them as C, since no C++
# standard library is built for musl. The library, rareroz, corvane and the
# examples build this way; the GoogleTest suites need a C++ standard library
# and stay on the glibc build: they are off unless asked for.
# Programs run directly: the musl package installs its dynamic loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/musl-g++.sh)

# find_library, find_path and find_package look under musl's tree only, so
# nothing built for the build machine's glibc (a library, GoogleTest) is
# picked up; programs (the build's own tools) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/lib/x86_64-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GoogleTest suites need a C++ standard library built for musl.
if(NOT DEFINED CORVANE_BUILD_TESTS)
  set(CORVANE_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
endif()
