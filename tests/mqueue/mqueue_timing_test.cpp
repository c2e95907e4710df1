// The ring's fixed waits, each once, with generous bounds.
#include <limits.h>
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"

namespace {

TEST(RingTiming, GetGivesUpAfterThreeSeconds) {
  void *slots[2] = {};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 2));
  double start = corvane_test::NowMs();
  EXPECT_EQ(nullptr, mqueue_get(&q));
  double took = corvane_test::NowMs() - start;
  EXPECT_GE(took, 2500.0);
  EXPECT_LE(took, 6000.0);
  mqueue_close(&q, slots);
}

// The largest limit must not overflow the deadline into the past (which
// would return at once): the take waits until a message comes.
TEST(RingTiming, LargestLimitWaitsForAMessage) {
  void *slots[2] = {};
  mqueue_t q;
  ASSERT_EQ(0, mqueue_init(&q, slots, 2));
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mqueue_put(&q, malloc(1));
  });
  double start = corvane_test::NowMs();
  void *m = mqueue_timedget(&q, INT_MAX);
  double took = corvane_test::NowMs() - start;
  producer.join();
  EXPECT_NE(nullptr, m);
  EXPECT_GE(took, 400.0);
  free(m);
  mqueue_close(&q, slots);
}

}  // namespace
