// The message ring: a bounded queue of heap blocks for one or more producers
// and any number of takers.
//
// Thread roles: any thread may put and take. `available` counts the takes
// that may proceed; a taker waits on it holding no lock. `lock` guards the
// slots and both positions only and is a leaf: nothing else is locked while
// it is held, and the only call into the allocator under it is the free() of
// an overwritten message (or of one released by a bound in bytes,
// byte_bound.cpp). None of the locked sections holds a cancellation point,
// so a thread cancelled in a put or a take never ends holding the lock.
//
// A put never waits and never refuses for lack of room: on a full ring it
// frees the message in the slot it writes to (counted in ringOverwriteCount).
// Such a put still raises `available`, so every overwrite later costs one
// take that finds its slot empty and returns NULL without waiting; the
// newest messages come out before the older survivors.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"
#include "mqueue/byte_bound.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "sync/futex.h"

Atomic<uint32_t> ringOverwriteCount{0};

#if defined(__GLIBC__)
// glibc's assertion failure, which its assert.h declares only without
// NDEBUG.
extern "C" void __assert_fail(const char *assertion, const char *file,
                              unsigned int line, const char *function) noexcept
    __attribute__((__noreturn__));
#endif

namespace {

// A NULL ring is a programming error in every build type, so this check does
// not go away with NDEBUG. The message has the C library's assertion format:
// glibc's own assertion failure writes it; elsewhere the ring writes it.
#if defined(__GLIBC__)
[[noreturn]] void RingAssertFailed(const char *expr, const char *file,
                                   unsigned line, const char *function) {
  __assert_fail(expr, file, line, function);
}
#else
[[noreturn]] void RingAssertFailed(const char *expr, const char *file,
                                   unsigned line, const char *function) {
  char text[256];
  int n = snprintf(text, sizeof text, "%s: %s:%u: %s: Assertion `%s' failed.\n",
                   program_invocation_short_name, file, line, function, expr);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                      : sizeof text - 1;
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
  }
  abort();
}
#endif

#define RING_CHECK(expr, function) \
  ((expr) ? (void)0 : RingAssertFailed(#expr, "mqueue.cpp", __LINE__, function))

void **NextSlot(const mqueue_t *queue, void **slot) {
  ++slot;
  return slot == queue->elements + queue->capacity ? queue->elements : slot;
}

// A producer that waits for room in a ring (RingWaitForRoom), and the count
// of wake-ups that takes give it. At most one producer waits at a time:
// the reader thread of the link.
Atomic<mqueue_t *> roomWaiter{nullptr};
Atomic<int32_t> roomWanted{0};
Atomic<uint32_t> roomEvents{0};

int32_t RoomLocked(const mqueue_t *queue) {
  if (queue->writePos == nullptr || *queue->writePos != nullptr) return 0;
  int32_t room = static_cast<int32_t>(queue->readPos - queue->writePos);
  return room <= 0 ? room + queue->capacity : room;
}

void WakeRoomWaiter() {
  roomEvents.FetchAdd(1, MemoryOrder::kRelease);
  FutexWakeAll(&roomEvents);
}

// Empties the slot at readPos and advances it; call after a successful wait.
void *TakeSlot(mqueue_t *queue) {
  pthread_mutex_lock(&queue->lock);
  void *msg = nullptr;
  bool wake = false;
  if (queue->readPos != nullptr) {
    msg = *queue->readPos;
    if (msg != nullptr) BoundRemoved(queue, msg);
    *queue->readPos = nullptr;
    queue->readPos = NextSlot(queue, queue->readPos);
    // One relaxed load per take while nobody waits.
    if (roomWaiter.Load(MemoryOrder::kRelaxed) == queue &&
        RoomLocked(queue) >= roomWanted.Load(MemoryOrder::kRelaxed)) {
      mqueue_t *expected = queue;
      wake = roomWaiter.CompareExchange(
          &expected, nullptr, MemoryOrder::kSeqCst, MemoryOrder::kSeqCst);
    }
  }
  pthread_mutex_unlock(&queue->lock);
  if (wake) WakeRoomWaiter();
  return msg;
}

// time_t is a signed integer of 32 or 64 bits.
static_assert(sizeof(time_t) == 4 || sizeof(time_t) == 8, "time_t's width");
static_assert(static_cast<time_t>(-1) < 0, "time_t is signed");
constexpr time_t kLatestTime =
    static_cast<time_t>(sizeof(time_t) == 8 ? INT64_MAX : INT32_MAX);

// A take that finds the ring empty watches the count for a short while
// before it sleeps on the semaphore. On a link the next message often
// follows within microseconds (a burst read by the reader thread), and
// catching it awake saves the sleep and the wake-up, which together cost
// more than the whole window. The window is far below the 50 us that a
// sleeping taker may be kept from giving the processor back, and nobody
// spins on a single processor, where spinning would only hold off the
// producer it waits for.
constexpr uint32_t kSpinWindowNs = 20000;
// Takes whose window passed without a message: after a few in a row (a
// module woken by sparse requests) only every sixteenth take spins, so an
// idle pattern costs almost nothing; one catch makes every take spin again.
constexpr uint32_t kSpinMissesBeforeBackoff = 4;
Atomic<uint32_t> spinMisses{0};
Atomic<uint32_t> spinProbe{0};
// Online processors: 0 until first asked.
Atomic<int> onlineCpus{0};

uint32_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(now.tv_sec) * 1000000000u +
         static_cast<uint32_t>(now.tv_nsec);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield");
#endif
}

// Whether another processor can run the thread a spinner waits for.
bool SpinWorthwhileAtAll() {
  int cpus = onlineCpus.Load(MemoryOrder::kRelaxed);
  if (cpus == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = n > 0 && n < 4096 ? static_cast<int>(n) : 1;
    onlineCpus.Store(cpus, MemoryOrder::kRelaxed);
  }
  return cpus >= 2;
}

bool SpinWorthwhile() {
  if (!SpinWorthwhileAtAll()) return false;
  if (spinMisses.Load(MemoryOrder::kRelaxed) < kSpinMissesBeforeBackoff)
    return true;
  return (spinProbe.FetchAdd(1, MemoryOrder::kRelaxed) & 15u) == 0;
}

// The ring's lock is a plain mutex. Where the C library offers it, and more
// than one processor runs, it is of the adaptive kind, which spins briefly
// before it sleeps: the producer and a taker hold it for a few instructions
// each, and under a stream of frames they meet at it often enough that
// sleeping and waking on every meeting cost more than the whole hand-off.
void InitRingLock(pthread_mutex_t *lock) {
#if defined(__GLIBC__)
  if (SpinWorthwhileAtAll()) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    int rc = pthread_mutex_init(lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc == 0) return;
  }
#endif
  pthread_mutex_init(lock, nullptr);
}

// Takes one count of available if it turns positive within the window.
// Reads the count and only then tries to take it, so that a spinning taker
// does not keep stealing the cache line from the producer.
bool SpinForCount(mqueue_t *queue) {
  uint32_t start = MonotonicNs();
  for (uint32_t i = 1;; ++i) {
    int value = 0;
    if (sem_getvalue(&queue->available, &value) == 0 && value > 0 &&
        sem_trywait(&queue->available) == 0) {
      spinMisses.Store(0, MemoryOrder::kRelaxed);
      return true;
    }
    if ((i & 31u) == 0 && MonotonicNs() - start >= kSpinWindowNs) break;
    CpuRelax();
  }
  uint32_t misses = spinMisses.Load(MemoryOrder::kRelaxed);
  if (misses < kSpinMissesBeforeBackoff)
    spinMisses.Store(misses + 1, MemoryOrder::kRelaxed);
  return false;
}

// A take waits for the count with its deadline on the monotonic clock, so
// that a step of the realtime clock (at boot, by NTP) neither stretches nor
// shortens it. glibc's semaphore waits against a chosen clock (a test build
// defines CORVANE_RING_FUTEX_WAIT to run the other wait on glibc).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 30) && \
    !defined(CORVANE_RING_FUTEX_WAIT)
int WaitForCount(mqueue_t *queue, const struct timespec *deadline) {
  return sem_clockwait(&queue->available, CLOCK_MONOTONIC, deadline);
}
inline void NoteCountRaised() {}
#else
// A C library without such a wait (musl) has only the realtime one. There a
// waiting take sleeps on a word of its own with a relative limit instead,
// and takes its count with sem_trywait: every put raises the word once it
// has raised the count, while takes wait. The count stays the semaphore's,
// so the ring's layout is the same. The word is one for every ring of the
// process: a raise of another ring's count costs a look.
Atomic<uint32_t> countRaises{0};
Atomic<int> countWaiters{0};

void NoteCountRaised() {
  if (countWaiters.Load(MemoryOrder::kSeqCst) > 0) {
    countRaises.FetchAdd(1, MemoryOrder::kSeqCst);
    FutexWakeAll(&countRaises);
  }
}

void EndCountWait(void *) {
  countWaiters.FetchSub(1, MemoryOrder::kSeqCst);
}

// Waits until a count is taken (0) or the deadline passes (ETIMEDOUT) or a
// signal ends the wait (EINTR).
int CountWaitLoop(mqueue_t *queue, const struct timespec *deadline) {
  for (;;) {
    // A raise after this load changes the word, and the wait returns.
    uint32_t seen = countRaises.Load(MemoryOrder::kSeqCst);
    if (sem_trywait(&queue->available) == 0) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left =
        static_cast<int64_t>(deadline->tv_sec - now.tv_sec) * 1000000000 +
        (deadline->tv_nsec - now.tv_nsec);
    if (left <= 0) return ETIMEDOUT;
    // A cancellation point, as the semaphore's wait is: the raw system
    // call is not one, so cancellation acts at once while it sleeps, and
    // only then (it holds nothing). A signal ends the wait with EINTR.
    int type;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
    int rc = FutexWait(&countRaises, seen, left);
    pthread_setcanceltype(type, nullptr);
    if (rc == EINTR) return EINTR;
  }
}

// The wait with the count of waiters kept, also when it is cancelled; the
// outcome in *error, outside the frame that the cancellation unwinds.
void CountWait(mqueue_t *queue, const struct timespec *deadline, int *error) {
  countWaiters.FetchAdd(1, MemoryOrder::kSeqCst);
  pthread_cleanup_push(EndCountWait, nullptr);
  *error = CountWaitLoop(queue, deadline);
  pthread_cleanup_pop(1);
}

// sem_clockwait's answer: 0 with a count taken, else -1 with errno
// ETIMEDOUT or EINTR. A cancellation point, as a semaphore's wait is.
int WaitForCount(mqueue_t *queue, const struct timespec *deadline) {
  int error = 0;
  CountWait(queue, deadline, &error);
  if (error == 0) return 0;
  errno = error;
  return -1;
}
#endif

}  // namespace

extern "C" int mqueue_init(mqueue_t *queue, void **elements, int32_t capacity) {
  RING_CHECK(queue, "mqueue_init");
  memset(queue, 0, sizeof *queue);
  BoundForget(queue);  // the slots are emptied below, and nothing is freed
  // The semaphore and the mutex are set up before anything can fail, so that
  // a take on a ring whose set-up failed finds a count of 0 and returns NULL.
  sem_init(&queue->available, 0, 0);
  InitRingLock(&queue->lock);
  if (capacity < 1) return -1;
  size_t slots = static_cast<size_t>(capacity);
  if (elements != nullptr) {
    for (size_t i = 0; i < slots; ++i) elements[i] = nullptr;
  } else {
    elements = static_cast<void **>(calloc(slots, sizeof *elements));
    if (elements == nullptr) return -1;
  }
  queue->elements = elements;
  queue->capacity = capacity;
  queue->readPos = elements;
  queue->writePos = elements;
  return 0;
}

int32_t RingPutMany(mqueue_t *queue, void **msgs, int n) {
  if (n <= 0) return 0;
  // Near the count's largest value a raise of the batch may fail, and the
  // blocks after it would already be stored, where n puts would have found
  // the ring without that block: there the puts go one by one. Only takes
  // lower the count meanwhile, so for one producer the look is exact.
  int count = 0;
  if (n > 1 && sem_getvalue(&queue->available, &count) == 0 &&
      count > SEM_VALUE_MAX - n) {
    int32_t room = 0;
    for (int i = 0; i < n; ++i) room = RingPutMany(queue, msgs + i, 1);
    return room;
  }
  pthread_mutex_lock(&queue->lock);
  void **first = queue->writePos;
  int32_t room = 0;
  if (first != nullptr) {
    void **slot = first;
    for (int i = 0; i < n; ++i, slot = NextSlot(queue, slot)) {
      if (*slot != nullptr) {
        BoundRemoved(queue, *slot);
        free(*slot);
        ringOverwriteCount.FetchAdd(1, MemoryOrder::kRelaxed);
      }
      *slot = msgs[i];
      BoundStored(queue, msgs[i]);
    }
    queue->writePos = slot;
    // Judged once for all of them: n puts in a row, each releasing the
    // oldest blocks beyond the bound, leave the same blocks as one release
    // after the last put, for the last one is the newest and the release
    // goes oldest first.
    BoundShedLocked(queue, msgs[n - 1]);
    room = RoomLocked(queue);
  }
  pthread_mutex_unlock(&queue->lock);
  // No storage (the set-up failed): refused, and nothing is kept.
  if (first == nullptr) return 0;

  // The raises follow, in the same order. A raise fails only with the count
  // at the platform's largest value. The caller frees a message whose put
  // failed, so the ring must not keep it: its slot is emptied again if it still
  // holds it. If it does not, a take has already handed it out (or a later put
  // freed it), ownership has passed on, and the put stands.
  void **slot = first;
  for (int i = 0; i < n; ++i, slot = NextSlot(queue, slot)) {
    if (sem_post(&queue->available) == 0) {
      msgs[i] = nullptr;
      continue;
    }
    pthread_mutex_lock(&queue->lock);
    if (*slot == msgs[i]) {
      *slot = nullptr;
      BoundRemoved(queue, msgs[i]);
    } else {
      msgs[i] = nullptr;
    }
    pthread_mutex_unlock(&queue->lock);
  }
  NoteCountRaised();
  return room;
}

extern "C" int mqueue_put(mqueue_t *queue, void *msg) {
  RingPutMany(queue, &msg, 1);
  return msg == nullptr ? 0 : -1;
}

void RingDeadline(int32_t seconds, struct timespec *deadline) {
  // The deadline is on the monotonic clock: a step of the realtime clock
  // leaves it where it is. It is clamped to the latest representable time,
  // so that a very long limit waits long instead of overflowing into the
  // past. A limit of 0 or less lies in the past (the clock counts from the
  // boot, so no sum overflows), which a wait takes as a time-out at once.
  clock_gettime(CLOCK_MONOTONIC, deadline);
  if (seconds > 0 && deadline->tv_sec > kLatestTime - seconds) {
    deadline->tv_sec = kLatestTime;
  } else {
    deadline->tv_sec += seconds;
  }
}

void RingDeadlineAfterMs(const struct timespec *now, int32_t ms,
                         struct timespec *deadline) {
  // now + ms, clamped as RingDeadline clamps: to the latest representable
  // time, and to the epoch.
  time_t sec = static_cast<time_t>(ms / 1000);
  long nsec = now->tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  if (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++sec;
  } else if (nsec < 0) {
    nsec += 1000000000L;
    --sec;
  }
  if (sec > 0 && now->tv_sec > kLatestTime - sec) {
    deadline->tv_sec = kLatestTime;
    deadline->tv_nsec = 999999999L;
  } else if (sec < 0 && now->tv_sec < -sec) {
    deadline->tv_sec = 0;
    deadline->tv_nsec = 0;
  } else {
    deadline->tv_sec = now->tv_sec + sec;
    deadline->tv_nsec = nsec;
  }
}

bool RingTryTake(mqueue_t *queue, void **msg) {
  if (sem_trywait(&queue->available) != 0) return false;
  *msg = TakeSlot(queue);
  return true;
}

void *RingTakeUntil(mqueue_t *queue, const struct timespec *deadline,
                    bool mayWait) {
  void *msg;
  if (RingTryTake(queue, &msg)) return msg;
  // A limit of 0 or less has no time left to spin in.
  if (mayWait && SpinWorthwhile() && SpinForCount(queue))
    return TakeSlot(queue);
  if (WaitForCount(queue, deadline) != 0) return nullptr;
  return TakeSlot(queue);
}

extern "C" void *mqueue_timedget(mqueue_t *queue, int32_t seconds) {
  struct timespec deadline;
  RingDeadline(seconds, &deadline);
  return RingTakeUntil(queue, &deadline, seconds > 0);
}

extern "C" void *mqueue_get(mqueue_t *queue) {
  return mqueue_timedget(queue, 3);
}

extern "C" void *mqueue_tryget(mqueue_t *queue) {
  void *msg = nullptr;
  RingTryTake(queue, &msg);
  return msg;
}

extern "C" void mqueue_flush(mqueue_t *queue) {
  // Stops at the first NULL take, also one that met a slot emptied by an
  // overwrite while messages are still stored behind it.
  for (void *msg; (msg = mqueue_tryget(queue)) != nullptr;) free(msg);
}

void RingDrain(mqueue_t *queue) {
  while (sem_trywait(&queue->available) == 0) free(TakeSlot(queue));
}

extern "C" int mqueue_close(mqueue_t *queue, void **elements) {
  mqueue_flush(queue);
  if (elements != nullptr) return 0;
  free(queue->elements);
  queue->elements = nullptr;
  return 0;
}

extern "C" int mqueue_check(mqueue_t *queue) {
  pthread_mutex_lock(&queue->lock);
  int differ = queue->readPos != queue->writePos ? 1 : 0;
  pthread_mutex_unlock(&queue->lock);
  return differ;
}

int32_t RingRoom(mqueue_t *queue) {
  pthread_mutex_lock(&queue->lock);
  int32_t room = RoomLocked(queue);
  pthread_mutex_unlock(&queue->lock);
  return room;
}

int32_t RingWaitForRoom(mqueue_t *queue, int32_t wanted, long timeoutNs) {
  uint32_t seen = roomEvents.Load(MemoryOrder::kAcquire);
  pthread_mutex_lock(&queue->lock);
  int32_t room = RoomLocked(queue);
  if (room < wanted) {
    roomWanted.Store(wanted, MemoryOrder::kRelaxed);
    roomWaiter.Store(queue, MemoryOrder::kRelaxed);
  }
  pthread_mutex_unlock(&queue->lock);
  if (room >= wanted) return room;
  // A take that makes the room after the registration above has raised
  // roomEvents, so the wait returns at once; the futex word is compared
  // with what was seen before registering.
  FutexWait(&roomEvents, seen, timeoutNs);
  pthread_mutex_lock(&queue->lock);
  mqueue_t *expected = queue;
  roomWaiter.CompareExchange(&expected, nullptr, MemoryOrder::kSeqCst,
                             MemoryOrder::kSeqCst);
  room = RoomLocked(queue);
  pthread_mutex_unlock(&queue->lock);
  return room;
}
