#!/bin/sh
# The C++ compiler of the mipsel musl build: musl-g++.sh with musl-dev:mipsel's
# wrapper and headers over Debian's mipsel-linux-gnu cross compiler.
CORVANE_MUSL_GCC=${CORVANE_MUSL_GCC:-mipsel-linux-musl-gcc} \
  CORVANE_MUSL_INCLUDE=${CORVANE_MUSL_INCLUDE:-/usr/include/mipsel-linux-musl} \
  REALGCC=${REALGCC:-mipsel-linux-gnu-gcc} \
  exec "$(dirname "$0")/musl-g++.sh" "$@"
