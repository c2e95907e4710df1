/* oldkernel: runs a program as if on Linux 4.4, as far as system calls go.
 *
 *   oldkernel [--] PROGRAM [ARGS...]
 *
 * It installs a seccomp filter that answers ENOSYS, as a 4.4 kernel does,
 * for every system call added after 4.4 on x86-64 and on i386 (an i686
 * program on an x86-64 kernel gets the i386 table), and ENOPROTOOPT for a
 * getsockopt of a socket option added after 4.4, then executes PROGRAM.
 * The filter holds for PROGRAM and everything it starts. A system call of
 * any other architecture kills the process: there is no table to judge it
 * by. A test tool: it is not installed.
 *
 * Exit status: PROGRAM's own; 125 when the filter cannot be installed, 126
 * when PROGRAM cannot be executed, 127 when it is not found. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* A block of system call numbers, first to last, that a 4.4 kernel does not
 * have. The numbers are those of the kernel's tables
 * (arch/x86/entry/syscalls/syscall_64.tbl and syscall_32.tbl). */
struct NewCalls {
  unsigned first;
  unsigned last;
};

#define kNoLast 0xffffffffu

/* x86-64: 4.4 ends with mlock2 (325). */
static const struct NewCalls kX8664New[] = {
    /* copy_file_range (4.5) ... rseq (4.18), and every number after it:
     * 335-423 are unassigned on x86-64 (the numbers that other ports use
     * for their own calls up to 5.0), 424 pidfd_send_signal (5.1) begins
     * the block that all ports share, and the x32 calls carry bit 30
     * (0x40000000), far above both. */
    {326, kNoLast},
};

/* i386: 4.4 ends with mlock2 (376). */
static const struct NewCalls kI386New[] = {
    /* copy_file_range (4.5) ... rseq (4.18); 387-392 are unassigned. */
    {377, 392},
    /* The direct System V IPC calls, semget ... msgctl (5.1). */
    {393, 402},
    /* The 64-bit time calls, clock_gettime64 (403) ... sched_rr_get_interval_
     * time64 (423), added in 5.1, among them futex_time64 (422), except two.
     * The C library reads clocks through the vDSO where it offers the time64
     * entries (a current kernel's does, a 4.4 kernel's does not) and then
     * takes the answer as final, without its fallback. The vDSO answers some
     * clocks (the processor-time clocks, a clock source it cannot read) with
     * the system call, which the filter cannot tell from a direct one. So
     * clock_gettime64 (403) and clock_getres_time64 (406) stay allowed: on
     * 4.4 the C library reaches the same clocks through the 32-bit calls. */
    {404, 405},
    {407, 423},
    /* pidfd_send_signal (5.1) and every call after it. */
    {424, kNoLast},
};

/* Socket options added after 4.4. A 4.4 kernel answers a getsockopt that
 * asks for one with ENOPROTOOPT. */
struct NewOption {
  unsigned level;
  unsigned name;
};

static const struct NewOption kNewOptions[] = {
    {1 /* SOL_SOCKET */, 59 /* SO_PEERGROUPS, 4.13 */},
};

/* getsockopt in each table: x86-64 has always had it; i386 has had it as a
 * call of its own since 4.3 (the C library uses that one, not socketcall,
 * whose arguments lie in memory where a filter cannot read them). */
enum { kX8664Getsockopt = 55, kI386Getsockopt = 365 };

/* Room for the architecture test and both sections. */
enum { kMaxFilter = 96 };

struct Filter {
  struct sock_filter code[kMaxFilter];
  unsigned short length;
};

static void Emit(struct Filter *f, struct sock_filter insn) {
  if (f->length < kMaxFilter) f->code[f->length] = insn;
  ++f->length;
}

static void EmitLoad(struct Filter *f, unsigned offset) {
  Emit(f, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
}

/* The low half of argument i: the whole of an int argument (x86 is
 * little-endian). */
static unsigned ArgOffset(unsigned i) {
  return (unsigned)(offsetof(struct seccomp_data, args) + 8 * i);
}

/* One architecture's section: ENOPROTOOPT for a getsockopt of a new option,
 * ENOSYS for each block of new calls, the rest allowed. */
static void EmitSection(struct Filter *f, unsigned getsockoptNr,
                        const struct NewCalls *table, size_t blocks) {
  for (size_t i = 0; i < sizeof kNewOptions / sizeof kNewOptions[0]; ++i) {
    /* Each mismatch goes on past the answer, 6 instructions on at the
     * first test. */
    EmitLoad(f, offsetof(struct seccomp_data, nr));
    Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                         getsockoptNr, 0, 5));
    EmitLoad(f, ArgOffset(1));
    Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                         kNewOptions[i].level, 0, 3));
    EmitLoad(f, ArgOffset(2));
    Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                         kNewOptions[i].name, 0, 1));
    Emit(f, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K,
                                         SECCOMP_RET_ERRNO | ENOPROTOOPT));
  }
  EmitLoad(f, offsetof(struct seccomp_data, nr));
  for (size_t i = 0; i < blocks; ++i) {
    /* Below first: on to the next block (over the two below). */
    Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K,
                                         table[i].first, 0, 2));
    /* Above last: on to the next block (over the answer). */
    Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K,
                                         table[i].last, 1, 0));
    Emit(f, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K,
                                         SECCOMP_RET_ERRNO | ENOSYS));
  }
  Emit(f, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

#define kCount(table) (sizeof(table) / sizeof((table)[0]))

static int BuildFilter(struct Filter *f) {
  struct Filter x8664 = {.length = 0};
  EmitSection(&x8664, kX8664Getsockopt, kX8664New, kCount(kX8664New));
  if (x8664.length > kMaxFilter || x8664.length > 254) return -1;
  f->length = 0;
  EmitLoad(f, offsetof(struct seccomp_data, arch));
  /* x86-64: on to its section, past the two instructions below. */
  Emit(f, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                       AUDIT_ARCH_X86_64, 2, 0));
  /* i386: on to its section, which follows the x86-64 one. */
  Emit(f,
       (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386,
                                    (unsigned char)(1 + x8664.length), 0));
  Emit(f,
       (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  for (unsigned short i = 0; i < x8664.length; ++i) Emit(f, x8664.code[i]);
  EmitSection(f, kI386Getsockopt, kI386New, kCount(kI386New));
  return f->length <= kMaxFilter ? 0 : -1;
}

int main(int argc, char **argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    fprintf(stderr, "usage: oldkernel [--] PROGRAM [ARGS...]\n");
    return 125;
  }
  struct Filter filter;
  if (BuildFilter(&filter) != 0) {
    fprintf(stderr, "oldkernel: the filter has more than %d instructions\n",
            kMaxFilter);
    return 125;
  }
  struct sock_fprog prog = {filter.length, filter.code};
  /* Without new privileges an unprivileged process may install a filter,
   * and a set-user-id program under it gains nothing. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "oldkernel: prctl(PR_SET_NO_NEW_PRIVS): %s\n",
            strerror(errno));
    return 125;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
    fprintf(stderr, "oldkernel: installing the seccomp filter: %s\n",
            strerror(errno));
    return 125;
  }
  execvp(argv[first], argv + first);
  int err = errno;
  fprintf(stderr, "oldkernel: %s: %s\n", argv[first], strerror(err));
  return err == ENOENT ? 127 : 126;
}
