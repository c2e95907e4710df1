// The tool never hangs: a missing router, a router that does not answer its
// registration and an answer that does not come each end it with one line
// on standard error and a non-zero status, within bounded time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

using rztest::TempDir;
using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::ToolResult;

TEST(CorvaneNoHang, MissingRouterIsOneLine) {
  TempDir dir;
  std::string none = dir.File("none.sock");
  // A socket file that nobody listens on any more.
  std::string stale = dir.File("stale.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(fd);

  struct Case {
    std::string socket;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {none,
       {"send", "--to", "voip", "--cmd", "eGet"},
       "corvane: no router answers at " + none +
           ": No such file or directory\n"},
      {stale,
       {"listen"},
       "corvane: no router answers at " + stale + ": Connection refused\n"},
      {none,
       {"config", "send", "--to", "4", "--cmd", "1", "a.b=c"},
       "corvane: no router answers at " + none +
           ": No such file or directory\n"},
      {none,
       {"status"},
       "corvane: cannot reach the admin socket " + none +
           ".admin: No such file or directory\n"},
      {none,
       {"monitor"},
       "corvane: cannot reach the admin socket " + none +
           ".admin: No such file or directory\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--socket", c.socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(dir.path(), args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_LT(r.ms, 4000) << c.args[0];
  }
}

// A socket that accepts connections into its backlog but never answers:
// the connect succeeds, the registration reply never comes.
TEST(CorvaneNoHang, StalledRouterEndsTheRegistration) {
  TempDir dir;
  std::string path = dir.File("stalled.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ToolResult r = RunTool(
      dir.path(), {"--socket", path, "send", "--to", "web", "--cmd", "eGet"});
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvane: the router at " + path +
                       " did not finish the registration of module cli(8) "
                       "within 5 s\n");
  EXPECT_GE(r.ms, 4000);
  EXPECT_LT(r.ms, 12000);
}

TEST(CorvaneNoHang, WaitForAnAnswerThatDoesNotCome) {
  TempDir dir;
  rztest::RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  // A listener that never answers: the frame is delivered, nothing comes
  // back.
  ToolProcess listener(dir.path(), "silent");
  listener.Start({"--socket", router.socket(), "listen", "--as", "voip"});
  ASSERT_TRUE(tooltest::WaitUntil([&] {
    return rztest::AdminRequest(router.admin(), "status")
               .find("module id=1 ") != std::string::npos;
  }));
  ToolResult r =
      RunTool(dir.path(), {"--socket", router.socket(), "send", "--to", "voip",
                           "--cmd", "eGet", "--wait", "1.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane: no frame arrived within 1.5 s\n");
  EXPECT_GE(r.ms, 1400);
  EXPECT_LT(r.ms, 6000);
}

}  // namespace
