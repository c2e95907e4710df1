// Waiting on and waking a 32-bit word, for the library's own hand-offs
// between threads of one process.
//
// A 32-bit host built with a 64-bit time_t has a struct timespec that the
// plain futex call does not understand (it would read the upper half of the
// seconds as the nanoseconds); such a host has the time64 call, which takes
// 64-bit fields.
#ifndef CORVANE_SYNC_FUTEX_H
#define CORVANE_SYNC_FUTEX_H

#include <limits.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sync/atomic.h"

// The kernel's operation codes (linux/futex.h, a kernel header that a C
// library's own headers need not carry): wait and wake, private to the
// process.
constexpr int kFutexWaitPrivate = 0 | 128;
constexpr int kFutexWakePrivate = 1 | 128;

// Sleeps while *word holds expected, for at most timeoutNs, or until woken.
// Returns early, at any time, too: callers look again at what they wait for.
inline void FutexWait(Atomic<uint32_t> *word, uint32_t expected,
                      int64_t timeoutNs) {
  uint32_t *addr = word->Word();
  int64_t sec = timeoutNs / 1000000000;
  long nsec = static_cast<long>(timeoutNs % 1000000000);
  if (sizeof(timespec::tv_sec) == sizeof(long)) {
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(sec);
    limit.tv_nsec = nsec;
    syscall(SYS_futex, addr, kFutexWaitPrivate, expected, &limit, nullptr, 0);
    return;
  }
#if defined(SYS_futex_time64)
  struct {
    int64_t tv_sec;
    int64_t tv_nsec;
  } limit64 = {sec, nsec};
  syscall(SYS_futex_time64, addr, kFutexWaitPrivate, expected, &limit64,
          nullptr, 0);
#endif
}

inline void FutexWakeAll(Atomic<uint32_t> *word) {
  syscall(SYS_futex, word->Word(), kFutexWakePrivate, INT_MAX, nullptr, nullptr,
          0);
}

#endif  // CORVANE_SYNC_FUTEX_H
