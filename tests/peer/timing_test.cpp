// The link's fixed waits, each once, with generous bounds; and a failed
// link that must not keep the processor busy.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::FakeRouter;
using corvane_test::NowMs;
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

}  // namespace
