// The link's fixed waits, each once, with generous bounds; and a failed
// link that must not keep the processor busy.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"
#include "mqueue/ring_internal.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::NowMs;
using corvane_test::RunInChild;
using corvane_test::TraceCapture;

constexpr uint32_t kTraceAll = TRACE_ERR | TRACE_WARN | TRACE_INFO;

void StartModule(const FakeRouter &router) {
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
}

TEST(LinkTiming, TakeWithNoTrafficGivesUpAfterThreeSeconds) {
  FakeRouter router;
  StartModule(router);
  double start = NowMs();
  EXPECT_EQ(nullptr, GetMsgFromQueue());
  double took = NowMs() - start;
  EXPECT_GE(took, 2500.0);
  EXPECT_LE(took, 6000.0);
  ModulePeerStop();
  FreeLibParams();
}

// Nobody listens at first: the start reports the refusal, retries after
// five seconds and then returns with the link up.
TEST(LinkTiming, ConnectRetriesEveryFiveSeconds) {
  TraceCapture trace(kTraceAll);
  FakeRouter router(false);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    router.Listen();
  });
  double start = NowMs();
  StartModule(router);
  double took = NowMs() - start;
  later.join();
  EXPECT_GE(took, 4500.0);
  EXPECT_LE(took, 9000.0);
  EXPECT_EQ(1, trace.Count("[ERR ] Can't connect to msgcore: connection "
                           "refused"));
  EXPECT_EQ(1, GetModuleLoop());
  ModulePeerStop();
  FreeLibParams();
}

double ClockMs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

double ThreadCpuMs(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return -1;
  return ClockMs(clock);
}

TEST(LinkTiming, FailedLinkLeavesTheProcessorAlone) {
  FakeRouter router;
  StartModule(router);
  router.CloseClient();
  double deadline = NowMs() + 3000;
  while (GetModuleLoop() != 0 && NowMs() < deadline) usleep(2000);
  ASSERT_EQ(0, GetModuleLoop());
  double before = ThreadCpuMs(readerThread);
  sleep(2);
  double grew = ThreadCpuMs(readerThread) - before;
  EXPECT_LT(grew, 10.0) << "reader used " << grew << " ms of processor";
  double start = NowMs();
  ModulePeerStop();
  EXPECT_LT(NowMs() - start, 1000.0);
  FreeLibParams();
}

// A module idle in its blocking take: neither the take, which waits on the
// link itself, nor the reader standing by beside it keeps the processor.
TEST(LinkTiming, IdleTakeLeavesTheProcessorAlone) {
  FakeRouter router;
  StartModule(router);
  free(TimedGetMsgFromQueue(1));
  double before = ClockMs(CLOCK_PROCESS_CPUTIME_ID);
  double readerBefore = ThreadCpuMs(readerThread);
  double end = NowMs() + 4000;
  while (NowMs() < end) free(TimedGetMsgFromQueue(1));
  double grew = ClockMs(CLOCK_PROCESS_CPUTIME_ID) - before;
  double readerGrew = ThreadCpuMs(readerThread) - readerBefore;
  EXPECT_LT(grew, 40.0) << "the module used " << grew << " ms of processor";
  EXPECT_LT(readerGrew, 20.0) << "the reader used " << readerGrew << " ms";
  ModulePeerStop();
  FreeLibParams();
}

// Frames now and then, each taken by a blocking take that reads the link
// itself: the reader stands by beside it all the while, asleep on its futex
// word. A futex wait that returned at once (an old kernel answering the call
// with ENOSYS) would keep it looking at the lead, at 100% of a processor.
TEST(LinkTiming, SparseFramesLeaveTheStandingByReaderAlone) {
  FakeRouter router;
  StartModule(router);
  constexpr uint32_t kFrames = 8;
  std::thread send([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      // The traffic's pace, one frame every 300 ms, not a synchronisation.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      router.Send(FakeRouter::Frame(0, 1, {eNotify}, i));
    }
  });
  double readerBefore = ThreadCpuMs(readerThread);
  uint32_t got = 0;
  while (got < kFrames) {
    void *m = TimedGetMsgFromQueue(5);
    if (m == nullptr) break;
    free(m);
    ++got;
  }
  double readerGrew = ThreadCpuMs(readerThread) - readerBefore;
  send.join();
  EXPECT_EQ(kFrames, got);
  EXPECT_LT(readerGrew, 40.0) << "the reader used " << readerGrew << " ms";
  ModulePeerStop();
  FreeLibParams();
}

// A take that finds the reader holding the link asks for it and waits on the
// ring; the reader's next frame wakes it. On one processor the take may run
// as soon as it is woken, before the reader goes on: the lead must already be
// the take's then, or the take finds the reader still leading, asks again
// and sleeps, while the reader lets go and stands by with nobody reading,
// and a burst trickles out one frame per stand-by interval (8 ms each).
TEST(LinkTiming, ABurstReachesATakeThatAskedTheReaderForTheLink) {
  EXPECT_EQ(0, RunInChild([] {
              int cpu = sched_getcpu();
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(cpu < 0 ? 0 : cpu, &one);
              // The reader thread, started below, inherits the processor.
              if (sched_setaffinity(0, sizeof one, &one) != 0) {
                GTEST_SKIP() << "cannot keep to one processor";
              }
              FakeRouter router;
              StartModule(router);
              // The take always runs first when woken, as a take of a busy
              // module often does.
              struct sched_param idle = {};
              pthread_setschedparam(readerThread, SCHED_IDLE, &idle);
              usleep(100 * 1000);  // nobody takes: the reader reads the link
              constexpr uint32_t kFrames = 400;
              std::thread send([&] {
                usleep(50 * 1000);  // the take below waits on the ring by now
                Bytes burst;
                for (uint32_t i = 0; i < kFrames; ++i) {
                  Bytes f = FakeRouter::Frame(0, 1, {eNotify}, i);
                  burst.insert(burst.end(), f.begin(), f.end());
                }
                router.Send(burst);
              });
              double start = NowMs();
              uint32_t got = 0;
              while (got < kFrames) {
                void *m = TimedGetMsgFromQueue(5);
                if (m == nullptr) break;
                EXPECT_EQ(got, decode_be32(static_cast<uint8_t *>(m) + 8));
                free(m);
                ++got;
              }
              double took = NowMs() - start;
              send.join();
              EXPECT_EQ(kFrames, got);
              // The burst needs a few milliseconds; trickling, 3 seconds.
              EXPECT_LT(took, 1500.0) << "the burst took " << took << " ms";
              ModulePeerStop();
              FreeLibParams();
            }));
}

// A taker that has fallen a whole ring behind but keeps taking loses
// nothing: the reader waits for room instead of overwriting, and the rest of
// the burst waits in the socket. The reader's grace for a taker that takes
// nothing is 20 ms; this one starts as soon as the ring is full.
TEST(LinkTiming, ATakerARingBehindLosesNothingWhileItKeepsTaking) {
  FakeRouter router;
  StartModule(router);
  auto waitFor = [](const char *what, const std::function<bool()> &done) {
    for (double by = NowMs() + 5000; !done();) {
      if (NowMs() > by) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return false;
      }
      sched_yield();
    }
    return true;
  };
  // Takes that do not wait never read the link: the reader does.
  ASSERT_TRUE(waitFor("the reader to read the link", [] {
    return linkLead.Load(MemoryOrder::kSeqCst) == kLeadReader;
  }));
  const uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  constexpr uint32_t kFrames = 300;
  const int slots = rxQueue.capacity;
  ASSERT_LT(slots, static_cast<int>(kFrames));
  Bytes burst;
  for (uint32_t i = 0; i < kFrames; ++i) {
    Bytes f = FakeRouter::Frame(0, 1, {eNotify}, i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(router.Send(burst));
  ASSERT_TRUE(waitFor("a full ring", [&] {
    int n = 0;
    sem_getvalue(&rxQueue.available, &n);
    return n >= slots;
  }));
  for (uint32_t i = 0; i < kFrames; ++i) {
    void *m = nullptr;
    if (!waitFor("the next frame",
                 [&] { return (m = GetMsgFromQueueNoWait()) != nullptr; })) {
      ADD_FAILURE() << "frame " << i << " never came";
      break;
    }
    uint32_t seq = decode_be32(static_cast<uint8_t *>(m) + 8);
    free(m);
    EXPECT_EQ(i, seq) << "frames lost or out of order";
    if (seq != i) break;
  }
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst))
      << "frames overwritten";
}

// How long a take waits with nothing coming (bounds generous on both
// sides), and that it returns a message that comes while it waits.
TEST(LinkTiming, TakeInMillisecondsWaitsItsLimitAndReturnsWhatComes) {
  FakeRouter router;
  StartModule(router);
  struct Case {
    int32_t ms;
    double atLeast;
    double atMost;
  };
  // 1500 ms crosses the one-second slices in which a take watches the link.
  const Case cases[] = {
      {INT32_MIN, 0, 500}, {-1, 0, 500},     {0, 0, 500},
      {1, 0.5, 1000},      {300, 290, 2500}, {1500, 1490, 4000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ms);
    double start = NowMs();
    EXPECT_EQ(corvane_get_msg_ms(c.ms), nullptr);
    double waited = NowMs() - start;
    EXPECT_GE(waited, c.atLeast);
    EXPECT_LE(waited, c.atMost);
  }

  std::thread later([&] {
    usleep(100 * 1000);  // the take is to be waiting when the frame comes
    router.Send(FakeRouter::Frame(2, 1, {eNotify, 42}));
  });
  double start = NowMs();
  void *msg = corvane_get_msg_ms(10000);
  double waited = NowMs() - start;
  later.join();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(msg)[kHeaderSize + 1], 42);
  EXPECT_LT(waited, 5000);
  free(msg);
  ModulePeerStop();
  FreeLibParams();
}

// A take that leads the link gives it up (its time ran out, or it has its
// frame) while another take waits on the ring: the reader, asleep while the
// first take led, is woken by the release and reads for the waiting take.
// A frame sent just after reaches that take at once; without the wake it
// would wait for the reader's next look, up to 5 s away.
TEST(LinkTiming, AFrameAfterALeadGivenUpReachesTheTakeWaitingOnTheRing) {
  struct Case {
    const char *name;
    bool leaderGetsAFrame;
  };
  for (const Case &c : {Case{"the leading take times out", false},
                        Case{"the leading take gets its frame", true}}) {
    SCOPED_TRACE(c.name);
    // The leader puts the frame it read on the ring and then takes it; the
    // take waiting there may be quicker. The leader then reads on without a
    // frame and the case is not set up: it runs again.
    for (int attempt = 1;; ++attempt) {
      FakeRouter router;
      StartModule(router);
      void *led = reinterpret_cast<void *>(1);
      std::thread leader(
          [&] { led = TimedGetMsgFromQueue(c.leaderGetsAFrame ? 3 : 1); });
      // The reader may keep the lead past the leader's time: then no take
      // led, and the case runs again.
      bool leading = corvane_test::WaitUntil(2000, [] {
        return linkLead.Load(MemoryOrder::kSeqCst) == kLeadTaker;
      });
      if (!leading) {
        leader.join();
        free(led);
        ModulePeerStop();
        FreeLibParams();
        ASSERT_LT(attempt, 10) << "no take ever led";
        continue;
      }
      double got = 0;
      void *msg = nullptr;
      std::thread waiter([&] {
        msg = TimedGetMsgFromQueue(8);
        got = NowMs();
      });
      usleep(300 * 1000);  // the waiter is on the ring, the reader asleep
      const Bytes first = FakeRouter::Frame(2, 1, {eGet}, 1);
      if (c.leaderGetsAFrame) {
        ASSERT_TRUE(router.Send(first));
      }
      leader.join();
      if (c.leaderGetsAFrame && led == nullptr && attempt < 10) {
        waiter.join();
        ASSERT_NE(nullptr, msg);
        ASSERT_EQ(0, memcmp(msg, first.data(), first.size()));
        free(msg);
        ModulePeerStop();
        FreeLibParams();
        continue;
      }
      EXPECT_EQ(c.leaderGetsAFrame, led != nullptr);
      free(led);
      const Bytes frame = FakeRouter::Frame(2, 1, {eNotify}, 2);
      const double sent = NowMs();
      ASSERT_TRUE(router.Send(frame));
      waiter.join();
      ASSERT_NE(nullptr, msg);
      EXPECT_EQ(0, memcmp(msg, frame.data(), frame.size()));
      free(msg);
      EXPECT_LT(got - sent, 1000.0);
      ModulePeerStop();
      FreeLibParams();
      break;
    }
  }
}

}  // namespace
