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

}  // namespace
