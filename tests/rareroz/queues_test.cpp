// rareroz under load and over time: frames held while a module registers,
// a stalled consumer under each full-queue policy, and the time-outs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "router_harness.h"

using namespace rztest;

namespace {

// A module joins three groups while another floods it: each reply comes
// before any routed frame, and the flood follows once registration is over.
TEST(RarerozHolding, NoRoutedFrameOvertakesARegistrationReply) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  RawClient flooder(router.socket());
  ASSERT_EQ(flooder.Register(1, 254), ReplyOk(1, 0));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // The answers for the absent module pile up unread in the router's
    // queue for the flooder, where they are dropped; that is fine here.
    uint32_t seq = 0;
    while (!stop) {
      for (int i = 0; i < 50; ++i) flooder.Send(Frame(1, 2, {4, 1, 2}, seq++));
      usleep(100);
    }
  });
  auto rounds = [&] {
    for (int round = 0; round < 20; ++round) {
      RawClient m(router.socket());
      uint32_t seq = 100u * static_cast<uint32_t>(round);
      // A module takes a moment between its requests (it traces, say); the
      // flood must not slip into those gaps.
      ASSERT_EQ(m.Register(2, 128, seq), ReplyOk(2, seq)) << "round " << round;
      usleep(2000);
      ASSERT_EQ(m.Register(2, 129, seq + 1), ReplyOk(2, seq + 1));
      usleep(2000);
      ASSERT_EQ(m.Register(2, 130, seq + 2), ReplyOk(2, seq + 2));
      // Its first other frame ends registration: the flood arrives.
      ASSERT_TRUE(m.Send(Frame(2, 2, {1})));
      Bytes f = m.Read();
      ASSERT_FALSE(f.empty());
      EXPECT_EQ(f[2], 1);
    }
  };
  rounds();  // a failed assertion returns from here, not past the join
  stop = true;
  flood.join();
}

TEST(RarerozHolding, QuietTimeEndsRegistration) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "400"})) << router.Log();
  RawClient a(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
  RawClient b(router.socket());
  ASSERT_EQ(b.Register(2, 128), ReplyOk(2, 0));
  int64_t replied = NowMs();
  const Bytes f = Frame(1, 2, {1});
  ASSERT_TRUE(a.Send(f));
  EXPECT_EQ(b.Read(5000), f);
  int64_t waited = NowMs() - replied;
  EXPECT_GE(waited, 300);
  EXPECT_LE(waited, 4000);
  // Registration is over: frames go straight through now.
  ASSERT_TRUE(a.Send(f));
  EXPECT_EQ(b.Read(200), f);
}

struct FloodResult {
  std::atomic<int> sent{0};
  bool finished = false;
};

class SlowConsumer : public ::testing::TestWithParam<const char *> {
 protected:
  static constexpr int kFrames = 6000;
  static constexpr size_t kPayload = 1024;

  Bytes Payload(int i) {
    Bytes p(kPayload, static_cast<uint8_t>(i));
    p[0] = 4;
    return p;
  }
};

// Module 2 stops reading while module 1 floods it with far more than its
// queue and the socket buffers hold; modules 3 and 4 keep talking at full
// rate meanwhile, and the router's memory stays bounded.
TEST_P(SlowConsumer, OthersGoOnAndMemoryStaysBounded) {
  const std::string policy = GetParam();
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start(
      {"--quiet-time", "0", "--queue-limit", "256K", "--full-queue", policy}))
      << router.Log();
  long rssBefore = router.RssKiB();
  RawClient a(router.socket()), b(router.socket()), c(router.socket()),
      d(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(b.Register(2, 254), ReplyOk(2, 0));
  ASSERT_EQ(c.Register(3, 254), ReplyOk(3, 0));
  ASSERT_EQ(d.Register(4, 254), ReplyOk(4, 0));

  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!a.Send(Frame(1, 2, Payload(i), static_cast<uint32_t>(i)))) return;
      ++sent;
    }
  });

  // The others are served while the flood goes on.
  for (int i = 0; i < 300; ++i) {
    const Bytes ping = Frame(3, 4, {1, static_cast<uint8_t>(i)});
    ASSERT_TRUE(c.Send(ping));
    ASSERT_EQ(d.Read(3000), ping) << policy << " round trip " << i;
    const Bytes pong = Frame(4, 3, {3, static_cast<uint8_t>(i)});
    ASSERT_TRUE(d.Send(pong));
    ASSERT_EQ(c.Read(3000), pong);
  }
  // Module 2's queue has reached its limit: the policy has acted.
  const char *acted = policy == "pause"  ? "pauses"
                      : policy == "drop" ? "drop_queue_full"
                                         : "closed_queue_full";
  int64_t actedBy = NowMs() + 10000;
  while (StatusValue(AdminRequest(router.admin(), "status"), "router ",
                     acted) <= 0) {
    ASSERT_LT(NowMs(), actedBy) << policy << ": the queue never filled";
  }
  long rssDuring = router.RssKiB();
  EXPECT_LT(rssDuring - rssBefore, kRssSlack * 16 * 1024) << "KiB";

  if (policy == "pause") {
    // Lossless: the flooder is held back until module 2 reads.
    EXPECT_LT(sent.load(), kFrames);
    for (int i = 0; i < kFrames; ++i) {
      Bytes f = b.Read(5000);
      ASSERT_EQ(f, Frame(1, 2, Payload(i), static_cast<uint32_t>(i)))
          << "frame " << i;
    }
    flood.join();
    std::string s = AdminRequest(router.admin(), "status");
    EXPECT_GT(StatusValue(s, "router ", "pauses"), 0);
    EXPECT_EQ(StatusValue(s, "router ", "drop_queue_full"), 0);
    return;
  }

  // drop and disconnect never hold the flooder back.
  flood.join();
  EXPECT_EQ(sent.load(), kFrames);
  if (policy == "drop") {
    int got = 0;
    int64_t last = -1;
    for (;;) {
      Bytes f = b.Read(300);
      if (f.empty()) break;
      int64_t seq = Be32(&f[8]);
      ASSERT_GT(seq, last);  // gaps, but never out of order
      ASSERT_EQ(f, Frame(1, 2, Payload(static_cast<int>(seq)),
                         static_cast<uint32_t>(seq)));
      last = seq;
      ++got;
    }
    EXPECT_LT(got, kFrames);
    std::string s = AdminRequest(router.admin(), "status");
    EXPECT_EQ(StatusValue(s, "module id=2 ", "drop_queue_full"), kFrames - got);
    EXPECT_EQ(StatusValue(s, "router ", "drop_queue_full"), kFrames - got);
  } else {
    EXPECT_TRUE(b.WaitClosed(5000));
    std::string s = AdminRequest(router.admin(), "status");
    EXPECT_EQ(StatusValue(s, "router ", "closed_queue_full"), 1);
    EXPECT_EQ(StatusValue(s, "router ", "modules"), 3);
    EXPECT_NE(router.Log().find("output queue full, cut off"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Policies, SlowConsumer,
                         ::testing::Values("drop", "disconnect", "pause"));

// Sends a frame to id 255 and reads until the router's answer to it: every
// frame the client sent before has been routed then. Other frames read on
// the way are discarded.
bool Barrier(RawClient &c, uint8_t id, uint32_t seq) {
  if (!c.Send(Frame(id, 255, {4, 0, 0, 0}, seq))) return false;
  for (;;) {
    Bytes f = c.Read(5000);
    if (f.empty()) return false;
    if (f.size() == 16 && f[2] == 0 && Be32(&f[8]) == seq) return true;
  }
}

// The copies of a sender's frames that the router drops at a full queue, or
// at a module it cuts off for one, count on the sender's line too, and on
// no other sender's. Module 2 reads nothing: module 1 fills its queue, then
// module 3 sends to a group of modules 2 and 4, and only copies for module 2
// are lost. Under pause the senders wait out a short --pause-limit first.
class SenderDrops : public ::testing::TestWithParam<const char *> {};

TEST_P(SenderDrops, CountOnTheSendersLine) {
  const std::string policy = GetParam();
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "0", "--queue-limit", "4K",
                            "--full-queue", policy, "--pause-limit", "200"}))
      << router.Log();
  RawClient a(router.socket()), b(router.socket()), c(router.socket()),
      d(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(b.Register(2, 130), ReplyOk(2, 0));
  ASSERT_EQ(c.Register(3, 254), ReplyOk(3, 0));
  ASSERT_EQ(d.Register(4, 130), ReplyOk(4, 0));
  // Far more than the queue and the socket buffers hold.
  const Bytes payload(1024, 4);
  for (uint32_t i = 0; i < 1000; ++i)
    ASSERT_TRUE(a.Send(Frame(1, 2, payload, i)));
  ASSERT_TRUE(Barrier(a, 1, 5000)) << router.Log();
  // Module 3's frames below must find the queue to module 2 nearly full:
  // lone frames top the socket up until bytes stay queued (the burst fills
  // it, but how far the kernel's accounting lets it depends on how the
  // router read and wrote the burst).
  if (policy != "disconnect") {
    std::string q = AdminRequest(router.admin(), "status");
    for (uint32_t i = 0;
         StatusValue(q, "module id=2 ", "queued_bytes") == 0 && i < 4000; ++i) {
      ASSERT_TRUE(a.Send(Frame(1, 2, payload, 1000 + i)));
      ASSERT_TRUE(Barrier(a, 1, 6000 + i)) << router.Log();
      q = AdminRequest(router.admin(), "status");
    }
    ASSERT_GT(StatusValue(q, "module id=2 ", "queued_bytes"), 0) << q;
  }

  std::string s = AdminRequest(router.admin(), "status");
  const long long full = StatusValue(s, "router ", "drop_queue_full");
  const long long cut = StatusValue(s, "router ", "drop_disconnected");
  if (policy == "disconnect") {
    EXPECT_EQ(cut, 1) << s;
    EXPECT_EQ(full, 0) << s;
    EXPECT_TRUE(b.WaitClosed(5000));
  } else {
    EXPECT_GT(full, 0) << s;
    EXPECT_EQ(cut, 0) << s;
    EXPECT_EQ(StatusValue(s, "module id=2 ", "drop_queue_full"), full);
  }
  EXPECT_EQ(StatusValue(s, "module id=1 ", "sent_drop_queue_full"), full) << s;
  EXPECT_EQ(StatusValue(s, "module id=1 ", "sent_drop_disconnected"), cut);
  for (const char *other : {"module id=3 ", "module id=4 "}) {
    EXPECT_EQ(StatusValue(s, other, "sent_drop_queue_full"), 0) << other;
    EXPECT_EQ(StatusValue(s, other, "sent_drop_disconnected"), 0) << other;
  }

  // Module 3's frames to the group, one at a time, lose the copies that
  // find module 2's queue full (a few may still fit where the last flush
  // made room); module 4, reading, gets every one.
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send(Frame(3, 130, payload, i)));
    ASSERT_EQ(d.Read(), Frame(3, 130, payload, i)) << i;
  }
  ASSERT_TRUE(Barrier(c, 3, 100));
  s = AdminRequest(router.admin(), "status");
  const long long lost = StatusValue(s, "router ", "drop_queue_full") - full;
  if (policy == "disconnect") {
    EXPECT_EQ(lost, 0) << s;
  } else {
    EXPECT_GE(lost, 16) << s;
    EXPECT_LE(lost, 20) << s;
  }
  EXPECT_EQ(StatusValue(s, "module id=3 ", "sent_drop_queue_full"), lost) << s;
  EXPECT_EQ(StatusValue(s, "module id=3 ", "sent_drop_disconnected"), 0);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "sent_drop_queue_full"), full);
}

INSTANTIATE_TEST_SUITE_P(Policies, SenderDrops,
                         ::testing::Values("drop", "disconnect", "pause"));

// The bound is on what waits in the router: a burst read in one piece
// reaches a module whose socket has room for it, under any policy, even
// when the burst is many times the queue's limit.
class SocketRoom : public ::testing::TestWithParam<const char *> {};

TEST_P(SocketRoom, ABurstTheSocketHoldsIsNotCutAtTheQueueLimit) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start(
      {"--quiet-time", "0", "--queue-limit", "4K", "--full-queue", GetParam()}))
      << router.Log();
  RawClient a(router.socket()), b(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(b.Register(2, 254), ReplyOk(2, 0));
  constexpr uint32_t kFrames = 40;
  ASSERT_TRUE(a.Send(Burst(1, 2, kFrames, 1024)));
  ASSERT_TRUE(Barrier(a, 1, 5000)) << router.Log();
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(b.Read(), Frame(1, 2, Bytes(1024, static_cast<uint8_t>(i)), i))
        << i << "\n"
        << AdminRequest(router.admin(), "status");
  const std::string s = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(s, "router ", "drop_queue_full"), 0) << s;
  EXPECT_EQ(StatusValue(s, "router ", "closed_queue_full"), 0) << s;
  EXPECT_EQ(StatusValue(s, "router ", "pauses"), 0) << s;
}

INSTANTIATE_TEST_SUITE_P(Policies, SocketRoom,
                         ::testing::Values("drop", "disconnect", "pause"));

// A module that stops reading makes its queue grow; once it has read
// everything, the emptied queue keeps its buffer only for a while (so that
// a steady stream allocates nothing) and then gives it back.
TEST(RarerozQueues, AnEmptiedQueueGivesItsBufferBack) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start(
      {"--quiet-time", "0", "--queue-limit", "1M", "--full-queue", "pause"}))
      << router.Log();
  RawClient a(router.socket()), b(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(b.Register(2, 254), ReplyOk(2, 0));
  auto memory = [&] {
    return StatusValue(AdminRequest(router.admin(), "status"), "router ",
                       "queue_memory");
  };
  constexpr int kFrames = 1500;
  std::thread flood([&] {
    for (int i = 0; i < kFrames; ++i) {
      Bytes p(1000, static_cast<uint8_t>(i));
      p[0] = 4;
      if (!a.Send(Frame(1, 2, p, static_cast<uint32_t>(i)))) return;
    }
  });
  long long peak = 0;
  for (int i = 0; i < 100 && peak <= 256 * 1024; ++i) {
    peak = std::max(peak, memory());
    usleep(20 * 1000);
  }
  EXPECT_GT(peak, 256 * 1024) << "the unread module's queue grew";
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(b.Read(5000).empty()) << i;
  flood.join();
  long long after = memory();
  for (int i = 0; i < 250 && after > 3 * 16 * 1024; ++i) {
    usleep(20 * 1000);
    after = memory();
  }
  EXPECT_LE(after, 3 * 16 * 1024) << "bytes still held after the queue emptied";
}

TEST(RarerozTimeouts, SilentAndHalfSentConnectionsAreClosed) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--register-timeout", "400", "--partial-timeout",
                            "400", "--quiet-time", "0"}))
      << router.Log();
  int64_t start = NowMs();
  RawClient silent(router.socket());
  RawClient idle(router.socket());
  ASSERT_EQ(idle.Register(1, 254), ReplyOk(1, 0));
  RawClient half(router.socket());
  ASSERT_EQ(half.Register(2, 254), ReplyOk(2, 0));
  Bytes f = Frame(2, 1, Bytes(100, 1));
  f.resize(60);
  ASSERT_TRUE(half.Send(f));

  // A frame that is skipped as it comes in counts as half-sent too.
  RawClient skipping(router.socket());
  ASSERT_EQ(skipping.Register(4, 254), ReplyOk(4, 0));
  Bytes spoofed = Frame(9, 1, Bytes(100000, 1));
  spoofed.resize(5000);
  ASSERT_TRUE(skipping.Send(spoofed));

  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_TRUE(half.WaitClosed(5000));
  EXPECT_TRUE(skipping.WaitClosed(5000));
  int64_t took = NowMs() - start;
  EXPECT_GE(took, 300);
  EXPECT_LE(took, 5000);
  // A registered module that is merely idle stays: a silent connection
  // opened now runs out its own time-out, by when the idle module has been
  // idle for two.
  RawClient late(router.socket());
  EXPECT_TRUE(late.WaitClosed(5000));
  RawClient other(router.socket());
  ASSERT_EQ(other.Register(3, 254), ReplyOk(3, 0));
  const Bytes ping = Frame(3, 1, {1});
  ASSERT_TRUE(other.Send(ping));
  EXPECT_EQ(idle.Read(), ping);
  std::string s = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(s, "router ", "closed_reg_timeout"), 2);
  EXPECT_EQ(StatusValue(s, "router ", "closed_partial_timeout"), 2);
}

}  // namespace
