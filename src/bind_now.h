// No lazy-binding stubs on MIPS, for a file linked with -z now.
//
// On MIPS, ld gives every C library function that a file only calls (all
// its references are call relocations) a 16-byte stub in .MIPS.stubs, which
// the dynamic loader's lazy binding goes through on the first call. A file
// linked with -z now has every function bound when it is loaded, so no stub
// is ever used, and g++ has no option that leaves them out (-fno-plt
// changes nothing on MIPS). A function whose address is also loaded from the
// GOT gets no stub: its GOT entry must hold the function itself. So
// CORVANE_BIND_NOW gives each function it names one such relocation
// (R_MIPS_GOT16), in a zero-filled section: ld counts the relocation, but
// writes nothing, as a zero-filled section has no bytes in the file. It
// costs 4 bytes of .bss and saves 16 bytes of the file per function. The
// section is kept (the "R" flag), as nothing refers to it.
//
// Each file that uses it (the library's src/bind_now.cpp, the router's
// rareroz/bind_now.cpp) names the functions its own program calls in the C
// library (glibc; a musl build keeps its stubs). A name missing there keeps
// its stub; a name there that the program no longer calls costs a needless
// import, so each list follows its code: `readelf --dyn-syms` lists as UND
// with a non-zero value the functions that still have a stub.
//
// Use: #if CORVANE_BIND_NOW_APPLIES ... CORVANE_BIND_NOW(CORVANE_BIND(f)
// CORVANE_BIND(g) ...) #endif, in a source file of the linked program itself
// (an archive member that nothing refers to is never linked in).
#ifndef CORVANE_BIND_NOW_H
#define CORVANE_BIND_NOW_H

#include <features.h>  // __GLIBC__

#if defined(__mips__) && defined(__GLIBC__)
#define CORVANE_BIND_NOW_APPLIES 1
#else
#define CORVANE_BIND_NOW_APPLIES 0
#endif

#define CORVANE_BIND(name) ".reloc 0, R_MIPS_GOT16, " #name "\n"

#define CORVANE_BIND_NOW(relocations)                                        \
  __asm__(".pushsection .bss.corvane_bind_now,\"awR\",@nobits\n" relocations \
          ".space 4\n"                                                       \
          ".popsection\n")

#endif
