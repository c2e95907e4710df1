// Timed takes against a realtime clock that steps (a step at boot, or by
// NTP): each lasts its limit on the monotonic clock, whatever the realtime
// clock does. The step comes from clock_step_shim, preloaded by ctest; run
// without it (under user-mode emulation, which the host's preload does not
// reach) the tests skip.
#include <dlfcn.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"

namespace {

using corvane_test::FakeRouter;
using corvane_test::NowMs;

using ArmFn = void (*)(int64_t stepNs, int64_t afterNs);

constexpr int64_t kNsPerSecond = 1000000000;

struct TimedTake {
  const char *name;
  double limitMs;
  std::function<void *()> take;
};

class ClockStep : public testing::TestWithParam<int> {};

// Every kind of timed take waits at once, on the link (one of the first two
// leads it, waiting for the socket; the others wait on the ring) and on a
// ring of the module's own, while the realtime clock steps by the
// parameter's seconds half a second in.
TEST_P(ClockStep, TimedTakesLastTheirLimit) {
  ArmFn arm = reinterpret_cast<ArmFn>(dlsym(RTLD_DEFAULT, "clock_step_arm"));
  if (arm == nullptr) GTEST_SKIP() << "clock_step_shim is not preloaded";

  FakeRouter router;
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
  mqueue_t own;
  ASSERT_EQ(0, mqueue_init(&own, nullptr, 4));

  const std::vector<TimedTake> takes = {
      {"GetMsgFromQueue", 3000, [] { return GetMsgFromQueue(); }},
      {"TimedGetMsgFromQueue(2)", 2000, [] { return TimedGetMsgFromQueue(2); }},
      {"corvane_get_msg_ms(1500)", 1500,
       [] { return corvane_get_msg_ms(1500); }},
      {"mqueue_timedget(q, 1)", 1000, [&] { return mqueue_timedget(&own, 1); }},
      {"mqueue_get(q)", 3000, [&] { return mqueue_get(&own); }},
  };
  std::vector<double> lasted(takes.size());
  std::vector<void *> got(takes.size());
  arm(GetParam() * kNsPerSecond, kNsPerSecond / 2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < takes.size(); ++i) {
    threads.emplace_back([&, i] {
      double start = NowMs();
      got[i] = takes[i].take();
      lasted[i] = NowMs() - start;
    });
  }
  for (std::thread &t : threads) t.join();
  arm(0, 0);

  for (size_t i = 0; i < takes.size(); ++i) {
    SCOPED_TRACE(takes[i].name);
    EXPECT_EQ(nullptr, got[i]);
    EXPECT_GE(lasted[i], takes[i].limitMs - 1);
    EXPECT_LE(lasted[i], takes[i].limitMs + 750);
  }
  mqueue_close(&own, nullptr);
  ModulePeerStop();
  FreeLibParams();
}

INSTANTIATE_TEST_SUITE_P(BackAndForward, ClockStep, testing::Values(-10, 10),
                         [](const testing::TestParamInfo<int> &info) {
                           return std::string(info.param < 0 ? "Back"
                                                             : "Forward") +
                                  std::to_string(info.param < 0 ? -info.param
                                                                : info.param) +
                                  "s";
                         });

}  // namespace
