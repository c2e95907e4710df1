// The extensions for event loops against a scripted router: the event
// descriptor and its draining rule, the link's state, the deadline of the
// take in milliseconds (its waits are in timing_test.cpp).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::NowMs;

bool Readable(int fd, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

void StartModule(const FakeRouter &router) {
  const uint8_t groups[] = {eGrpVoip};
  InitLibParams(eModVoip, groups, 1, router.path());
  ModulePeerStart();
}

Bytes Numbered(uint32_t n) {
  Bytes payload = {eNotify, 0, 0, 0, 0};
  encode_be32(payload.data() + 1, n);
  return FakeRouter::Frame(eModWeb, eModVoip, payload);
}

uint32_t NumberOf(const void *msg) {
  return decode_be32(static_cast<const uint8_t *>(msg) + kHeaderSize + 1);
}

void *HeaderOnlyBlock() {
  uint8_t *block = static_cast<uint8_t *>(calloc(1, kHeaderSize));
  block[0] = kMagic0;
  block[1] = kMagic1;
  return block;
}

// The descriptor is the same for the whole process, readable exactly while
// the rule says it must be: once when created, after each message, never
// because of a start or a stop.
TEST(EventDescriptor, OneDescriptorForTheProcessAcrossStopAndStart) {
  FakeRouter router;
  EXPECT_EQ(corvane_link_up(), 0);
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(Readable(fd, 0)) << "readable once when created";
  corvane_event_clear();
  EXPECT_FALSE(Readable(fd, 0));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StartModule(router);
    EXPECT_EQ(corvane_event_fd(), fd);
    EXPECT_EQ(corvane_link_up(), 1);
    EXPECT_FALSE(Readable(fd, 0));
    // The module's own stop request is no change of the link.
    SetModuleLoop(0);
    EXPECT_EQ(corvane_link_up(), 1);

    ASSERT_TRUE(router.Send(Numbered(7 + round)));
    ASSERT_TRUE(Readable(fd, 5000));
    corvane_event_clear();
    void *msg = GetMsgFromQueueNoWait();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(NumberOf(msg), 7u + round);
    free(msg);
    EXPECT_EQ(GetMsgFromQueueNoWait(), nullptr);
    EXPECT_FALSE(Readable(fd, 0)) << "an empty take owes no wake-up";

    // A message left queued at the stop is released by it; the stop leaves
    // the descriptor quiet and the link down, not failed.
    ASSERT_TRUE(router.Send(Numbered(100)));
    ASSERT_TRUE(Readable(fd, 5000));
    ModulePeerStop();
    EXPECT_EQ(corvane_link_up(), 0);
    EXPECT_FALSE(Readable(fd, 0));
    EXPECT_EQ(corvane_event_fd(), fd);
  }
  FreeLibParams();
}

// Messages queued before the descriptor exists are owed a wake-up too.
TEST(EventDescriptor, MessagesQueuedBeforeItsCreationMakeItReadable) {
  FakeRouter router;
  StartModule(router);
  for (uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(router.Send(Numbered(n)));
  double end = NowMs() + 5000;
  for (int counts = 0; counts < 3 && NowMs() < end; sched_yield()) {
    sem_getvalue(&rxQueue.available, &counts);
  }
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(Readable(fd, 0));
  corvane_event_clear();
  for (uint32_t n = 0; n < 3; ++n) {
    void *msg = GetMsgFromQueueNoWait();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(NumberOf(msg), n);
    free(msg);
  }
  ModulePeerStop();
  FreeLibParams();
}

// A failed link makes the descriptor readable, and every clear leaves it
// readable, until the module stops or restarts the link.
TEST(EventDescriptor, FailedLinkStaysReadableUntilTheModuleActs) {
  FakeRouter router;
  StartModule(router);
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);
  corvane_event_clear();
  ASSERT_FALSE(Readable(fd, 0));

  router.CloseClient();
  ASSERT_TRUE(Readable(fd, 5000));
  EXPECT_EQ(corvane_link_up(), 0);
  EXPECT_EQ(GetModuleLoop(), 0);
  for (int clears = 1; clears <= 3; ++clears) {
    corvane_event_clear();
    EXPECT_TRUE(Readable(fd, 0)) << "after clear " << clears;
    EXPECT_EQ(GetMsgFromQueueNoWait(), nullptr);
  }

  // A restart stops the failed link first and clears the descriptor.
  StartModule(router);
  EXPECT_EQ(corvane_link_up(), 1);
  EXPECT_FALSE(Readable(fd, 0));
  ModulePeerStop();
  FreeLibParams();
}

// Overwriting leaves slots that take as NULL while messages still wait
// behind them. Such a take makes the descriptor readable again, or the loop,
// following the rule, would leave those messages sitting in a quiet queue.
// The layout is made with puts of the test's own: four slots emptied by
// overwriting, then one message behind them; each NULL take in turn must
// bring the loop back, and the message must come out.
TEST(EventDescriptor, TakesMeetingOverwrittenSlotsKeepTheLoopComing) {
  FakeRouter router;
  StartModule(router);
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);

  const int capacity = rxQueue.capacity;
  const int overwrites = 4;
  uint32_t overwrittenBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  for (int i = 0; i < capacity + overwrites; ++i) {
    ASSERT_EQ(mqueue_put(&rxQueue, HeaderOnlyBlock()), 0);
  }
  EXPECT_EQ(ringOverwriteCount.Load(MemoryOrder::kSeqCst) - overwrittenBefore,
            static_cast<uint32_t>(overwrites));
  for (int i = 0; i < capacity; ++i) free(GetMsgFromQueueNoWait());
  void *last = HeaderOnlyBlock();
  ASSERT_EQ(mqueue_put(&rxQueue, last), 0);

  // The rule, round by round: clear, take until NULL.
  corvane_event_clear();
  int rounds = 0;
  void *found = nullptr;
  while (found == nullptr && rounds <= overwrites) {
    for (void *msg; (msg = GetMsgFromQueueNoWait()) != nullptr;) found = msg;
    ++rounds;
    if (found == nullptr) {
      ASSERT_TRUE(Readable(fd, 0)) << "a message waits behind round " << rounds;
      corvane_event_clear();
    }
  }
  EXPECT_EQ(found, last);
  free(found);
  EXPECT_EQ(rounds, overwrites + 1);
  EXPECT_FALSE(Readable(fd, 0)) << "nothing is left to come back for";
  ModulePeerStop();
  FreeLibParams();
}

// The draining rule under a stream of frames that the loop keeps up with
// and falls behind on: an epoll loop that waits without a time-out as long
// as the rule lets it must never sleep while a message waits. Optionally a
// second thread takes at the same time with timed takes, which read the link
// themselves. Every frame is taken once, or counted as overwritten.
struct StreamCase {
  const char *name;
  bool secondTaker;
  bool askedMidStream;  // the descriptor is created while frames arrive
};

void PrintTo(const StreamCase &c, std::ostream *os) {
  *os << c.name;
}

class DrainingRule : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DrainingRule, NoMessageWaitsWhileTheDescriptorIsQuiet) {
  const uint32_t frames = 20000;
  FakeRouter router;
  StartModule(router);
  uint32_t overwrittenBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  uint32_t droppedBefore = rxDroppedFrames.Load(MemoryOrder::kSeqCst);

  std::vector<uint8_t> seen(frames, 0);
  std::atomic<uint32_t> taken{0};
  std::atomic<bool> done{false};
  std::atomic<bool> duplicate{false};
  auto account = [&](void *msg) {
    uint32_t n = NumberOf(msg);
    if (n >= frames || __atomic_exchange_n(&seen[n], 1, __ATOMIC_RELAXED)) {
      duplicate = true;
    }
    free(msg);
    taken.fetch_add(1);
  };
  std::thread second;
  if (GetParam().secondTaker) {
    second = std::thread([&] {
      while (!done.load()) {
        void *msg = corvane_get_msg_ms(2);
        if (msg != nullptr) account(msg);
      }
    });
  }
  std::thread sender([&] {
    Bytes burst;
    for (uint32_t n = 0; n < frames; ++n) {
      Bytes f = Numbered(n);
      burst.insert(burst.end(), f.begin(), f.end());
      // Bursts of varying length, so that the loop both keeps up and
      // finds several messages at once.
      if (n % 97 == 96 || n + 1 == frames) {
        router.Send(burst);
        burst.clear();
      }
    }
  });

  if (GetParam().askedMidStream) {
    // Frames are coming in: those queued before the descriptor exists are
    // covered by its first count.
    for (int counts = 0; counts == 0; sched_yield()) {
      sem_getvalue(&rxQueue.available, &counts);
    }
  }
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);

  auto accounted = [&] {
    return taken.load() +
               (ringOverwriteCount.Load(MemoryOrder::kSeqCst) -
                overwrittenBefore) +
               (rxDroppedFrames.Load(MemoryOrder::kSeqCst) - droppedBefore) >=
           frames;
  };
  bool quietWithWork = false;
  while (!accounted()) {
    struct epoll_event out;
    int n = epoll_wait(ep, &out, 1, 10000);
    if (n == 0) {
      int counts = 0;
      sem_getvalue(&rxQueue.available, &counts);
      // Without a second taker, a count left over is a lost wake-up.
      if (!GetParam().secondTaker || counts > 0) quietWithWork = true;
      break;
    }
    corvane_event_clear();
    for (void *msg; (msg = GetMsgFromQueueNoWait()) != nullptr;) account(msg);
  }
  sender.join();
  done = true;
  if (second.joinable()) second.join();
  EXPECT_FALSE(quietWithWork) << "the loop slept on a waiting message";
  EXPECT_FALSE(duplicate.load());
  EXPECT_EQ(
      taken.load() +
          (ringOverwriteCount.Load(MemoryOrder::kSeqCst) - overwrittenBefore) +
          (rxDroppedFrames.Load(MemoryOrder::kSeqCst) - droppedBefore),
      frames);
  close(ep);
  ModulePeerStop();
  FreeLibParams();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DrainingRule,
    ::testing::Values(StreamCase{"LoopAlone", false, false},
                      StreamCase{"LoopAndTimedTaker", true, false},
                      StreamCase{"DescriptorAskedForMidStream", false, true}),
    [](const ::testing::TestParamInfo<StreamCase> &info) {
      return std::string(info.param.name);
    });

// The deadline of a take in milliseconds, both sides of each carry and
// clamp: into the next second, past the latest time, before the epoch.
TEST(TakeInMilliseconds, DeadlineCarriesAndClamps) {
  const time_t latest = std::numeric_limits<time_t>::max();
  struct Case {
    struct timespec now;
    int32_t ms;
    struct timespec want;
  };
  const Case cases[] = {
      {{100, 0}, 0, {100, 0}},
      {{100, 0}, 1500, {101, 500000000}},
      {{100, 999000000}, 999, {101, 998000000}},
      {{100, 999000000}, 1000, {101, 999000000}},
      {{100, 998999999}, 1, {100, 999999999}},
      {{100, 999999999}, 1, {101, 999999}},
      {{100, 0}, -1, {99, 999000000}},
      {{100, 0}, INT32_MAX, {100 + 2147483, 647000000}},
      // The latest time: the largest limit that still fits, the smallest
      // that does not.
      {{latest - 1, 0}, 1999, {latest, 999000000}},
      {{latest - 1, 0}, 2000, {latest, 999999999}},
      {{latest, 998000000}, 1, {latest, 999000000}},
      {{latest, 999000000}, 1, {latest, 999999999}},
      // The epoch: the most negative limit that still fits, then beyond.
      {{1, 0}, -1000, {0, 0}},
      {{1, 500000000}, -1001, {0, 499000000}},
      {{1, 0}, -1001, {0, 0}},
      {{0, 0}, INT32_MIN, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.tv_sec << "." << c.now.tv_nsec
                                    << " + " << c.ms << " ms");
    struct timespec got = {-1, -1};
    RingDeadlineAfterMs(&c.now, c.ms, &got);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
  }
}

}  // namespace
