// The operator's commands against a live rareroz: call (answers, error
// answers, broadcasts that are no answers), parallel runs that each find a
// module id, wait, and the monitor's events and its last line.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/std_regex.h"
#include "tool_harness.h"

namespace {

using rztest::AdminRequest;
using rztest::RouterProcess;
using rztest::StatusValue;
using rztest::TempDir;
using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::ToolResult;
using tooltest::WaitUntil;
using tooltest::WithoutTimes;

// configd's answer to a plain eGet: its whole tree.
const char kConfigdTree[] =
    "eResponse(3) len=124 config lan{ip=\"192.168.1.1\" "
    "mask=\"255.255.255.0\" dhcp=\"on\"} wan{proto=\"dhcp\" mtu=\"1500\"} "
    "voip{registrar=\"sip.example.net\"}\n";

class CorvaneOperator : public tooltest::LiveRouterTest {
 protected:
  void TearDown() override {
    if (configd_ > 0) {
      kill(configd_, SIGTERM);
      waitpid(configd_, nullptr, 0);
    }
    LiveRouterTest::TearDown();
  }

  // The router speaks the operators' extensions of the admin protocol
  // (monitor events, monitor lines, held modules) when its router line
  // counts monitors.
  bool RouterHasExtensions() const {
    return StatusValue(Status(), "router ", "monitors") >= 0;
  }
  void StartConfigd() {
    configd_ = RouterProcess::Spawn({CONFIGD_BIN, router_.socket()},
                                    dir_.File("configd.log"));
    ASSERT_TRUE(WaitUntil([&] { return Registered(4); }));
  }

  pid_t configd_ = -1;
};

// Broadcasts from another module keep coming while the tool waits; they
// reach the tool (it is in all modules) and must not pass for the answer.
class BroadcastStorm {
 public:
  explicit BroadcastStorm(const std::string &socket) : client_(socket) {
    registered_ = !client_.Register(1, 254).empty();
    thread_ = std::thread([this] {
      rztest::Bytes payload = {0x05, 0x00, 0x01, 0x41, 0x00};
      for (uint32_t seq = 1; !stop_; ++seq)
        if (!client_.Send(rztest::Frame(1, 254, payload, seq))) break;
    });
  }
  ~BroadcastStorm() {
    stop_ = true;
    thread_.join();
  }
  bool registered() const { return registered_; }

 private:
  rztest::RawClient client_;
  bool registered_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(CorvaneOperator, CallPrintsTheAnswerOfTheModule) {
  StartConfigd();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"call", "--to", "configd", "--cmd", "eGet"},
       std::string("T configd(4) -> cli(8) ") + kConfigdTree},
      {{"call", "--as", "web", "--to", "4", "--cmd", "get", "--timeout", "10"},
       std::string("T configd(4) -> web(2) ") + kConfigdTree},
  };
  for (bool storm : {false, true}) {
    std::unique_ptr<BroadcastStorm> broadcasts;
    if (storm) {
      broadcasts = std::make_unique<BroadcastStorm>(router_.socket());
      ASSERT_TRUE(broadcasts->registered());
    }
    for (const Case &c : cases) {
      ToolResult r = Run(c.args);
      EXPECT_EQ(r.status, 0) << "storm " << storm << ": " << r.err;
      EXPECT_EQ(r.err, "") << "storm " << storm;
      EXPECT_EQ(WithoutTimes(r.out), c.out) << "storm " << storm;
    }
  }
  ToolResult json = Run({"call", "--to", "configd", "--cmd", "eGet", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"src\":4,\"src_name\":\"configd\",\"dst\":8,"),
            std::string::npos)
      << json.out;
}

// The destination itself broadcasts before it answers: a frame from the
// right module that is not addressed to the tool is no answer.
TEST_F(CorvaneOperator, CallTakesOnlyAFrameAddressedToTheTool) {
  rztest::RawClient module(router_.socket());
  ASSERT_FALSE(module.Register(4, 254).empty());
  std::thread answerer([&] {
    rztest::Bytes request = module.Read(10000);
    if (request.size() < 12) return;
    uint8_t caller = request[2];
    module.Send(rztest::Frame(4, 254, {0x05, 0x00, 0x01, 0x42, 0x00}, 1));
    module.Send(rztest::Frame(4, 254, {0x03, 0x00, 0x01, 0x43, 0x00}, 2));
    module.Send(rztest::Frame(4, caller, {0x03, 0x00, 0x01, 0x2a, 0x00}, 3));
  });
  ToolResult r = Run({"call", "--to", "configd", "--cmd", "eGet"});
  answerer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WithoutTimes(r.out),
            "T configd(4) -> cli(8) eResponse(3) len=5 cmd data(1)=2a \"*\"\n");
}

// No answer within --timeout: the module is there (no error answer) but
// sends nothing back.
TEST_F(CorvaneOperator, CallWithoutAnAnswerTimesOut) {
  rztest::RawClient silent(router_.socket());
  ASSERT_FALSE(silent.Register(5, 254).empty());
  ToolResult r =
      Run({"call", "--to", "networkd", "--cmd", "eGet", "--timeout", "1.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvane: no answer from networkd(5) within 1.5 s\n");
  EXPECT_GE(r.ms, 1400);
  EXPECT_LT(r.ms, 8000);
}

// Six runs at once: each finds an id of its own (cli for one of them, free
// ones for the rest), and every answer reaches the run that asked.
TEST_F(CorvaneOperator, ParallelRunsNeverCollide) {
  StartConfigd();
  constexpr int kRuns = 6;
  std::vector<std::unique_ptr<ToolProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(
        std::make_unique<ToolProcess>(dir_.path(), "call" + std::to_string(i)));
    runs.back()->Start(
        Cli({"call", "--to", "configd", "--cmd", "eGet", "--timeout", "10"}));
  }
  std::set<std::string> callers;
  static const std::regex kCaller("^T configd\\(4\\) -> ([a-z]+\\([0-9]+\\)) ");
  for (auto &run : runs) {
    ToolResult r = run->Wait(30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    std::string out = WithoutTimes(r.out);
    ASSERT_TRUE(std::regex_search(out, m, kCaller)) << out;
    callers.insert(m[1].str());
  }
  EXPECT_EQ(callers.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(callers.count("cli(8)"), 1u);

  // Plain sends too: each one confirmed by the router.
  std::vector<std::unique_ptr<ToolProcess>> sends;
  for (int i = 0; i < kRuns; ++i) {
    sends.push_back(
        std::make_unique<ToolProcess>(dir_.path(), "send" + std::to_string(i)));
    sends.back()->Start(Cli({"send", "--to", "configd", "--cmd", "eNotify"}));
  }
  for (auto &send : sends) {
    ToolResult r = send->Wait(30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// The link runs in a child of the tool: a tool killed outright (SIGKILL, no
// chance to stop its child) still leaves the bus, and its id is free again.
TEST_F(CorvaneOperator, KilledToolLeavesTheBus) {
  ToolProcess listener(dir_.path(), "listen");
  listener.Start(Cli({"listen"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(8); })) << listener.Err();
  ASSERT_EQ(kill(listener.pid(), SIGKILL), 0);
  ToolResult r = listener.Wait();
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !Registered(8); }, 10000)) << Status();
}

TEST_F(CorvaneOperator, WaitForModules) {
  ToolResult none = Run({"wait", "configd", "web", "--timeout", "0.5"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "corvane: not ready within 0.5 s: configd(4), web(2)\n");
  EXPECT_GE(none.ms, 450);
  EXPECT_LT(none.ms, 6000);

  rztest::RawClient configd(router_.socket());
  ASSERT_FALSE(configd.Register(4, 254).empty());
  ToolResult one = Run({"wait", "configd", "web", "--timeout", "0.5"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "corvane: not ready within 0.5 s: web(2)\n");

  // Registered, and no longer held once wait returns (where the router
  // tells).
  rztest::RawClient web(router_.socket());
  ASSERT_FALSE(web.Register(2, 254).empty());
  ToolResult both = Run({"wait", "configd", "web", "--timeout", "10"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "");
  EXPECT_LE(StatusValue(Status(), "module id=2 ", "held"), 0);
  EXPECT_LT(both.ms, 6000);
}

TEST_F(CorvaneOperator, MonitorShowsConnectionEvents) {
  if (!RouterHasExtensions())
    GTEST_SKIP() << "this rareroz sends no events (no monitors= in status)";
  for (bool json : {false, true}) {
    ToolProcess monitor(dir_.path(), json ? "events-json" : "events");
    std::vector<std::string> args = {"monitor", "--timeout", "30"};
    if (json) args.push_back("--json");
    int attached = MonitorsAttached();
    monitor.Start(Cli(args));
    ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == attached + 1; }));
    {
      rztest::RawClient holder(router_.socket());
      ASSERT_FALSE(holder.Register(4, 254).empty());
      rztest::RawClient intruder(router_.socket());
      ASSERT_FALSE(intruder.Register(4, 254).empty());  // refused: taken
    }
    std::vector<std::string> expected =
        json ? std::vector<std::string>{"\"event\":\"connect\",\"pid\":",
                                        "\"event\":\"register\",\"id\":4,",
                                        "\"event\":\"refused\",\"id\":4,"
                                        "\"group\":254,\"code\":-5,",
                                        "\"event\":\"disconnect\",\"id\":4,"}
             : std::vector<std::string>{
                   " event connect pid=", " event register id=4 pid=",
                   " event refused id=4 group=254 "
                   "code=-5 pid=",
                   " event disconnect id=4 pid="};
    ASSERT_TRUE(WaitUntil([&] {
      std::string out = monitor.Out();
      for (const std::string &e : expected)
        if (out.find(e) == std::string::npos) return false;
      return true;
    })) << monitor.Out();
    ToolResult r = monitor.Stop(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_EQ(last, json ? "{\"lost_total\":0}\n"
                         : "# monitor end: 0 copies lost in all\n");
  }
}

}  // namespace
