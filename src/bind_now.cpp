// No lazy-binding stubs in the shared library on MIPS.
//
// On MIPS, ld gives every C library function that the code only calls (all
// its references are call relocations) a 16-byte stub in .MIPS.stubs, which
// the dynamic loader's lazy binding goes through on the first call. The
// library is linked with -z now: the loader binds every function when it
// loads the library, so no stub is ever used, and g++ has no option that
// leaves them out (-fno-plt changes nothing on MIPS). A function whose
// address is also loaded from the GOT gets no stub: its GOT entry must hold
// the function itself. So this file gives each function the library calls
// one such relocation (R_MIPS_GOT16), in a zero-filled section: ld counts
// the relocation, but writes nothing, as a zero-filled section has no bytes
// in the file. It costs 4 bytes of .bss and saves about 1.2 KiB of the file.
// The section is kept (the "R" flag), as nothing refers to it.
//
// The names are the functions the library calls in the C library (glibc; a
// musl build keeps its stubs). A name missing here keeps its stub; a name
// here that the library no longer calls costs a needless import, so the list
// follows the code: `readelf --dyn-syms` lists as UND with a non-zero value
// the functions that still have a stub.
#include <features.h>  // __GLIBC__

#if defined(__mips__) && defined(__GLIBC__)

#define CORVANE_BIND(name) ".reloc 0, R_MIPS_GOT16, " #name "\n"

// clang-format off
__asm__(".pushsection .bss.corvane_bind_now,\"awR\",@nobits\n"
        CORVANE_BIND(__assert_fail)
        CORVANE_BIND(__errno_location)
        CORVANE_BIND(__pthread_register_cancel)
        CORVANE_BIND(__pthread_unregister_cancel)
        CORVANE_BIND(__pthread_unwind_next)
        CORVANE_BIND(__sched_cpucount)
        CORVANE_BIND(__sigsetjmp)
        CORVANE_BIND(abort)
        CORVANE_BIND(calloc)
        CORVANE_BIND(clock_gettime)
        CORVANE_BIND(close)
        CORVANE_BIND(connect)
        CORVANE_BIND(eventfd)
        CORVANE_BIND(exit)
        CORVANE_BIND(fclose)
        CORVANE_BIND(fdopen)
        CORVANE_BIND(fprintf)
        CORVANE_BIND(free)
        CORVANE_BIND(getpid)
        CORVANE_BIND(gettimeofday)
        CORVANE_BIND(localtime_r)
        CORVANE_BIND(malloc)
        CORVANE_BIND(memchr)
        CORVANE_BIND(memcpy)
        CORVANE_BIND(memmove)
        CORVANE_BIND(memset)
        CORVANE_BIND(nanosleep)
        CORVANE_BIND(open64)
        CORVANE_BIND(poll)
        CORVANE_BIND(printf)
        CORVANE_BIND(pthread_attr_destroy)
        CORVANE_BIND(pthread_attr_init)
        CORVANE_BIND(pthread_attr_setstacksize)
        CORVANE_BIND(pthread_create)
        CORVANE_BIND(pthread_detach)
        CORVANE_BIND(pthread_equal)
        CORVANE_BIND(pthread_join)
        CORVANE_BIND(pthread_mutex_init)
        CORVANE_BIND(pthread_mutex_lock)
        CORVANE_BIND(pthread_mutex_unlock)
        CORVANE_BIND(pthread_mutexattr_destroy)
        CORVANE_BIND(pthread_mutexattr_init)
        CORVANE_BIND(pthread_mutexattr_settype)
        CORVANE_BIND(pthread_once)
        CORVANE_BIND(pthread_self)
        CORVANE_BIND(pthread_setcancelstate)
        CORVANE_BIND(puts)
        CORVANE_BIND(read)
        CORVANE_BIND(realloc)
        CORVANE_BIND(realpath)
        CORVANE_BIND(recv)
        CORVANE_BIND(sched_getaffinity)
        CORVANE_BIND(select)
        CORVANE_BIND(sem_clockwait)
        CORVANE_BIND(sem_getvalue)
        CORVANE_BIND(sem_init)
        CORVANE_BIND(sem_post)
        CORVANE_BIND(sem_trywait)
        CORVANE_BIND(send)
        CORVANE_BIND(sendmsg)
        CORVANE_BIND(setsockopt)
        CORVANE_BIND(shutdown)
        CORVANE_BIND(sleep)
        CORVANE_BIND(snprintf)
        CORVANE_BIND(socket)
        CORVANE_BIND(strchr)
        CORVANE_BIND(strcmp)
        CORVANE_BIND(strerror_r)
        CORVANE_BIND(strlen)
        CORVANE_BIND(strncmp)
        CORVANE_BIND(strnlen)
        CORVANE_BIND(syscall)
        CORVANE_BIND(sysconf)
        CORVANE_BIND(syslog)
        CORVANE_BIND(vsnprintf)
        CORVANE_BIND(write)
        CORVANE_BIND(writev)
        ".space 4\n"
        ".popsection\n");
// clang-format on

#endif
