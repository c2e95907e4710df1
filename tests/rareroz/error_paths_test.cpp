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

#include <string>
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

}  // namespace
