// Waiting on and waking a 32-bit word, for the library's own hand-offs
// between threads of one process.
//
// A 32-bit host built with a 64-bit time_t has a struct timespec that the
// plain futex call does not understand (it would read the upper half of the
// seconds as the nanoseconds); such a host has the time64 call, which takes
// 64-bit fields.
#ifndef CORVANE_MQUEUE_FUTEX_H
#define CORVANE_MQUEUE_FUTEX_H

#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "a futex word is a plain 32-bit word");

// Sleeps while *word holds expected, for at most timeoutNs, or until woken.
// Returns early, at any time, too: callers look again at what they wait for.
inline void FutexWait(std::atomic<uint32_t> *word, uint32_t expected,
                      int64_t timeoutNs) {
  uint32_t *addr = reinterpret_cast<uint32_t *>(word);
  int64_t sec = timeoutNs / 1000000000;
  long nsec = static_cast<long>(timeoutNs % 1000000000);
  if (sizeof(timespec::tv_sec) == sizeof(long)) {
    struct timespec limit;
    limit.tv_sec = static_cast<time_t>(sec);
    limit.tv_nsec = nsec;
    syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, &limit, nullptr, 0);
    return;
  }
#if defined(SYS_futex_time64)
  struct {
    int64_t tv_sec;
    int64_t tv_nsec;
  } limit64 = {sec, nsec};
  syscall(SYS_futex_time64, addr, FUTEX_WAIT_PRIVATE, expected, &limit64,
          nullptr, 0);
#endif
}

inline void FutexWakeAll(std::atomic<uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE,
          INT_MAX, nullptr, nullptr, 0);
}

#endif  // CORVANE_MQUEUE_FUTEX_H
