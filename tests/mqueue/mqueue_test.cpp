// The message ring: order, overwriting and its null takes, ownership,
// draining, and puts and takes from several threads.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "sync/futex.h"

namespace {

// A heap block that carries a number, as the ring's puts require.
void *Msg(int n) {
  int *p = static_cast<int *>(malloc(sizeof(int)));
  *p = n;
  return p;
}

// Takes without waiting and returns the number, 0 for a null take; frees
// the block.
int Take(mqueue_t *q) {
  void *m = mqueue_tryget(q);
  if (m == nullptr) return 0;
  int n = *static_cast<int *>(m);
  free(m);
  return n;
}

class Ring : public ::testing::Test {
 protected:
  void Init(int32_t capacity) {
    slots_.assign(static_cast<size_t>(capacity), nullptr);
    ASSERT_EQ(0, mqueue_init(&q_, slots_.data(), capacity));
    made_ = true;
  }
  // A test skipped before Init has no ring to close.
  void TearDown() override {
    if (made_) mqueue_close(&q_, slots_.data());
  }
  mqueue_t q_;
  bool made_ = false;
  std::vector<void *> slots_;
};

TEST_F(Ring, TakesInPutOrderAndNullWhenEmpty) {
  Init(4);
  EXPECT_EQ(nullptr, mqueue_tryget(&q_));
  EXPECT_EQ(0, mqueue_check(&q_));
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(0, mqueue_put(&q_, Msg(i)));
  EXPECT_EQ(1, mqueue_check(&q_));
  EXPECT_EQ(1, Take(&q_));
  EXPECT_EQ(2, Take(&q_));
  EXPECT_EQ(3, Take(&q_));
  EXPECT_EQ(0, Take(&q_));
  EXPECT_EQ(0, mqueue_check(&q_));
}

// A full ring that takes k further puts: the k new messages come out first,
// in put order, then the older survivors, then k null takes that do not
// wait; after those the count is back at 0.
struct OverwriteCase {
  int32_t capacity;
  int k;
};

class RingOverwrite : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(RingOverwrite, NewestFirstThenSurvivorsThenNullTakes) {
  const OverwriteCase c = GetParam();
  std::vector<void *> slots(static_cast<size_t>(c.capacity));
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots.data(), c.capacity));
  uint32_t lostBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);

  for (int i = 1; i <= c.capacity; ++i) ASSERT_EQ(0, mqueue_put(&q, Msg(i)));
  EXPECT_EQ(0, mqueue_check(&q)) << "every slot full: positions equal";
  for (int i = 1; i <= c.k; ++i) ASSERT_EQ(0, mqueue_put(&q, Msg(100 + i)));
  EXPECT_EQ(static_cast<uint32_t>(c.k),
            ringOverwriteCount.Load(MemoryOrder::kSeqCst) - lostBefore);

  std::vector<int> expected;
  for (int i = 1; i <= c.k; ++i) expected.push_back(100 + i);
  for (int i = c.k + 1; i <= c.capacity; ++i) expected.push_back(i);
  for (int i = 0; i < c.k; ++i) expected.push_back(0);
  std::vector<int> got;
  for (size_t i = 0; i < expected.size(); ++i) {
    // A timed take: each of these finds its wait successful, so none of
    // them may sit out the time limit.
    double start = corvane_test::NowMs();
    void *m = mqueue_timedget(&q, 10);
    EXPECT_LT(corvane_test::NowMs() - start, 2000.0);
    got.push_back(m ? *static_cast<int *>(m) : 0);
    free(m);
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(nullptr, mqueue_tryget(&q)) << "count back at 0";
  EXPECT_EQ(0, mqueue_check(&q));
  mqueue_close(&q, slots.data());
}

INSTANTIATE_TEST_SUITE_P(Cases, RingOverwrite,
                         ::testing::Values(OverwriteCase{4, 1},
                                           OverwriteCase{4, 4},
                                           OverwriteCase{3, 2},
                                           OverwriteCase{1, 1}));

TEST_F(Ring, OneMorePutThanSlotsMovesThePositionsApart) {
  Init(3);
  for (int i = 1; i <= 3; ++i) mqueue_put(&q_, Msg(i));
  EXPECT_EQ(0, mqueue_check(&q_));
  mqueue_put(&q_, Msg(4));
  EXPECT_EQ(1, mqueue_check(&q_));
}

// Two slots, overwritten once and emptied by two takes: the next put lands
// behind an emptied slot, so a null take comes before it.
TEST_F(Ring, NullTakeCanPrecedeAStoredMessage) {
  Init(2);
  mqueue_put(&q_, Msg(1));
  mqueue_put(&q_, Msg(2));
  mqueue_put(&q_, Msg(3));
  EXPECT_EQ(3, Take(&q_));
  EXPECT_EQ(2, Take(&q_));
  mqueue_put(&q_, Msg(4));

  // A flush stops at the null take, and the message stays stored behind it.
  mqueue_flush(&q_);
  EXPECT_EQ(1, mqueue_check(&q_));
  EXPECT_EQ(4, Take(&q_));
  EXPECT_EQ(0, mqueue_check(&q_));
}

// The owner's drain goes past the empty slot where a flush stops, so that
// nothing stays behind for a new mqueue_init to forget (the leak check sees
// a message left over).
TEST_F(Ring, DrainReleasesWhatAFlushLeavesBehind) {
  Init(2);
  mqueue_put(&q_, Msg(1));
  mqueue_put(&q_, Msg(2));
  mqueue_put(&q_, Msg(3));
  EXPECT_EQ(3, Take(&q_));
  EXPECT_EQ(2, Take(&q_));
  mqueue_put(&q_, Msg(4));
  mqueue_flush(&q_);
  ASSERT_EQ(1, mqueue_check(&q_));
  RingDrain(&q_);
  EXPECT_EQ(0, mqueue_check(&q_));
  for (void *s : slots_) EXPECT_EQ(nullptr, s);
  ASSERT_EQ(0, mqueue_init(&q_, slots_.data(), 2));
}

TEST_F(Ring, TimedTakeWithNoTimeLeftReturnsAWaitingMessage) {
  Init(2);
  EXPECT_EQ(nullptr, mqueue_timedget(&q_, 0));
  EXPECT_EQ(nullptr, mqueue_timedget(&q_, -5));
  mqueue_put(&q_, Msg(7));
  void *m = mqueue_timedget(&q_, -5);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(7, *static_cast<int *>(m));
  free(m);
}

TEST(RingStorage, CloseDrainsSuppliedStorageAndKeepsTheRingUsable) {
  void *slots[4] = {};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 4));
  mqueue_put(&q, Msg(1));
  mqueue_put(&q, Msg(2));
  EXPECT_EQ(0, mqueue_close(&q, slots));  // frees both (the leak check sees)
  EXPECT_EQ(slots, q.elements);
  EXPECT_EQ(0, mqueue_check(&q));
  EXPECT_EQ(0, mqueue_close(&q, slots)) << "a second close finds nothing";
  mqueue_put(&q, Msg(3));
  EXPECT_EQ(3, Take(&q));
}

TEST(RingStorage, CloseFreesAllocatedStorage) {
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, nullptr, 8));
  ASSERT_NE(nullptr, q.elements);
  mqueue_put(&q, Msg(1));
  EXPECT_EQ(0, mqueue_close(&q, nullptr));
  EXPECT_EQ(nullptr, q.elements);
}

TEST(RingStorage, InitEmptiesSuppliedSlotsWithoutFreeingThem) {
  // Not heap blocks: freeing any of them would be caught at once.
  static int a, b;
  void *slots[3] = {&a, &b, &a};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 3));
  for (void *s : slots) EXPECT_EQ(nullptr, s);
  EXPECT_EQ(nullptr, mqueue_tryget(&q));
  mqueue_close(&q, slots);
}

// A ring whose set-up failed refuses everything, and each refusal leaves its
// lock free: the next call on it returns instead of waiting for ever.
TEST(RingStorage, CapacityBelowOneIsRefused) {
  void *slots[1] = {};
  for (int32_t capacity : {0, -1}) {
    mqueue_t q;
    EXPECT_EQ(-1, mqueue_init(&q, slots, capacity));
    EXPECT_EQ(-1, mqueue_init(&q, nullptr, capacity));
    // A held lock would make the next call wait for ever: stop at once.
    auto lockIsFree = [&q](const char *after) {
      int rc = pthread_mutex_trylock(&q.lock);
      if (rc == 0) pthread_mutex_unlock(&q.lock);
      EXPECT_EQ(0, rc) << "the lock is still held after " << after;
      return rc == 0;
    };
    EXPECT_EQ(nullptr, mqueue_tryget(&q));
    ASSERT_TRUE(lockIsFree("a take"));
    EXPECT_EQ(nullptr, mqueue_timedget(&q, 0));
    ASSERT_TRUE(lockIsFree("a timed take"));
    void *m = Msg(1);
    EXPECT_EQ(-1, mqueue_put(&q, m)) << "no storage: nothing is kept";
    free(m);
    ASSERT_TRUE(lockIsFree("a put"));
    EXPECT_EQ(0, mqueue_check(&q));
    EXPECT_EQ(0, RingRoom(&q));
    ASSERT_TRUE(lockIsFree("a look at the room"));
  }
}

// The room a put finds before it overwrites, as the ring fills, empties and
// wraps: all of it on an empty ring, none on a full one.
TEST_F(Ring, RoomCountsTheSlotsBeforeThePutsOverwrite) {
  constexpr int32_t kSlots = 4;
  Init(kSlots);
  struct Case {
    const char *state;
    int puts;
    int takes;
    int32_t room;
  };
  const Case cases[] = {
      {"new", 0, 0, kSlots},
      {"one message", 1, 0, kSlots - 1},
      {"one slot left", kSlots - 1, 0, 1},
      {"full", kSlots, 0, 0},
      {"taken empty again", kSlots, kSlots, kSlots},
      {"wrapped round, one message", kSlots + 1, kSlots, kSlots - 1},
      {"wrapped round, full", 2 * kSlots, kSlots, 0},
      {"wrapped round, empty", 2 * kSlots, 2 * kSlots, kSlots},
  };
  int puts = 0, takes = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    for (; puts < c.puts; ++puts) ASSERT_EQ(0, mqueue_put(&q_, Msg(puts + 1)));
    for (; takes < c.takes; ++takes) ASSERT_EQ(takes + 1, Take(&q_));
    EXPECT_EQ(c.room, RingRoom(&q_));
  }
}

// A put whose semaphore cannot be raised reports failure, and then the
// caller owns the message again: the ring must not free it later, nor hand
// it out.
TEST(RingStorage, RefusedPutKeepsNoReference) {
  void *slots[2] = {};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 2));
  sem_destroy(&q.available);
  sem_init(&q.available, 0, SEM_VALUE_MAX);
  void *m = Msg(1);
  EXPECT_EQ(-1, mqueue_put(&q, m));
  EXPECT_EQ(nullptr, slots[0]);
  free(m);
  EXPECT_EQ(nullptr, mqueue_tryget(&q));
  mqueue_close(&q, slots);
}

TEST(RingDeath, NullRingFailsTheAssertionInEveryBuildType) {
  EXPECT_DEATH(mqueue_init(nullptr, nullptr, 1),
               "mqueue\\.cpp:[0-9]+: mqueue_init: Assertion `queue' failed\\.");
}

TEST_F(Ring, PutWhileATakerWaitsWakesIt) {
  Init(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mqueue_put(&q_, Msg(9));
  });
  void *m = mqueue_timedget(&q_, 30);
  producer.join();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(9, *static_cast<int *>(m));
  free(m);
}

void *TakeForTenSeconds(void *queue) {
  return mqueue_timedget(static_cast<mqueue_t *>(queue), 10);
}

// A take cancelled while it waits ends there, and leaves the ring as it
// was: another take waiting beside it is still woken by the next put.
TEST_F(Ring, ACancelledWaitingTakeLeavesTheOthersWoken) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's jump";
#endif
  Init(4);
  pthread_t cancelled;
  ASSERT_EQ(0, pthread_create(&cancelled, nullptr, TakeForTenSeconds, &q_));
  void *got = nullptr;
  double gotAt = 0;
  std::thread waiter([&] {
    got = mqueue_timedget(&q_, 10);
    gotAt = corvane_test::NowMs();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double start = corvane_test::NowMs();
  ASSERT_EQ(0, pthread_cancel(cancelled));
  void *result = nullptr;
  ASSERT_EQ(0, pthread_join(cancelled, &result));
  EXPECT_EQ(PTHREAD_CANCELED, result);
  EXPECT_LT(corvane_test::NowMs() - start, 2000.0);
  const double put = corvane_test::NowMs();
  mqueue_put(&q_, Msg(5));
  waiter.join();
  ASSERT_NE(nullptr, got);
  EXPECT_EQ(5, *static_cast<int *>(got));
  EXPECT_LT(gotAt - put, 2000.0);
  free(got);
}

// Two producers and two takers on a small ring: every message is either
// taken exactly once or counted as overwritten, and nothing is lost besides.
TEST(RingThreads, EveryMessageTakenOnceOrCountedOverwritten) {
  constexpr int kPerProducer = 20000;
  constexpr int kProducers = 2;
  void *slots[64] = {};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 64));
  uint32_t lostBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> producersDone{0};
  std::atomic<int> taken{0};

  auto taker = [&] {
    for (;;) {
      void *m = mqueue_tryget(&q);
      if (m == nullptr) {
        if (producersDone.load() == kProducers && mqueue_check(&q) == 0 &&
            (m = mqueue_tryget(&q)) == nullptr) {
          return;
        }
        if (m == nullptr) continue;
      }
      seen[static_cast<size_t>(*static_cast<int *>(m))].fetch_add(1);
      taken.fetch_add(1);
      free(m);
    }
  };
  auto producer = [&](int base) {
    for (int i = 0; i < kPerProducer; ++i) mqueue_put(&q, Msg(base + i));
    producersDone.fetch_add(1);
  };
  std::thread t1(taker), t2(taker);
  std::thread p1(producer, 0), p2(producer, kPerProducer);
  p1.join();
  p2.join();
  t1.join();
  t2.join();
  mqueue_flush(&q);
  // Takers may stop at a null take with messages stored behind it.
  for (void *m; (m = mqueue_tryget(&q)) != nullptr || mqueue_check(&q);) {
    if (m == nullptr) continue;
    seen[static_cast<size_t>(*static_cast<int *>(m))].fetch_add(1);
    taken.fetch_add(1);
    free(m);
  }

  for (auto &s : seen) ASSERT_LE(s.load(), 1);
  EXPECT_EQ(kProducers * kPerProducer,
            taken.load() +
                static_cast<int>(ringOverwriteCount.Load(MemoryOrder::kSeqCst) -
                                 lostBefore));
  mqueue_close(&q, slots);
}

// The library's timed waits on a word: a wait that nobody ends lasts its
// time (checked from below only, so that a slow host never fails it). A
// 32-bit host with a 64-bit time_t passes the limit in another layout; read
// in the old one, it would be no wait at all.
// Timed waits last their time, neither less nor far more: limits below a
// second and above it, so that both fields of the limit the kernel reads
// count. On a 64-bit host, and on a 32-bit one whose kernel has the time64
// call, the fallback to the plain call with its layout of two longs is not
// taken: only the i686 run of the old-kernel stage (a 4.4 kernel answers
// the time64 call with ENOSYS) reaches it, and only there does this test
// catch a fault in that layout.
TEST(Futex, TimedWaitLastsItsTime) {
  Atomic<uint32_t> word{7};
  for (int64_t ms : {150, 1250}) {
    SCOPED_TRACE(ms);
    double start = corvane_test::NowMs();
    EXPECT_EQ(ETIMEDOUT, FutexWait(&word, 7, ms * 1000 * 1000));
    double lasted = corvane_test::NowMs() - start;
    EXPECT_GE(lasted, double(ms) - 30);
    EXPECT_LT(lasted, double(ms) + 2500);
  }
  double start = corvane_test::NowMs();
  FutexWait(&word, 8, INT64_C(5) * 1000 * 1000 * 1000);
  EXPECT_LT(corvane_test::NowMs() - start, 4000.0)
      << "a word that no longer holds the value is not waited on";
}

// Limits beyond 68 years: an old kernel's plain call takes the seconds as a
// long, which on a 32-bit host they overflow (2^31 s turns negative, a limit
// the kernel refuses at once). They must still be long waits, ended here
// only by the wake-up after half a second.
TEST(Futex, LimitsBeyondALongOfSecondsStillWait) {
  const int64_t limits[] = {INT64_C(2147483648) * 1000 * 1000 * 1000,
                            INT64_MAX};
  for (int64_t limit : limits) {
    SCOPED_TRACE(limit);
    Atomic<uint32_t> word{7};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      FutexWait(&word, 7, limit);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(returned) << "the wait ended before its wake-up";
    word.Store(8, MemoryOrder::kSeqCst);
    FutexWakeAll(&word);
    waiter.join();
  }
}

}  // namespace
