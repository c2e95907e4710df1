// Flow without sockets: who waits on whom, who is handed out to resume,
// and that a connection that closes leaves every list it was on.
#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "flow.h"

namespace {

using rareroz::Connection;
using rareroz::Flow;

class FlowTest : public ::testing::Test {
 protected:
  ~FlowTest() override {
    for (Connection *c : made_) free(c);
  }
  Connection *Make() {
    Connection *c = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    made_.push_back(c);
    return c;
  }
  std::vector<Connection *> Resumed() {
    std::vector<Connection *> out;
    while (Connection *c = flow_.NextResume()) out.push_back(c);
    return out;
  }

  Flow flow_;
  std::vector<Connection *> made_;
};

TEST_F(FlowTest, WaitersResumeOnceTheirDestinationDrains) {
  Connection *d = Make();
  Connection *a = Make();
  Connection *b = Make();
  flow_.Pause(a, d, 10);
  flow_.Pause(b, d, 20);
  EXPECT_TRUE(a->flow.paused);
  EXPECT_EQ(a->flow.pausedOn, d);
  flow_.Drained(d, 600, 1000);  // above half the bound: they wait on
  EXPECT_TRUE(Resumed().empty());
  flow_.Drained(d, 500, 1000);
  std::vector<Connection *> resumed = Resumed();
  EXPECT_EQ(resumed, (std::vector<Connection *>{b, a}));
  EXPECT_FALSE(a->flow.paused);
  EXPECT_EQ(a->flow.pausedOn, nullptr);
  EXPECT_TRUE(d->flow.waiters.Empty());
}

TEST_F(FlowTest, AnExpiredPauseLeavesItsDestinationAndResumesOnce) {
  Connection *d = Make();
  Connection *a = Make();
  flow_.Pause(a, d, 10);
  EXPECT_EQ(flow_.Expire(a), d);
  EXPECT_TRUE(a->flow.pauseExpired);
  EXPECT_TRUE(d->flow.waiters.Empty());
  flow_.Wake(d);  // a waits on nothing now: not queued twice
  EXPECT_EQ(Resumed(), std::vector<Connection *>{a});
}

TEST_F(FlowTest, AClosingConnectionLeavesEveryList) {
  // a waits on d; b waits on a; c is queued to resume.
  Connection *d = Make();
  Connection *a = Make();
  Connection *b = Make();
  Connection *c = Make();
  Connection *e = Make();
  flow_.Pause(a, d, 1);
  flow_.Pause(b, a, 2);
  flow_.Pause(c, e, 3);
  flow_.Wake(e);
  EXPECT_TRUE(flow_.ResumeQueued(c));
  // a closes: it leaves d's waiters, and b, which waited on it, goes on.
  flow_.Forget(a);
  EXPECT_TRUE(d->flow.waiters.Empty());
  EXPECT_EQ(b->flow.pausedOn, nullptr);
  // c closes while it is queued to resume: it is not handed out.
  flow_.Forget(c);
  EXPECT_FALSE(flow_.ResumeQueued(c));
  EXPECT_EQ(Resumed(), std::vector<Connection *>{b});
}

}  // namespace
