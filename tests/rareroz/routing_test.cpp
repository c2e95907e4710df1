// rareroz end to end with raw clients: registration answers, routing by
// module id, group and all modules, order, error answers and drops.
#include <gtest/gtest.h>

#include <thread>

#include "router_harness.h"

using namespace rztest;

namespace {

class RouterTest : public ::testing::Test {
 protected:
  void StartRouter(const std::vector<std::string> &extra = {}) {
    ASSERT_TRUE(router_.Start(extra)) << router_.Log();
  }
  void SetUp() override {
    // Quiet time 0: these cases look at routing, not at held frames.
    StartRouter({"--quiet-time", "0"});
  }
  RawClient Module(uint8_t id, std::vector<uint8_t> groups = {254}) {
    RawClient c(router_.socket());
    EXPECT_TRUE(c.ok());
    for (uint8_t g : groups) EXPECT_EQ(c.Register(id, g, 77), ReplyOk(id, 77));
    return c;
  }
  std::string Status() { return AdminRequest(router_.admin(), "status"); }
  // Restarts the router with a monitor queue of limit bytes and returns a
  // monitor's descriptor, its greeting read (-1 when it could not connect).
  int RestartWithMonitor(const std::string &limit) {
    router_.Stop();
    StartRouter({"--quiet-time", "0", "--monitor-queue", limit});
    int mon = ConnectUnix(router_.admin());
    uint8_t hello[8];
    if (mon < 0 || write(mon, "monitor\n", 8) != 8 || read(mon, hello, 8) != 8)
      return -1;
    return mon;
  }

  TempDir dir_;
  RouterProcess router_{dir_};
};

TEST_F(RouterTest, RegistrationAnswers) {
  struct Case {
    uint8_t id, group;
    Bytes reply;
  };
  // One connection, requests in order: a refused id binds nothing, the first
  // good one binds, later ones with another id are refused.
  const Case cases[] = {
      {0, 128, ReplyErr(0, 1, -5, 0)},
      {128, 128, ReplyErr(128, 1, -5, 128)},
      {255, 129, ReplyErr(255, 1, -5, 255)},
      {5, 127, ReplyErr(5, 1, -4, 127)},  // binds 5 although the group fails
      {5, 255, ReplyErr(5, 1, -4, 255)},
      {5, 0, ReplyErr(5, 1, -4, 0)},
      {5, 254, ReplyOk(5, 1)},
      {5, 130, ReplyOk(5, 1)},
      {5, 253, ReplyOk(5, 1)},  // unnamed groups may be joined too
      {5, 130, ReplyOk(5, 1)},  // joining twice is harmless
      {6, 131, ReplyErr(6, 1, -5, 6)},
  };
  RawClient c(router_.socket());
  for (const Case &k : cases)
    EXPECT_EQ(c.Register(k.id, k.group, 1), k.reply)
        << "id " << int{k.id} << " group " << int{k.group};

  // The seq of the request comes back; another connection cannot take 5.
  RawClient other(router_.socket());
  EXPECT_EQ(other.Register(5, 128, 0xA1B2C3D4), ReplyErr(5, 0xA1B2C3D4, -5, 5));
  EXPECT_EQ(other.Register(7, 128, 9), ReplyOk(7, 9));

  std::string s = Status();
  EXPECT_EQ(StatusText(s, "module id=5 ", "groups"), "130,253");
  EXPECT_EQ(StatusText(s, "module id=7 ", "groups"), "128");
}

TEST_F(RouterTest, ReleasedIdCanBeTakenAgain) {
  { RawClient first = Module(3, {130}); }
  // The first holder is gone, whether or not the router has read its end.
  RawClient second(router_.socket());
  EXPECT_EQ(second.Register(3, 130, 4), ReplyOk(3, 4));
  EXPECT_EQ(StatusText(Status(), "module id=3 ", "groups"), "130");
}

// A module dies with frames the router has not read yet, and its successor
// takes the id at once: the frames are still routed.
TEST_F(RouterTest, SuccessorGetsTheIdAndThePredecessorsFramesGoOut) {
  RawClient b = Module(2);
  RawClient old = Module(3);
  constexpr int kFrames = 400;
  Bytes burst;
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = Frame(3, 2, Bytes(1000, 6), static_cast<uint32_t>(i));
    burst.insert(burst.end(), f.begin(), f.end());
  }
  int big = 4 << 20;
  setsockopt(old.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  // While the router stands still, the old module writes its burst and
  // ends, and its successor connects and asks for the id.
  kill(router_.pid(), SIGSTOP);
  ASSERT_TRUE(old.Send(burst));
  old.Close();
  RawClient successor(router_.socket());
  ASSERT_TRUE(successor.Send(Frame(3, 0, {0, 254}, 5)));
  kill(router_.pid(), SIGCONT);

  EXPECT_EQ(successor.Read(), ReplyOk(3, 5));
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = b.Read();
    ASSERT_FALSE(f.empty()) << "frame " << i;
    EXPECT_EQ(Be32(&f[8]), static_cast<uint32_t>(i));
  }
}

TEST_F(RouterTest, RoutesByIdGroupAndAllNeverBackToSender) {
  RawClient a = Module(1, {128});
  RawClient b = Module(2, {128, 129});
  RawClient c = Module(3, {254});

  const Bytes toB = Frame(1, 2, {1, 'x', 'y'}, 10);
  const Bytes toVoip = Frame(1, 128, {2, 'g'}, 11);
  const Bytes toNet = Frame(3, 129, {3}, 12);
  const Bytes toAll = Frame(2, 254, {4, 0, 0xFF}, 13);
  const Bytes toSelf = Frame(1, 1, {5}, 14);
  ASSERT_TRUE(a.Send(toB));
  EXPECT_EQ(b.Read(), toB);
  ASSERT_TRUE(a.Send(toVoip));
  EXPECT_EQ(b.Read(), toVoip);  // a is a member too, but the sender
  ASSERT_TRUE(c.Send(toNet));
  EXPECT_EQ(b.Read(), toNet);
  ASSERT_TRUE(b.Send(toAll));
  EXPECT_EQ(a.Read(), toAll);
  EXPECT_EQ(c.Read(), toAll);
  ASSERT_TRUE(a.Send(toSelf));

  // Nothing else arrived anywhere.
  EXPECT_TRUE(a.Read(150).empty());
  EXPECT_TRUE(b.Read(50).empty());
  EXPECT_TRUE(c.Read(50).empty());
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "frames_routed"), 4);
  EXPECT_EQ(StatusValue(s, "router ", "deliveries"), 5);
  EXPECT_EQ(StatusValue(s, "router ", "drop_to_self"), 1);
}

TEST_F(RouterTest, KeepsEachSendersOrderByteForByte) {
  RawClient a = Module(1);
  RawClient c = Module(3);
  RawClient b = Module(2);
  constexpr int kFrames = 3000;
  // Two senders interleave; sizes vary so reads cut frames anywhere.
  auto sender = [](RawClient *s, uint8_t id) {
    for (int i = 0; i < kFrames; ++i) {
      Bytes p(1 + (i * 37) % 700, static_cast<uint8_t>(i));
      p[0] = id;
      if (!s->Send(Frame(id, 2, p, static_cast<uint32_t>(i)))) return;
    }
  };
  std::thread ta(sender, &a, 1);
  std::thread tc(sender, &c, 3);
  uint32_t next[4] = {0, 0, 0, 0};
  int got = 0;
  for (; got < 2 * kFrames; ++got) {
    Bytes f = b.Read(5000);
    if (f.empty()) break;
    uint8_t src = f[2];
    ASSERT_TRUE(src == 1 || src == 3);
    uint32_t seq = Be32(&f[8]);
    ASSERT_EQ(seq, next[src]) << "from " << int{src};
    Bytes p(1 + (seq * 37) % 700, static_cast<uint8_t>(seq));
    p[0] = src;
    ASSERT_EQ(f, Frame(src, 2, p, seq));
    ++next[src];
  }
  ta.join();
  tc.join();
  EXPECT_EQ(got, 2 * kFrames);
}

// A burst to a group, with frames to one member alone in between: each
// member gets exactly its frames, byte for byte and in order, however the
// reads cut the sender's stream into runs of frames.
TEST_F(RouterTest, GroupBurstReachesEveryMemberByteForByte) {
  RawClient a = Module(1, {130});
  std::vector<RawClient> members;
  for (uint8_t id = 2; id <= 5; ++id) members.push_back(Module(id, {130}));
  constexpr int kFrames = 3000;
  auto dst = [](int i) -> uint8_t { return i % 3 == 2 ? 3 : 130; };
  auto frame = [&](int i) {
    Bytes p(1 + (i * 53) % 300, static_cast<uint8_t>(i * 7));
    p[0] = 9;
    return Frame(1, dst(i), p, static_cast<uint32_t>(i));
  };
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!a.Send(frame(i))) return;
    }
  });
  std::vector<int> wrong(members.size(), 0), missing(members.size(), 0);
  std::vector<std::thread> readers;
  for (size_t m = 0; m < members.size(); ++m) {
    readers.emplace_back([&, m] {
      uint8_t id = static_cast<uint8_t>(m + 2);
      for (int i = 0; i < kFrames; ++i) {
        if (dst(i) != 130 && dst(i) != id) continue;
        Bytes f = members[m].Read(5000);
        if (f.empty()) {
          ++missing[m];
          return;
        }
        if (f != frame(i)) ++wrong[m];
      }
      if (!members[m].Read(100).empty()) ++wrong[m];
    });
  }
  sender.join();
  for (std::thread &t : readers) t.join();
  for (size_t m = 0; m < members.size(); ++m) {
    EXPECT_EQ(0, wrong[m]) << "member " << m + 2;
    EXPECT_EQ(0, missing[m]) << "member " << m + 2;
  }
}

TEST_F(RouterTest, AnswersAbsentDestinations) {
  RawClient a = Module(1, {128});
  struct Case {
    uint8_t dst;
    int8_t code;
  };
  const Case cases[] = {
      {4, -2},   // configd: in the table, not connected
      {19, -2},  // control
      {9, -3},   // the hole in the module ids
      {20, -3}, {127, -3}, {255, -3},
  };
  for (const Case &k : cases) {
    ASSERT_TRUE(a.Send(Frame(1, k.dst, {1, 2, 3}, 600 + k.dst)));
    EXPECT_EQ(a.Read(), ReplyErr(1, 600 + k.dst, k.code, k.dst))
        << "dst " << int{k.dst};
  }
  // A group with no member but the sender gets nothing, and it is counted.
  ASSERT_TRUE(a.Send(Frame(1, 128, {1})));
  ASSERT_TRUE(a.Send(Frame(1, 134, {1})));
  EXPECT_TRUE(a.Read(150).empty());
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "err_module_unavailable"), 2);
  EXPECT_EQ(StatusValue(s, "router ", "err_module_not_found"), 4);
  EXPECT_EQ(StatusValue(s, "router ", "drop_no_member"), 2);
}

TEST_F(RouterTest, DropsSpoofedUnregisteredAndCoreFrames) {
  RawClient a = Module(1);
  RawClient b = Module(2);
  RawClient stranger(router_.socket());
  ASSERT_TRUE(a.Send(Frame(2, 2, {1})));          // a speaking for b
  ASSERT_TRUE(a.Send(Frame(3, 2, {1})));          // for an absent module
  ASSERT_TRUE(stranger.Send(Frame(5, 2, {1})));   // never registered
  ASSERT_TRUE(a.Send(Frame(1, 0, {1, 2})));       // to the router, no request
  ASSERT_TRUE(a.Send(Frame(1, 0, {0, 128, 0})));  // one byte too long
  const Bytes good = Frame(1, 2, {8});
  ASSERT_TRUE(a.Send(good));
  EXPECT_EQ(b.Read(), good);
  EXPECT_TRUE(b.Read(100).empty());
  EXPECT_TRUE(a.Read(50).empty());
  EXPECT_TRUE(stranger.Read(50).empty());
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "drop_spoofed"), 2);
  EXPECT_EQ(StatusValue(s, "router ", "drop_unregistered"), 1);
  EXPECT_EQ(StatusValue(s, "router ", "drop_core"), 2);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "drop_spoofed"), 2);
}

TEST_F(RouterTest, BadInputClosesOnlyThatConnection) {
  router_.Stop();
  StartRouter({"--quiet-time", "0", "--max-msg-len", "1024"});
  RawClient a = Module(1);
  RawClient b = Module(2);
  struct Case {
    const char *what;
    Bytes bytes;
  };
  Bytes badFirst = Frame(4, 2, {1});
  badFirst[0] = 0xDF;
  Bytes badSecond = Frame(4, 2, {1});
  badSecond[1] = 0x00;
  Bytes tooLong = Frame(4, 2, {});
  tooLong[6] = 0x04;
  tooLong[7] = 0x01;  // msg_len 1025
  const Case cases[] = {
      {"wrong first magic byte", badFirst},
      {"wrong second magic byte", badSecond},
      {"msg_len above the limit", tooLong},
      {"garbage", Bytes(40, 'A')},
  };
  for (const Case &k : cases) {
    RawClient bad(router_.socket());
    ASSERT_EQ(bad.Register(4, 128), ReplyOk(4, 0));
    // A good frame ahead of the bad bytes, in the same write, still goes
    // through whole.
    const Bytes before = Frame(4, 2, Bytes(1000, 5));
    Bytes both = before;
    both.insert(both.end(), k.bytes.begin(), k.bytes.end());
    ASSERT_TRUE(bad.Send(both));
    EXPECT_TRUE(bad.WaitClosed()) << k.what;
    EXPECT_EQ(b.Read(), before) << k.what;
    // The others go on.
    const Bytes f = Frame(1, 2, {7});
    ASSERT_TRUE(a.Send(f));
    EXPECT_EQ(b.Read(), f) << k.what;
  }
  // A frame of exactly the limit passes.
  const Bytes largest = Frame(1, 2, Bytes(1024, 9));
  ASSERT_TRUE(a.Send(largest));
  EXPECT_EQ(b.Read(), largest);
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "closed_bad_magic"), 3);
  EXPECT_EQ(StatusValue(s, "router ", "closed_too_long"), 1);
  EXPECT_EQ(StatusValue(s, "router ", "modules"), 2);
}

TEST_F(RouterTest, DroppedFramesAreSkippedNotBuffered) {
  RawClient a = Module(1);
  RawClient b = Module(2);
  RawClient stranger(router_.socket());
  long rssBefore = router_.RssKiB();
  // Large frames that will be dropped: from a connection that has not
  // registered, and from a module speaking for another.
  const Bytes junk(12 << 20, 0xAA);
  const Bytes unregistered = Frame(5, 2, junk);
  const Bytes spoofed = Frame(2, 1, junk);
  long rssPeak = 0;
  std::thread t([&] {
    stranger.Send(unregistered);
    a.Send(spoofed);
  });
  for (int i = 0; i < 20; ++i) {
    usleep(10000);
    rssPeak = std::max(rssPeak, router_.RssKiB());
  }
  t.join();
  // Right behind them, frames are read again at their boundaries.
  EXPECT_EQ(stranger.Register(5, 254, 3), ReplyOk(5, 3));
  const Bytes f = Frame(1, 2, {1});
  ASSERT_TRUE(a.Send(f));
  EXPECT_EQ(b.Read(), f);
  EXPECT_LT(rssPeak - rssBefore, kRssSlack * 4 * 1024) << "KiB";
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "drop_unregistered"), 1);
  EXPECT_EQ(StatusValue(s, "router ", "drop_spoofed"), 1);
}

// Streams of random bytes, most of them beginning like frames, from many
// connections at once: the router survives and keeps serving the others.
TEST_F(RouterTest, RandomBytesNeverDisturbOthers) {
  RawClient a = Module(1);
  RawClient b = Module(2);
  long rssBefore = router_.RssKiB();
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    return static_cast<uint8_t>(rng >> 16);
  };
  std::vector<RawClient> hostile;
  for (int i = 0; i < 40; ++i) {
    hostile.emplace_back(router_.socket());
    Bytes junk(4096 + 997 * i);
    for (uint8_t &x : junk) x = next();
    if (i % 4 != 0) {
      // A plausible header: magic, registration or not, a random length.
      junk[0] = 0xDE;
      junk[1] = 0x6F;
      if (i % 4 == 1) {
        Bytes reg = Frame(static_cast<uint8_t>(30 + i), 0, {0, 254});
        junk.insert(junk.begin(), reg.begin(), reg.end());
      }
    }
    hostile.back().Send(junk);
    const Bytes f = Frame(1, 2, {1, static_cast<uint8_t>(i)});
    ASSERT_TRUE(a.Send(f));
    ASSERT_EQ(b.Read(), f) << "after stream " << i;
  }
  EXPECT_LT(router_.RssKiB() - rssBefore, kRssSlack * 8 * 1024) << "KiB";
  hostile.clear();
  const Bytes f = Frame(2, 1, {2});
  ASSERT_TRUE(b.Send(f));
  EXPECT_EQ(a.Read(), f);
}

TEST_F(RouterTest, ModuleKilledMidFrameLeavesNothingBehind) {
  RawClient a = Module(1, {130});
  RawClient b = Module(2, {130});
  {
    RawClient c = Module(3, {130, 131});
    Bytes f = Frame(3, 2, Bytes(5000, 1));
    f.resize(2500);
    ASSERT_TRUE(c.Send(f));
  }
  // Its half frame is gone, and so are its id and memberships.
  const Bytes f = Frame(1, 130, {1});
  ASSERT_TRUE(a.Send(f));
  EXPECT_EQ(b.Read(), f);
  EXPECT_TRUE(b.Read(100).empty());
  ASSERT_TRUE(a.Send(Frame(1, 3, {1}, 5)));
  EXPECT_EQ(a.Read(), ReplyErr(1, 5, -2, 3));
  ASSERT_TRUE(a.Send(Frame(1, 131, {1})));
  EXPECT_TRUE(a.Read(100).empty());
  std::string s = Status();
  EXPECT_EQ(StatusValue(s, "router ", "connections"), 2);
  EXPECT_EQ(StatusValue(s, "router ", "drop_no_member"), 1);
}

TEST_F(RouterTest, LargeFramesPassWhole) {
  RawClient a = Module(1);
  RawClient b = Module(2);
  Bytes p(3 << 20);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  const Bytes big = Frame(1, 2, p, 1);
  const Bytes small = Frame(1, 2, {1}, 2);
  std::thread t([&] {
    a.Send(big);
    a.Send(small);
  });
  EXPECT_EQ(b.Read(5000), big);
  EXPECT_EQ(b.Read(), small);
  t.join();
}

// Large frames (each more than half the router's read buffer) and small
// ones to two destinations in one stream, so that reads cut the large ones
// and complete them with the frames behind them: each destination gets its
// frames whole and in order.
TEST_F(RouterTest, LargeFramesAndTheFramesBehindThemKeepTheirOrder) {
  RawClient a = Module(1);
  RawClient b = Module(2);
  RawClient c = Module(3);
  struct Sent {
    uint8_t dst;
    size_t size;
  };
  const Sent plan[] = {{2, 100000}, {2, 1},      {3, 1},     {3, 70001},
                       {2, 5},      {2, 200003}, {3, 90000}, {3, 2},
                       {2, 65536},  {3, 65536},  {2, 3}};
  Bytes stream;
  std::vector<Bytes> toB, toC;
  uint32_t seq = 1;
  for (const Sent &s : plan) {
    Bytes p(s.size);
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<uint8_t>(i * 13 + seq);
    Bytes f = Frame(1, s.dst, p, seq++);
    stream.insert(stream.end(), f.begin(), f.end());
    (s.dst == 2 ? toB : toC).push_back(f);
  }
  std::thread t([&] { a.Send(stream); });
  for (const Bytes &f : toB) EXPECT_EQ(b.Read(5000), f);
  for (const Bytes &f : toC) EXPECT_EQ(c.Read(5000), f);
  t.join();
}

TEST_F(RouterTest, StatusCountsMatchTraffic) {
  RawClient a = Module(1, {128});
  RawClient b = Module(2, {128});
  constexpr int kFrames = 50;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(a.Send(Frame(1, 2, Bytes(20, 1))));  // 32 bytes each
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(b.Read().empty());
  ASSERT_TRUE(b.Send(Frame(2, 128, Bytes(4, 1))));  // 16 bytes
  ASSERT_FALSE(a.Read().empty());
  std::string s = Status();
  ASSERT_EQ(s.substr(0, 7), "router ") << s;
  EXPECT_EQ(s.substr(s.size() - 4), "end\n");
  EXPECT_EQ(StatusValue(s, "router ", "pid"), router_.pid());
  EXPECT_EQ(StatusValue(s, "router ", "modules"), 2);
  EXPECT_EQ(StatusValue(s, "router ", "frames_routed"), kFrames + 1);
  EXPECT_EQ(StatusValue(s, "router ", "bytes_routed"), kFrames * 32 + 16);
  // In: the registration request (14 bytes) and the traffic; out: the
  // reply (14 bytes) and what was routed to it.
  EXPECT_EQ(StatusValue(s, "module id=1 ", "frames_in"), 1 + kFrames);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "bytes_in"), 14 + kFrames * 32);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "frames_out"), 2);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "bytes_out"), 14 + 16);
  EXPECT_EQ(StatusValue(s, "module id=2 ", "frames_out"), 1 + kFrames);
  EXPECT_EQ(StatusValue(s, "module id=2 ", "bytes_out"), 14 + kFrames * 32);
  EXPECT_EQ(StatusValue(s, "module id=1 ", "pid"), getpid());
  EXPECT_EQ(StatusValue(s, "module id=1 ", "uid"), getuid());
  EXPECT_EQ(StatusValue(s, "module id=2 ", "queued_bytes"), 0);
  // Module lines come by id.
  EXPECT_LT(s.find("module id=1 "), s.find("module id=2 "));
  EXPECT_EQ(AdminRequest(router_.admin(), "hello"), "error unknown request\n");
}

TEST_F(RouterTest, MonitorGetsEveryRoutedFrame) {
  int mon = ConnectUnix(router_.admin());
  ASSERT_GE(mon, 0);
  ASSERT_EQ(write(mon, "monitor\n", 8), 8);
  // The hello comes once the router has taken the request; from then on
  // every frame is copied.
  Bytes stream;
  for (int64_t end = NowMs() + 3000; stream.size() < 8 && NowMs() < end;) {
    pollfd p{mon, POLLIN, 0};
    uint8_t buf[8];
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(mon, buf, 8 - stream.size());
    if (n <= 0) break;
    stream.insert(stream.end(), buf, buf + n);
  }
  ASSERT_EQ(stream.size(), 8u);
  RawClient a = Module(1);
  RawClient b = Module(2);
  const Bytes f = Frame(1, 2, {1, 2, 3}, 42);
  ASSERT_TRUE(a.Send(f));
  ASSERT_EQ(b.Read(), f);
  ASSERT_TRUE(a.Send(Frame(1, 4, {1}, 43)));
  ASSERT_FALSE(a.Read().empty());

  // Hello, then: two requests with their replies, the frame, the error.
  std::vector<Bytes> expected = {Frame(1, 0, {0, 254}, 77),
                                 ReplyOk(1, 77),
                                 Frame(2, 0, {0, 254}, 77),
                                 ReplyOk(2, 77),
                                 f,
                                 ReplyErr(1, 43, -2, 4)};
  size_t want = 8;
  for (const Bytes &e : expected) want += 12 + e.size();
  int64_t end = NowMs() + 3000;
  while (stream.size() < want && NowMs() < end) {
    pollfd p{mon, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = read(mon, buf, sizeof buf);
    if (n <= 0) break;
    stream.insert(stream.end(), buf, buf + n);
  }
  close(mon);
  ASSERT_EQ(stream.size(), want);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8),
            Bytes({'C', 'V', 'M', 'O', 'N', '1', '\n', '\0'}));
  size_t pos = 8;
  time_t now = time(nullptr);
  for (const Bytes &e : expected) {
    uint32_t sec = Be32(&stream[pos]);
    EXPECT_LE(static_cast<long>(now - sec), 5);
    EXPECT_LT(Be32(&stream[pos + 4]), 1000000u);
    EXPECT_EQ(Be32(&stream[pos + 8]), 0u);  // nothing lost
    EXPECT_EQ(Bytes(stream.begin() + static_cast<long>(pos + 12),
                    stream.begin() + static_cast<long>(pos + 12 + e.size())),
              e);
    pos += 12 + e.size();
  }
}

TEST_F(RouterTest, MonitorThatDoesNotReadLosesCopiesNotRouting) {
  int mon = RestartWithMonitor("64K");
  ASSERT_GE(mon, 0);
  RawClient a = Module(1);
  RawClient b = Module(2);
  constexpr int kFrames = 3000;
  std::thread t([&] {
    for (int i = 0; i < kFrames; ++i)
      a.Send(Frame(1, 2, Bytes(1000, 3), static_cast<uint32_t>(i)));
  });
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(Be32(&b.Read()[8]), static_cast<uint32_t>(i));
  t.join();

  // The monitor reads now: its records are in order, and the copies it
  // lost are reported in the records that follow the gaps.
  auto readRecords = [&](Bytes *stream) {
    bool closed = false;
    const std::string got = ReadUntilQuiet(mon, 300, &closed);
    stream->insert(stream->end(), got.begin(), got.end());
  };
  Bytes stream;
  readRecords(&stream);
  ASSERT_TRUE(a.Send(Frame(1, 2, {9}, kFrames)));
  ASSERT_FALSE(b.Read().empty());
  readRecords(&stream);
  close(mon);

  uint64_t lost = 0;
  int records = 0;
  int64_t lastSeq = -1;
  for (size_t pos = 0; pos + 24 <= stream.size();) {
    lost += Be32(&stream[pos + 8]);
    const uint8_t *frame = &stream[pos + 12];
    size_t len = 12 + Be32(frame + 4);
    if (frame[2] == 1 && frame[3] == 2) {
      int64_t seq = Be32(frame + 8);
      EXPECT_GT(seq, lastSeq);
      lastSeq = seq;
    }
    ++records;
    pos += 12 + len;
  }
  EXPECT_EQ(lastSeq, kFrames);  // the last frame made it
  std::string s = Status();
  long long total = StatusValue(s, "router ", "monitor_lost");
  EXPECT_GT(total, 0);
  EXPECT_EQ(static_cast<long long>(lost), total);
  EXPECT_EQ(records + total, kFrames + 1 + 4);  // + registrations, replies
  EXPECT_EQ(StatusValue(s, "router ", "drop_queue_full"), 0);
}

// The monitor's bound is on what waits in the router: a burst read in one
// piece, many times --monitor-queue, reaches a monitor whose socket has
// room for it, every record in order and none lost.
TEST_F(RouterTest, AMonitorGetsABurstItsSocketHolds) {
  int mon = RestartWithMonitor("4K");
  ASSERT_GE(mon, 0);
  RawClient a = Module(1);
  RawClient b = Module(2);
  constexpr uint32_t kFrames = 40;
  ASSERT_TRUE(a.Send(Burst(1, 2, kFrames, 1024)));
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(Be32(&b.Read()[8]), i);
  bool closed = false;
  const std::string records = ReadUntilQuiet(mon, 300, &closed);
  close(mon);
  ASSERT_FALSE(closed) << "the monitor was closed";
  const Bytes stream(records.begin(), records.end());
  // Each record: time, lost count, then the frame.
  uint32_t next = 0;
  for (size_t pos = 0; pos + 24 <= stream.size();) {
    const uint8_t *r = &stream[pos];
    EXPECT_EQ(Be32(r + 8), 0u) << "lost before the record at " << pos;
    if (r[12 + 2] == 1 && r[12 + 3] == 2) {
      EXPECT_EQ(Be32(r + 12 + 8), next++);
    }
    pos += 12 + 12 + Be32(r + 12 + 4);
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(StatusValue(Status(), "router ", "monitor_lost"), 0);
}

TEST_F(RouterTest, RefusesConnectionsAboveTheCap) {
  router_.Stop();
  StartRouter({"--max-connections", "2"});
  RawClient a = Module(1);
  RawClient b = Module(2);
  RawClient c(router_.socket());
  ASSERT_TRUE(c.ok());  // the kernel accepts; the router closes it
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(StatusValue(Status(), "router ", "refused_conn_limit"), 1);
  b.Close();
  // Room again once one has gone.
  for (int64_t end = NowMs() + 3000; NowMs() < end;) {
    if (StatusValue(Status(), "router ", "connections") == 1) break;
    usleep(10000);
  }
  RawClient d(router_.socket());
  EXPECT_EQ(d.Register(2, 254), ReplyOk(2, 0));
}

}  // namespace
