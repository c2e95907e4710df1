// How send learns what the router did with its frame: the frames it drops
// without an answer, the copies it drops at a full queue, a confirmation that
// does not start the router's hold again, and the ids the tool takes when the
// router refuses one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool_harness.h"

namespace {

using rztest::AdminRequest;
using rztest::Bytes;
using rztest::Frame;
using rztest::RawClient;
using rztest::RouterProcess;
using rztest::StatusValue;
using rztest::TempDir;
using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::ToolResult;
using tooltest::WaitUntil;

class CorvaneConfirm : public tooltest::LiveRouterTest {};

// Each frame the router drops without an answer is a failure with its
// reason; a delivered frame is none.
TEST_F(CorvaneConfirm, EveryDropIsReported) {
  ToolProcess listener(dir_.path(), "listener");
  listener.Start(Cli({"listen", "--as", "voip"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(1); }));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"send", "--to", "0", "--cmd", "get"},
       1,
       "corvane: the router dropped the frame: ipc-core(0) is the router "
       "itself and the frame no registration (drop_core)\n"},
      {{"send", "--to", "voip group", "--cmd", "get"},
       1,
       "corvane: the router dropped the frame: voip group(128) has no member "
       "but the tool (drop_no_member)\n"},
      {{"send", "--as", "30", "--to", "30", "--cmd", "get"},
       1,
       "corvane: the router dropped the frame: unknown(30) is the tool's own "
       "id (drop_to_self)\n"},
      {{"config", "send", "--to", "voip group", "--cmd", "set", "lan.ip=1"},
       1,
       "corvane: the router dropped the frame: voip group(128) has no member "
       "but the tool (drop_no_member)\n"},
      {{"send", "--to", "voip", "--cmd", "get"}, 0, ""},
      {{"send", "--to", "all modules", "--cmd", "get"}, 0, ""},
  };
  for (const Case &c : cases) {
    ToolResult r = Run(c.args);
    std::string shown = c.args[2] + " " + c.args[3];
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

// Sends a frame to id 255 and reads until the router's answer to it: the
// client's frames before it have been routed then.
bool Barrier(RawClient &c, uint8_t id, uint32_t seq) {
  if (!c.Send(Frame(id, 255, {4, 0, 0, 0}, seq))) return false;
  for (;;) {
    Bytes f = c.Read(5000);
    if (f.empty()) return false;
    if (f.size() == 16 && f[2] == 0 && rztest::Be32(&f[8]) == seq) return true;
  }
}

// A copy of the tool's frame that the router drops at a full queue, under
// each policy that drops one, is a failure with its reason; for a group,
// with the number of copies lost. Module 50 reads nothing: module 60 sends
// it frames, one at a time, until bytes wait in its queue (the socket is
// full), and the tool's frame no longer fits; module 51, also in group 130,
// has room.
TEST(CorvaneConfirmQueue, CopiesDroppedAtAFullQueueAreReported) {
  struct Case {
    const char *policy;
    const char *to;
    std::string err;
  };
  const std::string lead = "corvane: the router dropped the frame: ";
  const Case cases[] = {
      {"drop", "50",
       lead + "queue full at unknown(50), copies dropped: 1 "
              "(sent_drop_queue_full)\n"},
      {"drop", "130",
       lead + "queue full at snmp group(130), copies dropped: 1 "
              "(sent_drop_queue_full)\n"},
      {"disconnect", "50",
       lead + "module cut off at unknown(50) for a full queue, copies "
              "dropped: 1 (sent_drop_disconnected)\n"},
      // A paused sender loses nothing until its pause lasts too long.
      {"pause", "50",
       lead + "queue full at unknown(50), copies dropped: 1 "
              "(sent_drop_queue_full)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " to " + c.to);
    TempDir dir;
    RouterProcess router(dir);
    ASSERT_TRUE(
        router.Start({"--quiet-time", "0", "--queue-limit", "4K",
                      "--full-queue", c.policy, "--pause-limit", "200"}))
        << router.Log();
    RawClient stalled(router.socket()), other(router.socket()),
        filler(router.socket());
    ASSERT_EQ(stalled.Register(50, 130), rztest::ReplyOk(50, 0));
    ASSERT_EQ(other.Register(51, 130), rztest::ReplyOk(51, 0));
    ASSERT_EQ(filler.Register(60, 254), rztest::ReplyOk(60, 0));
    const Bytes payload(1024, 4);
    for (uint32_t i = 1;; ++i) {
      ASSERT_LT(i, 2000u) << "module 50's queue never filled";
      ASSERT_TRUE(filler.Send(Frame(60, 50, payload, i)));
      ASSERT_TRUE(Barrier(filler, 60, i));
      if (StatusValue(AdminRequest(router.admin(), "status"), "module id=50 ",
                      "queued_bytes") > 0)
        break;
    }
    std::string data = dir.File("data");
    std::ofstream(data) << std::string(4000, 'x');
    ToolResult r =
        RunTool(dir.path(), {"--socket", router.socket(), "send", "--to", c.to,
                             "--cmd", "get", "--data-file", data});
    EXPECT_EQ(r.status, 1) << router.Log();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    if (std::string(c.to) == "130") {
      EXPECT_FALSE(other.Read().empty()) << "the copy with room";
    }
  }
}

// The confirmation is no registration request: each run registers once,
// and the router logs nothing for the confirmation, nor for a probe.
TEST_F(CorvaneConfirm, ConfirmationRegistersNothing) {
  ToolProcess listener(dir_.path(), "listener");
  listener.Start(Cli({"listen", "--as", "voip"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(1); }));
  int64_t before = StatusValue(Status(), "router ", "registrations");
  size_t logBefore = router_.Log().size();
  ToolResult r = Run({"send", "--to", "voip", "--cmd", "get"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StatusValue(Status(), "router ", "registrations"), before + 1);
  std::string log = router_.Log().substr(logBefore);
  auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t p = 0; (p = log.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // One connection, the link's (the admin socket told that the router is
  // up: no probe of the bus socket), and its registration and its end.
  EXPECT_EQ(count("connection from pid"), 1u) << log;
  EXPECT_EQ(count("[INFO]"), 2u) << log;
}

// An answer to send --wait is not held back by the router: with a quiet
// time of 3 s, a hold would make it come after 3 s.
TEST(CorvaneConfirmHold, SendWaitIsNotHeld) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "3000"})) << router.Log();
  pid_t echo = RouterProcess::Spawn({ECHO_MODULE_BIN, router.socket(), "50"},
                                    dir.File("echo.log"));
  ASSERT_TRUE(WaitUntil([&] {
    return AdminRequest(router.admin(), "status").find("module id=50 ") !=
           std::string::npos;
  }));
  // The echo module ended its own hold with a frame of its own.
  ASSERT_TRUE(WaitUntil([&] {
    return StatusValue(AdminRequest(router.admin(), "status"), "module id=50 ",
                       "held") == 0;
  }));
  for (const char *mode : {"send", "call"}) {
    std::vector<std::string> args = {
        "--socket", router.socket(), mode,        "--to", "50",
        "--cmd",    "get",           "--timeout", "10"};
    ToolResult r = RunTool(dir.path(), args);
    EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_NE(r.out.find("unknown(50) -> "), std::string::npos) << r.out;
    EXPECT_LT(r.ms, 2500) << mode;
  }
  kill(echo, SIGTERM);
  waitpid(echo, nullptr, 0);
}

// An id the router refuses counts as tried: with cli refused by the
// policy but free in the status, send still goes out under another id.
TEST(CorvaneFreeId, RefusedIdCountsAsTried) {
  TempDir dir;
  std::string policy = dir.File("policy");
  std::ofstream(policy) << "* module 1,20-127\n";
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--policy", policy})) << router.Log();
  ToolProcess listener(dir.path(), "listener");
  listener.Start({"--socket", router.socket(), "listen", "--as", "voip"});
  ASSERT_TRUE(WaitUntil([&] {
    return AdminRequest(router.admin(), "status").find("module id=1 ") !=
           std::string::npos;
  }));
  ToolResult r = RunTool(dir.path(), {"--socket", router.socket(), "send",
                                      "--to", "voip", "--cmd", "get"});
  EXPECT_EQ(r.status, 0) << r.err << router.Log();
  EXPECT_EQ(r.err, "");
  EXPECT_GE(StatusValue(AdminRequest(router.admin(), "status"), "router ",
                        "policy_refusals"),
            1);
}

// listen without --as says which id it took, once on standard error and
// in its first JSON record.
TEST_F(CorvaneConfirm, ListenSaysWhichIdItTook) {
  ToolProcess holder(dir_.path(), "holder");
  holder.Start(Cli({"listen", "--as", "cli"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(8); }));
  ToolProcess listener(dir_.path(), "listener");
  listener.Start(Cli({"listen", "--count", "2", "--json"}));
  ASSERT_TRUE(WaitUntil(
      [&] { return listener.Err().find('\n') != std::string::npos; }));
  std::string err = listener.Err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      err, m, std::regex("corvane: listening as unknown\\(([0-9]+)\\)\n")))
      << err;
  std::string id = m[1];
  ASSERT_TRUE(WaitUntil([&] { return Registered(std::stoi(id)); }));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Run({"send", "--to", id, "--cmd", "get"}).status, 0);
  ToolResult r = listener.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, err);  // said once
  std::string first = r.out.substr(0, r.out.find('\n'));
  std::string second = r.out.substr(r.out.find('\n') + 1);
  EXPECT_NE(first.find(",\"as\":" + id +
                       ",\"as_name\":\"unknown ipc mod or "
                       "group\"}"),
            std::string::npos)
      << first;
  EXPECT_EQ(second.find("\"as\""), std::string::npos) << second;
}

}  // namespace
