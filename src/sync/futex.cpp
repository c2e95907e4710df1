// The futex calls, on every kernel the library runs on (Linux 4.4 and later).
//
// A 32-bit host built with a 64-bit time_t has a struct timespec that the
// plain futex call does not understand (it would read the upper half of the
// seconds as the nanoseconds). There a wait takes the time64 call (Linux
// 5.1), which reads 64-bit fields; a kernel that answers it with ENOSYS is
// older, and from then on the process's waits pass their limit to the plain
// call in that call's own layout, two longs. Elsewhere the plain call is the
// only one, and its layout is the C library's timespec.
#include "sync/futex.h"

#include <errno.h>
#include <limits.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if !defined(SYS_futex) && !defined(SYS_futex_time64)
#error "the C library's headers name no futex system call"
#endif

namespace {

// The kernel's operation codes (linux/futex.h, a kernel header that a C
// library's own headers need not carry): wait and wake, private to the
// process.
constexpr int kFutexWaitPrivate = 0 | 128;
constexpr int kFutexWakePrivate = 1 | 128;
constexpr int64_t kNsPerSecond = 1000000000;

#if defined(SYS_futex_time64)
// Set once the kernel has answered the time64 call with ENOSYS. Relaxed: it
// only saves later waits a call that fails the same way.
Atomic<int> time64Missing{0};
#endif

// Splits a limit in nanoseconds (a negative one is 0) into seconds and the
// rest. A 32-bit target compiles a 64-bit division into calls into the
// compiler's runtime, over a kilobyte of flash each; there the split is a
// long division by shifts, 64 steps once per wait.
void SplitNanoseconds(int64_t ns, int64_t *sec, int64_t *nsec) {
  if (ns <= 0) {
    *sec = 0;
    *nsec = 0;
    return;
  }
  if (sizeof(long) >= sizeof(int64_t)) {
    *sec = ns / kNsPerSecond;
    *nsec = ns % kNsPerSecond;
    return;
  }
  // Bits 62 down to 0 of ns (63 is its sign, 0), each shifted out at the
  // top: shifts by constants, which need no runtime call either.
  uint64_t bits = static_cast<uint64_t>(ns) << 1;
  uint64_t rest = 0, quotient = 0;
  for (int i = 0; i < 63; ++i, bits <<= 1) {
    rest = (rest << 1) | (bits >> 63);
    quotient <<= 1;
    if (rest >= static_cast<uint64_t>(kNsPerSecond)) {
      rest -= static_cast<uint64_t>(kNsPerSecond);
      quotient |= 1u;
    }
  }
  *sec = static_cast<int64_t>(quotient);
  *nsec = static_cast<int64_t>(rest);
}

}  // namespace

int FutexWait(Atomic<uint32_t> *word, uint32_t expected, int64_t timeoutNs) {
  uint32_t *addr = word->Word();
  int64_t sec, nsec;
  SplitNanoseconds(timeoutNs, &sec, &nsec);
#if defined(SYS_futex_time64)
  if (sizeof(time_t) > sizeof(long) &&
      time64Missing.Load(MemoryOrder::kRelaxed) == 0) {
    struct {
      int64_t tv_sec;
      int64_t tv_nsec;
    } limit64 = {sec, nsec};
    if (syscall(SYS_futex_time64, addr, kFutexWaitPrivate, expected, &limit64,
                nullptr, 0) == 0)
      return 0;
    if (errno != ENOSYS) return errno;
    time64Missing.Store(1, MemoryOrder::kRelaxed);
  }
#endif
#if defined(SYS_futex)
  // The plain call's limit is two longs, whatever the width of time_t: the
  // seconds are clamped to what a long holds (68 years on 32 bits).
  constexpr int64_t kLongSecondsMax = LONG_MAX;
  struct {
    long tv_sec;
    long tv_nsec;
  } limit = {static_cast<long>(sec > kLongSecondsMax ? kLongSecondsMax : sec),
             static_cast<long>(nsec)};
  if (syscall(SYS_futex, addr, kFutexWaitPrivate, expected, &limit, nullptr,
              0) == 0)
    return 0;
  return errno;
#else
  return ENOSYS;
#endif
}

void FutexWakeAll(Atomic<uint32_t> *word) {
#if defined(SYS_futex)
  syscall(SYS_futex, word->Word(), kFutexWakePrivate, INT_MAX, nullptr, nullptr,
          0);
#else
  syscall(SYS_futex_time64, word->Word(), kFutexWakePrivate, INT_MAX, nullptr,
          nullptr, 0);
#endif
}
