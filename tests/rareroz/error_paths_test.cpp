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
  usleep(50000);  // held now, for x is registering
  Bytes both = Frame(2, 0, {0, 130}, 7);
  Bytes own = Frame(2, 1, {5}, 8);
  both.insert(both.end(), own.begin(), own.end());
  ASSERT_TRUE(x.Send(both));
  EXPECT_EQ(x.Read(), ReplyOk(2, 7));
  EXPECT_EQ(x.Read(), held);
  EXPECT_EQ(y.Read(), own);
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
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(y.Send(Frame(1, 2, Bytes(32 << 10, 1))));
  ASSERT_TRUE(
      WaitFor([&] { return ModuleValue(router, 2, "drop_queue_full") > 0; }));
  // Frames as short as the shortest answer, until one of them does not fit
  // either: no answer fits now.
  long long dropped = ModuleValue(router, 2, "drop_queue_full");
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(y.Send(Frame(1, 2, {1, 2})));
    if (i % 100 == 99 && ModuleValue(router, 2, "drop_queue_full") > dropped)
      break;
  }
  dropped = ModuleValue(router, 2, "drop_queue_full");
  ASSERT_TRUE(x.Send(Frame(2, 9, {1})));  // module 9 is absent
  EXPECT_TRUE(WaitFor([&] {
    return ModuleValue(router, 2, "drop_queue_full") == dropped + 1;
  }));
  EXPECT_EQ(ModuleValue(router, 2, "err_answers"), 1);
  EXPECT_EQ(RouterValue(router, "closed_queue_full"), 0);
  ASSERT_TRUE(x.Send(Frame(2, 0, {0, 130}, 5)));
  EXPECT_TRUE(x.WaitClosed());
  EXPECT_TRUE(LogShows(router, "reads no replies; output queue full"));
  EXPECT_EQ(RouterValue(router, "closed_queue_full"), 1);
  EXPECT_EQ(ModuleValue(router, 2, "frames_in"), -1);  // gone
  ASSERT_TRUE(y.Send(Frame(1, 2, {1})));
  const int8_t kModuleUnavailable = -2;
  EXPECT_EQ(y.Read(), ReplyErr(1, 0, kModuleUnavailable, 2));
}

}  // namespace
