// rareroz on the paths a fault takes: descriptors running out on the bus
// socket, a rotated log file, full queues on the way of replies and error
// answers, senders that go while paused, dropped frames cut short, a large
// frame that pauses its sender, the admin socket's limits, policy reloads
// that fail, and the order of replies and held frames.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "router_harness.h"

using namespace rztest;

namespace {

[[maybe_unused]] bool LogShows(const RouterProcess &router,
                               const std::string &text, int timeoutMs = 5000) {
  for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(5000))
    if (router.Log().find(text) != std::string::npos) return true;
  return false;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos;
       p = text.find(what, p + 1))
    ++n;
  return n;
}

// Lines of the bus socket's accept failures (the admin socket's have their
// own prefix).
size_t BusAcceptLines(const std::string &log) {
  return Count(log, "accept: Too many open files") -
         Count(log, "admin socket: accept: Too many open files");
}

// Out of descriptors, the bus socket sheds every connection it cannot
// take, and logs that once per run of failures, not once per connection.
TEST(RarerozErrorPaths, BusSocketAtEmfileLogsOncePerEpisode) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  std::string limit =
      "prlimit --pid " + std::to_string(router.pid()) + " --nofile=16:16";
  ASSERT_EQ(system(limit.c_str()), 0);
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE("episode " + std::to_string(episode));
    std::vector<RawClient> clients;
    for (int i = 0; i < 32 && BusAcceptLines(router.Log()) < size_t(episode);
         ++i) {
      clients.emplace_back(router.socket());
      usleep(20000);
    }
    ASSERT_EQ(BusAcceptLines(router.Log()), size_t(episode)) << router.Log();
    // Each of these is shed at once, and none adds a line.
    for (int i = 0; i < 200; ++i) {
      RawClient shed(router.socket());
      ASSERT_TRUE(shed.ok());
      EXPECT_TRUE(shed.WaitClosed()) << i;
    }
    EXPECT_EQ(BusAcceptLines(router.Log()), size_t(episode));
    // Once descriptors free, connections are taken again, and the episode
    // is over.
    clients.clear();
    bool registered = false;
    for (int64_t end = NowMs() + 5000; !registered && NowMs() < end;) {
      RawClient m(router.socket());
      registered = m.Register(5, 254) == ReplyOk(5, 0);
    }
    EXPECT_TRUE(registered);
  }
}

// The log file is rotated the two ways logrotate does: copied and
// truncated in place (copytruncate), or renamed with a new file made and
// the router told by SIGHUP (create). Either way the next lines begin the
// current file, and none goes to the old one.
TEST(RarerozErrorPaths, TheLogFileRotatesBothWays) {
  enum Way { kCopyTruncate, kCreate };
  for (Way way : {kCopyTruncate, kCreate}) {
    SCOPED_TRACE(way == kCopyTruncate ? "copytruncate" : "create");
    TempDir dir;
    RouterProcess router(dir);
    std::string log = dir.File("file.log");
    std::string old = log + ".1";
    ASSERT_TRUE(router.Start({"--log-sink", "file", "--log-file", log}))
        << router.Log();
    RawClient a(router.socket());
    ASSERT_EQ(a.Register(5, 254), ReplyOk(5, 0));
    auto shows = [](const std::string &path, const std::string &line) {
      for (int64_t end = NowMs() + 5000; NowMs() < end; usleep(5000))
        if (ReadFile(path).find(line) != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(shows(log, "module 5 (networkd) registered"));
    if (way == kCopyTruncate) {
      std::string copy = "cp '" + log + "' '" + old + "'";
      ASSERT_EQ(system(copy.c_str()), 0);
      ASSERT_EQ(truncate(log.c_str(), 0), 0);
    } else {
      ASSERT_EQ(rename(log.c_str(), old.c_str()), 0);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
      ASSERT_GE(fd, 0);
      close(fd);
      kill(router.pid(), SIGHUP);
    }
    RawClient b(router.socket());
    ASSERT_EQ(b.Register(6, 254), ReplyOk(6, 0));
    EXPECT_TRUE(shows(log, "module 6 (switchd) registered")) << ReadFile(log);
    std::string now = ReadFile(log);
    EXPECT_EQ(now.find('\0'), std::string::npos) << "NUL bytes at the start";
    EXPECT_EQ(now.find("module 5 (networkd) registered"), std::string::npos);
    std::string rotated = ReadFile(old);
    EXPECT_NE(rotated.find("module 5 (networkd) registered"),
              std::string::npos);
    EXPECT_EQ(rotated.find("module 6"), std::string::npos);
  }
}

long long RouterValue(const RouterProcess &router, const std::string &key) {
  return StatusValue(AdminRequest(router.admin(), "status"), "router ", key);
}

// Reads whatever c is sent until it stays quiet for quietMs.
size_t Drain(RawClient &c, int quietMs = 300) {
  size_t frames = 0;
  while (!c.Read(quietMs).empty()) ++frames;
  return frames;
}

// A pause that ran into --pause-limit lets the sender's frames for full
// queues be dropped only until one of them finds room everywhere: on the
// next full queue the sender pauses again.
TEST(RarerozErrorPaths, ASenderPausesAgainOnceAFrameFoundRoom) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--full-queue", "pause", "--pause-limit", "300",
                            "--queue-limit", "64K"}))
      << router.Log();
  RawClient s(router.socket()), d(router.socket());
  ASSERT_EQ(s.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(d.Register(2, 254), ReplyOk(2, 0));
  ASSERT_TRUE(d.Send(Frame(2, 1, {0})));  // ends d's holding
  ASSERT_EQ(s.Read(), Frame(2, 1, {0}));
  // More than the router's socket to d and d's queue take.
  auto flood = [&] {
    for (int i = 0; i < 64; ++i) s.Send(Frame(1, 2, Bytes(32 << 10, 7)));
  };
  std::thread first(flood);
  // The pause runs into its limit: the rest is dropped, the flood ends.
  first.join();
  EXPECT_GT(RouterValue(router, "drop_queue_full"), 0);
  Drain(d);
  // A frame finds room everywhere.
  const Bytes f = Frame(1, 2, {1, 2, 3});
  ASSERT_TRUE(s.Send(f));
  EXPECT_EQ(d.Read(), f);
  long long pauses = RouterValue(router, "pauses");
  std::thread second(flood);
  bool pausedAgain = false;
  for (int64_t end = NowMs() + 5000; !pausedAgain && NowMs() < end;
       usleep(10000))
    pausedAgain = RouterValue(router, "pauses") > pauses;
  EXPECT_TRUE(pausedAgain) << "the sender kept dropping";
  Drain(d);
  second.join();
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
  for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(10000))
    if (done()) return true;
  return false;
}

long long ModuleValue(const RouterProcess &router, int id,
                      const std::string &key) {
  return StatusValue(AdminRequest(router.admin(), "status"),
                     "module id=" + std::to_string(id) + " ", key);
}

// Holding ends with a registration reply still on its way: the reply goes
// out before the frames held for the module. The module asks a second time
// and sends a frame of its own in the same write; its frame ends holding.
TEST(RarerozErrorPaths, AReplyStillPendingGoesOutBeforeHeldFrames) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "5000"})) << router.Log();
  RawClient y(router.socket()), x(router.socket());
  ASSERT_EQ(y.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(x.Register(2, 254, 1), ReplyOk(2, 1));
  const Bytes held = Frame(1, 2, {9, 9}, 3);
  ASSERT_TRUE(y.Send(held));
  // Held now, for x is registering: it is all that waits for x.
  ASSERT_TRUE(WaitFor([&] {
    return ModuleValue(router, 2, "queued_bytes") ==
           static_cast<long long>(held.size());
  }));
  Bytes both = Frame(2, 0, {0, 130}, 7);
  Bytes own = Frame(2, 1, {5}, 8);
  both.insert(both.end(), own.begin(), own.end());
  ASSERT_TRUE(x.Send(both));
  EXPECT_EQ(x.Read(), ReplyOk(2, 7));
  EXPECT_EQ(x.Read(), held);
  EXPECT_EQ(y.Read(), own);
}

// A module whose output queue is full: an error answer for it is dropped
// and counted, a registration reply cuts it off (it asks without reading).
TEST(RarerozErrorPaths, AnswersToAModuleWhoseQueueIsFull) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--queue-limit", "64K"})) << router.Log();
  RawClient y(router.socket()), x(router.socket());
  ASSERT_EQ(y.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(x.Register(2, 254), ReplyOk(2, 0));
  ASSERT_TRUE(x.Send(Frame(2, 1, {0})));  // ends x's holding
  ASSERT_EQ(y.Read(), Frame(2, 1, {0}));
  // A frame of y's to itself is counted once the router has read every
  // frame y sent before it, and has written what x's socket takes.
  int synced = 0;
  auto sync = [&] {
    ASSERT_TRUE(y.Send(Frame(1, 1, {0})));
    ++synced;
    ASSERT_TRUE(
        WaitFor([&] { return RouterValue(router, "drop_to_self") == synced; }));
  };
  // Large frames, one at a time, until x's socket takes no more: the router
  // keeps bytes in its queue. x never reads, so its socket stays full.
  for (int i = 0; i < 64 && ModuleValue(router, 2, "queued_bytes") == 0; ++i) {
    ASSERT_TRUE(y.Send(Frame(1, 2, Bytes(32 << 10, 1))));
    sync();
  }
  ASSERT_GT(ModuleValue(router, 2, "queued_bytes"), 0);
  // Frames as short as the shortest answer, one more than the queue has
  // room for: no answer fits now.
  const long long kLimit = 64 << 10, kShortest = 14;
  long long dropped = ModuleValue(router, 2, "drop_queue_full");
  long long room = kLimit - ModuleValue(router, 2, "queued_bytes");
  for (long long n = room / kShortest + 1; n > 0; --n)
    ASSERT_TRUE(y.Send(Frame(1, 2, {1, 2})));
  sync();
  ASSERT_EQ(ModuleValue(router, 2, "drop_queue_full"), dropped + 1);
  ASSERT_GT(ModuleValue(router, 2, "queued_bytes") + kShortest, kLimit);
  ++dropped;
  ASSERT_TRUE(x.Send(Frame(2, 9, {1})));  // module 9 is absent
  EXPECT_TRUE(WaitFor([&] {
    return ModuleValue(router, 2, "drop_queue_full") == dropped + 1;
  }));
  EXPECT_EQ(ModuleValue(router, 2, "err_answers"), 1);
  EXPECT_EQ(RouterValue(router, "closed_queue_full"), 0);
  // x reads only once the router has taken its request: reading earlier
  // would make room for the reply.
  long long framesIn = ModuleValue(router, 2, "frames_in");
  ASSERT_TRUE(x.Send(Frame(2, 0, {0, 130}, 5)));
  EXPECT_TRUE(
      WaitFor([&] { return ModuleValue(router, 2, "frames_in") != framesIn; }));
  EXPECT_TRUE(x.WaitClosed());
  EXPECT_TRUE(LogShows(router, "reads no replies; output queue full"));
  EXPECT_EQ(RouterValue(router, "closed_queue_full"), 1);
  EXPECT_EQ(ModuleValue(router, 2, "frames_in"), -1);  // gone
  ASSERT_TRUE(y.Send(Frame(1, 2, {1})));
  const int8_t kModuleUnavailable = -2;
  EXPECT_EQ(y.Read(), ReplyErr(1, 0, kModuleUnavailable, 2));
}

// A paused sender that goes: alone, or in the same pass of the router in
// which its destination drains and wakes it (the router is stopped while
// both happen, so that one wait returns both). It is closed, nothing names
// it afterwards, and the destination gets the rest of its frames.
TEST(RarerozErrorPaths, APausedSenderThatGoes) {
  for (bool samePass : {false, true}) {
    SCOPED_TRACE(samePass ? "as its destination drains" : "alone");
    TempDir dir;
    RouterProcess router(dir);
    ASSERT_TRUE(router.Start({"--full-queue", "pause", "--queue-limit", "64K",
                              "--pause-limit", "60000"}))
        << router.Log();
    RawClient s(router.socket()), d(router.socket());
    ASSERT_EQ(s.Register(1, 254), ReplyOk(1, 0));
    ASSERT_EQ(d.Register(2, 254), ReplyOk(2, 0));
    ASSERT_TRUE(d.Send(Frame(2, 1, {0})));
    ASSERT_EQ(s.Read(), Frame(2, 1, {0}));
    std::thread flood([&] {
      for (int i = 0; i < 64; ++i)
        if (!s.Send(Frame(1, 2, Bytes(32 << 10, 3)))) break;
    });
    // Paused on d for good: its socket and its queue are full.
    bool paused = WaitFor([&] {
      return ModuleValue(router, 1, "paused") == 1 &&
             ModuleValue(router, 2, "queued_bytes") > 32 << 10;
    });
    if (samePass) kill(router.pid(), SIGSTOP);
    shutdown(s.fd(), SHUT_RDWR);  // ends the flood's send as well
    flood.join();
    s.Close();
    size_t got = 0;
    if (samePass) {
      got += Drain(d, 100);
      kill(router.pid(), SIGCONT);
    }
    ASSERT_TRUE(paused) << router.Log();
    if (!samePass) {
      EXPECT_TRUE(LogShows(router, "hung up while paused")) << router.Log();
    }
    EXPECT_TRUE(
        WaitFor([&] { return ModuleValue(router, 1, "paused") == -1; }));
    got += Drain(d);
    EXPECT_GT(got, 10u);
    // The router goes on: a module made afresh reaches d.
    RawClient n(router.socket());
    ASSERT_EQ(n.Register(3, 254), ReplyOk(3, 0));
    ASSERT_TRUE(n.Send(Frame(3, 2, {7})));
    EXPECT_EQ(d.Read(), Frame(3, 2, {7}));
    EXPECT_EQ(RouterValue(router, "connections"), 2);
  }
}

// A dropped frame is skipped as it arrives; the stream ends, or fails,
// before its end: the connection is closed with its own log line.
TEST(RarerozErrorPaths, AStreamEndsWhileADroppedFrameIsSkipped) {
  struct Case {
    const char *what;
    bool unreadData;  // left unread at the peer: its close resets the stream
    const char *logged;
  };
  const Case cases[] = {
      {"end of stream", false, "disconnected in the middle of a dropped frame"},
      {"read error", true, "read failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RouterProcess router(dir);
    ASSERT_TRUE(router.Start()) << router.Log();
    RawClient x(router.socket()), y(router.socket());
    ASSERT_EQ(x.Register(5, 254), ReplyOk(5, 0));
    ASSERT_EQ(y.Register(6, 254), ReplyOk(6, 0));
    if (c.unreadData) {
      ASSERT_TRUE(y.Send(Frame(6, 5, {1})));
    }
    // Sent as module 9: dropped on its header, 1 MiB skipped unread.
    Bytes spoofed = Frame(9, 6, Bytes(1 << 20, 4));
    spoofed.resize(200000);
    ASSERT_TRUE(x.Send(spoofed));
    EXPECT_TRUE(
        WaitFor([&] { return RouterValue(router, "drop_spoofed") == 1; }));
    usleep(50000);
    x.Close();
    EXPECT_TRUE(LogShows(router, std::string("module 5 (networkd) pid ") +
                                     std::to_string(getpid()) + ": " +
                                     c.logged))
        << router.Log();
    EXPECT_TRUE(
        WaitFor([&] { return RouterValue(router, "connections") == 1; }));
    ASSERT_TRUE(y.Send(Frame(6, 6, {1})));  // the router still answers
    EXPECT_EQ(RouterValue(router, "drop_to_self"), 1);
  }
}

// A large frame read in pieces completes, and its routing pauses the
// sender: the frames read behind it in the same read wait with it and
// follow it, in order, once the destination drains.
TEST(RarerozErrorPaths, ALargeFrameThatPausesKeepsTheFramesBehindIt) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--full-queue", "pause", "--queue-limit", "64K",
                            "--pause-limit", "60000"}))
      << router.Log();
  RawClient s(router.socket()), t(router.socket()), d(router.socket());
  ASSERT_EQ(s.Register(1, 254), ReplyOk(1, 0));
  ASSERT_EQ(t.Register(3, 254), ReplyOk(3, 0));
  ASSERT_EQ(d.Register(2, 254), ReplyOk(2, 0));
  ASSERT_TRUE(d.Send(Frame(2, 1, {0})));
  ASSERT_EQ(s.Read(), Frame(2, 1, {0}));
  // t fills d's queue and waits on it.
  std::thread flood([&] {
    for (int i = 0; i < 64; ++i) t.Send(Frame(3, 2, Bytes(32 << 10, 3)));
  });
  ASSERT_TRUE(WaitFor([&] {
    return ModuleValue(router, 3, "paused") == 1 &&
           ModuleValue(router, 2, "queued_bytes") > 32 << 10;
  }));
  std::vector<Bytes> sent = {Frame(1, 2, Bytes(200000, 5), 100)};
  Bytes all = sent[0];
  for (uint32_t i = 1; i <= 5; ++i) {
    sent.push_back(Frame(1, 2, {static_cast<uint8_t>(i)}, 100 + i));
    all.insert(all.end(), sent.back().begin(), sent.back().end());
  }
  ASSERT_TRUE(s.Send(all));
  EXPECT_TRUE(WaitFor([&] { return ModuleValue(router, 1, "paused") == 1; }));
  std::vector<Bytes> fromS;
  for (Bytes f = d.Read(); !f.empty(); f = d.Read(500))
    if (f[2] == 1) fromS.push_back(f);
  flood.join();
  EXPECT_EQ(fromS.size(), sent.size());
  EXPECT_TRUE(fromS == sent);
}

// The admin socket's limits: a request line that grows past 256 bytes
// without its newline is cut off, and a 17th client at once.
TEST(RarerozErrorPaths, TheAdminSocketsLimits) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  RawClient talker(router.admin());
  ASSERT_TRUE(talker.Send(Bytes(300, 'a')));
  EXPECT_TRUE(talker.WaitClosed(2000));
  std::vector<RawClient> idle;
  for (int i = 0; i < 16; ++i) idle.emplace_back(router.admin());
  EXPECT_TRUE(WaitFor([&] {
    RawClient probe(router.admin());
    return probe.WaitClosed(200);
  }));
  RawClient seventeenth(router.admin());
  EXPECT_TRUE(seventeenth.WaitClosed(2000));
  for (RawClient &c : idle) EXPECT_FALSE(c.WaitClosed(0));
  idle.pop_back();
  std::string status;
  WaitFor([&] {
    status = AdminRequest(router.admin(), "status");
    return !status.empty();
  });
  EXPECT_EQ(status.compare(0, 7, "router "), 0) << status;
}

// SIGHUP with a policy file that cannot be read, is too large or does not
// parse: the old policy stays, whole.
TEST(RarerozErrorPaths, AFailedPolicyReloadKeepsTheOldPolicy) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> spoil;
  };
  const std::string allow6 = "uid:0 module 6\nuid:0 group *\n";
  const Case cases[] = {
      {"unreadable",
       [](const std::string &p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);  // even root cannot read a folder
       }},
      {"oversized",
       [&](const std::string &p) {
         std::string text = allow6;
         while (text.size() <= (1u << 20)) text += "# padding padding\n";
         FILE *f = fopen(p.c_str(), "w");
         fwrite(text.data(), 1, text.size(), f);
         fclose(f);
       }},
      {"unparsable",
       [&](const std::string &p) {
         FILE *f = fopen(p.c_str(), "w");
         fprintf(f, "%sthis is no rule\n", allow6.c_str());
         fclose(f);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string policy = dir.File("policy");
    FILE *f = fopen(policy.c_str(), "w");
    fputs("uid:0 module 5\nuid:0 group *\n", f);
    fclose(f);
    RouterProcess router(dir);
    ASSERT_TRUE(router.Start({"--policy", policy})) << router.Log();
    c.spoil(policy);
    kill(router.pid(), SIGHUP);
    EXPECT_TRUE(LogShows(router, "keeping the previous policy"))
        << router.Log();
    RawClient five(router.socket()), six(router.socket());
    EXPECT_EQ(five.Register(5, 254), ReplyOk(5, 0));
    const int8_t kBadId = -5;
    EXPECT_EQ(six.Register(6, 254), ReplyErr(6, 0, kBadId, 6));
  }
}

// Holding ends by its quiet time while replies wait in the module's output
// queue (it asked many times without reading): the held frames go behind
// the replies, none lost.
TEST(RarerozErrorPaths, HoldingEndsBehindQueuedReplies) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "1000"})) << router.Log();
  RawClient y(router.socket()), x(router.socket());
  ASSERT_EQ(y.Register(1, 254), ReplyOk(1, 0));
  const uint32_t kRequests = 60000;
  Bytes requests;
  for (uint32_t i = 0; i < kRequests; ++i) {
    Bytes r = Frame(2, 0, {0, 254}, i);
    requests.insert(requests.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(x.Send(requests));
  ASSERT_TRUE(WaitFor([&] {
    return ModuleValue(router, 2, "queued_bytes") > 0 &&
           RouterValue(router, "registrations") == kRequests + 1;
  })) << router.Log();
  const Bytes held = Frame(1, 2, {8, 8, 8}, 1);
  ASSERT_TRUE(y.Send(held));
  EXPECT_TRUE(WaitFor([&] { return ModuleValue(router, 2, "held") == 0; }));
  for (uint32_t i = 0; i < kRequests; ++i) {
    Bytes reply = x.Read();
    ASSERT_EQ(reply, ReplyOk(2, i)) << "reply " << i;
  }
  EXPECT_EQ(x.Read(), held);
}

}  // namespace
