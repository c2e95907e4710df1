#!/bin/sh
# The C++ compiler of the musl build. musl-gcc is a C compiler only, and no
# C++ standard library is built for musl, so C++ sources are compiled against
# musl's C headers and the compiler's own few (stddef.h, stdarg.h) alone:
# -nostdinc drops the build machine's C headers, -nostdinc++ libstdc++'s.
# A source that includes a C++ library header fails to compile here. Linking
# goes through the musl-gcc wrapper (musl's start files and C library,
# libgcc.a), so nothing of libstdc++ can be linked in either.
#
# CORVANE_MUSL_GCC and CORVANE_MUSL_INCLUDE name the wrapper and musl's
# header directory when they are not where Debian's musl-tools put them;
# REALGCC names the compiler the wrapper runs, as it does for musl-gcc.
wrapper=${CORVANE_MUSL_GCC:-musl-gcc}
include=${CORVANE_MUSL_INCLUDE:-/usr/include/x86_64-linux-musl}
export REALGCC=${REALGCC:-x86_64-linux-gnu-gcc}
exec "$wrapper" -nostdinc -nostdinc++ -isystem "$include" \
  -isystem "$("$REALGCC" -print-file-name=include)" "$@"
