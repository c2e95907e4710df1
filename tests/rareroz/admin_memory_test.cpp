// The admin socket when an allocation fails: a monitor request is answered
// with the greeting, or the connection is closed; it never stays open with
// the greeting lost. Each case runs the router in a child process (the
// allocation-failure seam is process-wide) and makes the n-th allocation
// after the router has gone idle fail, for every n up to past the last one
// the request makes.
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "byte_buffer.h"
#include "rareroz/router_harness.h"
#include "router.h"
#include "support/child_process.h"

namespace {

// The child's exit status for each outcome of the request.
enum Outcome {
  kGreeted = 0,   // the greeting came
  kClosed = 1,    // the router closed the connection
  kSilent = 2,    // the connection stayed open and nothing came
  kGarbled = 3,   // something else came
  kNoRouter = 4,  // the router did not start
};

void *RunRouter(void *router) {
  static_cast<rareroz::Router *>(router)->Run();
  return nullptr;
}

// In the child: a router on bus and admin, running on a thread of its own
// until the child ends (it and its options are never freed). False when it
// did not start.
bool StartRouterThread(const std::string &bus, const std::string &admin) {
  rareroz::Options *options = new rareroz::Options;
  options->socketPath = bus.c_str();
  options->adminPath = admin.c_str();
  options->logMask = 0;
  rareroz::Router *router = new rareroz::Router(*options);
  ByteBuffer error = {};
  pthread_t thread;
  return router->Start(&error) &&
         pthread_create(&thread, nullptr, RunRouter, router) == 0;
}

// Between FailAfter and the answer nothing on this side allocates: plain
// system calls only.
int AskForMonitor(const std::string &admin, const char *request,
                  const char *greeting) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, admin.c_str(), admin.size());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return kNoRouter;
  send(fd, request, strlen(request), MSG_NOSIGNAL);
  char got[8];
  size_t have = 0;
  while (have < sizeof got) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return kSilent;
    ssize_t n = read(fd, got + have, sizeof got - have);
    if (n <= 0) return have == 0 ? kClosed : kGarbled;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return memcmp(got, greeting, 8) == 0 ? kGreeted : kGarbled;
}

TEST(RarerozAdminMemory, MonitorIsGreetedOrClosedWhenAnAllocationFails) {
  struct Case {
    const char *request;
    const char *greeting;  // 8 bytes
  };
  const Case cases[] = {{"monitor\n", "CVMON1\n"},
                        {"monitor events\n", "CVMON2\n"}};
  rztest::TempDir dir;
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    bool someInjected = false;
    for (int skip = 0; skip < 12; ++skip) {
      std::string bus = dir.File("bus" + std::to_string(++serial));
      std::string admin = bus + ".admin";
      bool injected = false;
      ChildResult r = RunInChild([&] {
        if (!StartRouterThread(bus, admin)) return static_cast<int>(kNoRouter);
        // The router thread allocates nothing on its way to its first wait.
        alloc_fail::FailAfter(skip);
        int outcome = AskForMonitor(admin, c.request, c.greeting);
        return outcome + (alloc_fail::Injected() ? 0 : 16);
      });
      injected = r.status >= 0 && r.status < 16;
      int outcome = injected ? r.status : r.status - 16;
      someInjected = someInjected || injected;
      EXPECT_TRUE(outcome == kGreeted || outcome == kClosed)
          << "allocation " << skip << " failed: outcome " << outcome << "\n"
          << r.err;
      // Without a failure the request is simply answered.
      if (!injected) {
        EXPECT_EQ(outcome, kGreeted) << "skip " << skip;
      }
    }
    EXPECT_TRUE(someInjected);
  }
}

// The status answer is whole or not sent at all: an allocation that fails
// while it is being built closes the connection rather than sending a text
// with a piece missing.
TEST(RarerozAdminMemory, StatusIsWholeOrClosedWhenAnAllocationFails) {
  rztest::TempDir dir;
  int serial = 0;
  // Runs the router in a child with the allocation after skip further ones
  // set to fail (-1: none); the child prints the answer it got.
  auto ask = [&](int skip, bool *injected) {
    std::string bus = dir.File("status" + std::to_string(++serial));
    std::string admin = bus + ".admin";
    ChildResult r = RunInChild([&] {
      if (!StartRouterThread(bus, admin)) return 100;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, admin.c_str(), admin.size());
      if (skip >= 0) alloc_fail::FailAfter(skip);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return 100;
      send(fd, "status\n", 7, MSG_NOSIGNAL);
      static char answer[65536];
      size_t have = 0;
      for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return 101;  // silent
        ssize_t n = read(fd, answer + have, sizeof answer - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      if (write(1, answer, have) != static_cast<ssize_t>(have)) return 100;
      return alloc_fail::Injected() ? 0 : 16;
    });
    *injected = r.status == 0;
    EXPECT_TRUE(r.status == 0 || r.status == 16)
        << "allocation " << skip << ": status " << r.status << "\n"
        << r.err;
    return r.out;
  };
  bool injected = false;
  std::string whole = ask(-1, &injected);
  ASSERT_EQ(0u, whole.rfind("router ", 0)) << whole;
  ASSERT_GE(whole.size(), 4u);
  ASSERT_EQ("end\n", whole.substr(whole.size() - 4));
  long fields = std::count(whole.begin(), whole.end(), '=');
  int failures = 0;
  for (int skip = 0; skip < 40; ++skip) {
    std::string got = ask(skip, &injected);
    if (!injected) break;
    ++failures;
    if (got.empty()) continue;  // closed
    EXPECT_EQ(fields, std::count(got.begin(), got.end(), '='))
        << "allocation " << skip << " failed: " << got;
    ASSERT_GE(got.size(), 4u) << got;
    EXPECT_EQ("end\n", got.substr(got.size() - 4));
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
