/* A realtime clock that steps, for the tests of timed takes: preloaded into
 * a test (LD_PRELOAD), it stands in for clock_gettime and sem_timedwait.
 * clock_step_arm(step, after) makes every reading of the realtime clock
 * from `after` nanoseconds on (measured on the monotonic clock) `step`
 * nanoseconds off what the system says, and a sem_timedwait then waits for
 * its absolute realtime deadline on that stepped clock, as the kernel's own
 * wait would after a step of the system clock. The monotonic clock is left
 * alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdint.h>
#include <time.h>

/* A 32-bit host with a 64-bit time_t names the calls of that layout so. */
#if defined(__GLIBC__) && defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define CLOCK_GETTIME_NAME "clock_gettime"
#endif

typedef int (*ClockFn)(clockid_t, struct timespec *);

static _Atomic int64_t stepNs;
static _Atomic int64_t stepFromNs; /* monotonic; 0: not armed */

static int RealClock(clockid_t clock, struct timespec *ts) {
  static _Atomic(ClockFn) real;
  ClockFn fn = atomic_load(&real);
  if (fn == NULL) {
    fn = (ClockFn)dlsym(RTLD_NEXT, CLOCK_GETTIME_NAME);
    atomic_store(&real, fn);
  }
  return fn(clock, ts);
}

static int64_t Ns(const struct timespec *ts) {
  return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
}

static int64_t MonotonicNs(void) {
  struct timespec ts;
  RealClock(CLOCK_MONOTONIC, &ts);
  return Ns(&ts);
}

__attribute__((visibility("default"))) void clock_step_arm(int64_t step,
                                                           int64_t after) {
  atomic_store(&stepFromNs, 0);
  atomic_store(&stepNs, step);
  atomic_store(&stepFromNs, MonotonicNs() + after);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                         struct timespec *ts) {
  int rc = RealClock(clock, ts);
  if (rc != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE))
    return rc;
  int64_t from = atomic_load(&stepFromNs);
  if (from == 0 || MonotonicNs() < from) return rc;
  int64_t ns = Ns(ts) + atomic_load(&stepNs);
  ts->tv_sec = (time_t)(ns / 1000000000);
  ts->tv_nsec = (long)(ns % 1000000000);
  return rc;
}

/* Waits in slices of at most 5 ms on the monotonic clock, looking at the
 * stepped realtime clock after each. */
__attribute__((visibility("default"))) int sem_timedwait(
    sem_t *sem, const struct timespec *deadline) {
  for (;;) {
    if (sem_trywait(sem) == 0) return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t left = Ns(deadline) - Ns(&now);
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (left > 5000000) left = 5000000;
    int64_t until = MonotonicNs() + left;
    struct timespec limit = {(time_t)(until / 1000000000),
                             (long)(until % 1000000000)};
    if (sem_clockwait(sem, CLOCK_MONOTONIC, &limit) == 0) return 0;
    if (errno != ETIMEDOUT) return -1;
  }
}
