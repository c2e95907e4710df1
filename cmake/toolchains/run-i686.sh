#!/bin/sh
# Runs a 32-bit x86 program of the cross build on the build machine's own
# kernel through the target's dynamic loader, so that no i386 libraries need
# to be installed on the machine. LD_LIBRARY_PATH keeps its meaning (the
# loader's --library-path would replace it).
sysroot=${CORVANE_I686_SYSROOT:-/usr/i686-linux-gnu}
exec "$sysroot/lib/ld-linux.so.2" \
  --library-path "${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$sysroot/lib" "$@"
