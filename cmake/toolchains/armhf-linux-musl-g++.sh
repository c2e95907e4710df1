#!/bin/sh
# The C++ compiler of the armhf musl build: musl-g++.sh with musl-dev:armhf's
# wrapper and headers over Debian's arm-linux-gnueabihf cross compiler.
CORVANE_MUSL_GCC=${CORVANE_MUSL_GCC:-arm-linux-musleabihf-gcc} \
  CORVANE_MUSL_INCLUDE=${CORVANE_MUSL_INCLUDE:-/usr/include/arm-linux-musleabihf} \
  REALGCC=${REALGCC:-arm-linux-gnueabihf-gcc} \
  exec "$(dirname "$0")/musl-g++.sh" "$@"
