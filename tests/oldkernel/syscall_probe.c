/* Makes system calls on both sides of the 4.4 line and checks which ones
 * the kernel refuses as one that does not know them.
 *
 *   syscall_probe plain     the kernel knows every call and option (a
 *                           current kernel)
 *   syscall_probe filtered  exactly the calls added after 4.4 answer ENOSYS
 *                           (but the two clock reads that oldkernel lets
 *                           through), and a getsockopt of SO_PEERGROUPS
 *                           ENOPROTOOPT
 *
 * Every call gets arguments that make it fail at once (a bad descriptor, a
 * bad flag, a null pointer), so that none does anything; what counts is
 * only whether the kernel knows it. Prints one line per call; exits 1 when
 * any call answers otherwise than expected. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct Probe {
  const char *name;
  long nr;
  /* What the filter answers: ENOSYS for the calls after 4.4 but two,
   * ENOPROTOOPT for a getsockopt of an option after 4.4, 0 when it lets the
   * call through to the kernel. */
  int filterAnswer;
  long args[6];
};

/* The numbers are written out, not taken from <sys/syscall.h>: the C
 * library's headers may be older than the calls. */
static const struct Probe kProbes[] = {
#if defined(__x86_64__) && !defined(__ILP32__)
    {"futex", 202, 0, {0, 0x80, 1, 0, 0, 0}},  /* wait on NULL: EFAULT */
    {"execveat", 322, 0, {-1, 0, 0, 0, 0, 0}}, /* 4.0, no path */
    {"mlock2", 325, 0, {0, 0, -1, 0, 0, 0}},   /* 4.4, the last */
    {"copy_file_range", 326, ENOSYS, {-1, 0, -1, 0, 0, 0}}, /* 4.5, the first */
    {"statx", 332, ENOSYS, {-1, 0, 0, 0, 0, 0}},            /* 4.11 */
    {"rseq", 334, ENOSYS, {0, 0, -1, 0, 0, 0}},             /* 4.18 */
    {"pidfd_send_signal", 424, ENOSYS, {-1, 0, 0, 0, 0, 0}}, /* 5.1 */
    {"clone3", 435, ENOSYS, {0, 0, 0, 0, 0, 0}},             /* 5.3 */
    {"close_range", 436, ENOSYS, {1, 0, -1, 0, 0, 0}},       /* 5.9 */
    {"epoll_pwait2", 441, ENOSYS, {-1, 0, 0, 0, 0, 0}},      /* 5.11 */
    {"getsockopt SO_PEERCRED", 55, 0, {-1, 1, 17, 0, 0, 0}},
    {"getsockopt SO_PEERGROUPS", 55, ENOPROTOOPT, {-1, 1, 59, 0, 0, 0}},
    {"getsockopt IP 59", 55, 0, {-1, 0, 59, 0, 0, 0}}, /* another level */
#elif defined(__i386__)
    {"futex", 240, 0, {0, 0x80, 1, 0, 0, 0}},
    {"accept4", 364, 0, {-1, 0, 0, 0, 0, 0}}, /* 4.3, a direct socket call */
    {"mlock2", 376, 0, {0, 0, -1, 0, 0, 0}},  /* 4.4, the last */
    {"copy_file_range", 377, ENOSYS, {-1, 0, -1, 0, 0, 0}}, /* 4.5, the first */
    {"statx", 383, ENOSYS, {-1, 0, 0, 0, 0, 0}},            /* 4.11 */
    {"rseq", 386, ENOSYS, {0, 0, -1, 0, 0, 0}},             /* 4.18 */
    {"clock_gettime64", 403, 0, {-1, 0, 0, 0, 0, 0}}, /* 5.1, let through */
    {"clock_settime64", 404, ENOSYS, {-1, 0, 0, 0, 0, 0}}, /* 5.1 */
    {"clock_getres_time64", 406, 0, {-1, 0, 0, 0, 0, 0}},  /* let through */
    {"clock_nanosleep_time64", 407, ENOSYS, {-1, 0, 0, 0, 0, 0}}, /* 5.1 */
    {"futex_time64", 422, ENOSYS, {0, 0x80, 1, 0, 0, 0}},         /* 5.1 */
    {"pidfd_send_signal", 424, ENOSYS, {-1, 0, 0, 0, 0, 0}},      /* 5.1 */
    {"clone3", 435, ENOSYS, {0, 0, 0, 0, 0, 0}},                  /* 5.3 */
    {"close_range", 436, ENOSYS, {1, 0, -1, 0, 0, 0}},            /* 5.9 */
    {"getsockopt SO_PEERCRED", 365, 0, {-1, 1, 17, 0, 0, 0}},
    {"getsockopt SO_PEERGROUPS", 365, ENOPROTOOPT, {-1, 1, 59, 0, 0, 0}},
    {"getsockopt IP 59", 365, 0, {-1, 0, 59, 0, 0, 0}},
#else
#error "no system call table for this architecture"
#endif
};

int main(int argc, char **argv) {
  int filtered;
  if (argc == 2 && strcmp(argv[1], "plain") == 0) {
    filtered = 0;
  } else if (argc == 2 && strcmp(argv[1], "filtered") == 0) {
    filtered = 1;
  } else {
    fprintf(stderr, "usage: syscall_probe plain|filtered\n");
    return 2;
  }
  int wrong = 0;
  for (size_t i = 0; i < sizeof kProbes / sizeof kProbes[0]; ++i) {
    const struct Probe *p = &kProbes[i];
    errno = 0;
    long rc = syscall(p->nr, p->args[0], p->args[1], p->args[2], p->args[3],
                      p->args[4], p->args[5]);
    int err = rc == -1 ? errno : 0;
    printf("%-26s %3ld  %s\n", p->name, p->nr,
           rc == -1 ? strerror(err) : "succeeded");
    int answer = filtered ? p->filterAnswer : 0;
    if (answer != 0 && err != answer) {
      printf("  expected the filter's answer: %s\n", strerror(answer));
      wrong = 1;
    } else if (answer == 0 && (err == ENOSYS || (p->filterAnswer != 0 &&
                                                 err == p->filterAnswer))) {
      printf("  expected the kernel's own answer\n");
      wrong = 1;
    }
  }
  return wrong;
}
