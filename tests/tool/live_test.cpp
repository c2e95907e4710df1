// The corvane program against a live rareroz: every subcommand's output
// checked against expected text, the pcap read back, the example configd
// answering, and the one-line failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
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

class CorvaneLive : public tooltest::LiveRouterTest {
 protected:
  // Starts `corvane listen` and returns once it is registered as id.
  void StartListener(ToolProcess *p, int id, std::vector<std::string> args) {
    p->Start(Cli(args));
    ASSERT_TRUE(WaitUntil([&] { return Registered(id); }))
        << "listener not registered: " << p->Err();
  }
};

// Drops the monitor's event lines ("T event ...").
std::string WithoutEvents(const std::string &text) {
  std::istringstream lines(text);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("T event ", 0) != 0) out += line + "\n";
  return out;
}

void ExpectQuietSuccess(const ToolResult &r, const std::string &what) {
  EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err, "") << what;
}

TEST_F(CorvaneLive, ListenShowsFramesByIdGroupAndAllModules) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1,
                {"listen", "--as", "voip", "--group", "voip group", "--count",
                 "4", "--timeout", "20"});
  std::string file = dir_.File("data.bin");
  FILE *f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite("abc", 1, 4, f);  // with its terminating 0
  fclose(f);

  ExpectQuietSuccess(
      Run({"send", "--to", "voip", "--cmd", "eSet", "--data", "6869"}),
      "send to id");
  ExpectQuietSuccess(Run({"send", "--to", "voip group", "--cmd", "get"}),
                     "send to group");
  ExpectQuietSuccess(
      Run({"send", "--to", "254", "--cmd", "eNotify", "--data-file", file}),
      "send to all");
  ExpectQuietSuccess(Run({"config", "send", "--to", "1", "--cmd", "2",
                          "lan.ip=10.0.0.1", "wan"}),
                     "config send");

  ToolResult r = listener.Wait(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(WithoutTimes(r.out),
            "T cli(8) -> voip(1) eSet(2) len=6 cmd data(2)=6869 \"hi\"\n"
            "T cli(8) -> voip group(128) eGet(1) len=4 cmd data(0)\n"
            "T cli(8) -> all modules(254) eNotify(4) len=8 cmd "
            "data(4)=61626300 \"abc\"\n"
            "T cli(8) -> voip(1) eSet(2) len=30 config lan{ip=\"10.0.0.1\"} "
            "wan{}\n");
}

TEST_F(CorvaneLive, ListenJsonIsOneObjectPerFrame) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 5,
                {"listen", "--as", "networkd", "--count", "1", "--json",
                 "--timeout", "20"});
  ExpectQuietSuccess(
      Run({"send", "--to", "networkd", "--cmd", "0x20", "--data", "00ff"}),
      "send");
  ToolResult r = listener.Wait(10000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find(",\"src\"")),
            ",\"src\":8,\"src_name\":\"cli\",\"dst\":5,\"dst_name\":"
            "\"networkd\",\"cmd\":32,\"cmd_name\":\"eSetupDns\",\"len\":6,"
            "\"seq\":1,\"payload\":\"20000200ff00\","
            "\"decoded\":{\"kind\":\"command\",\"data\":\"00ff\"}}\n")
      << r.out;
}

// A frame the router cannot deliver is no success: the router's error
// answer about it ends send (which learns of it before the reply to its
// barrier) and call (which prints it as the answer) with status 1.
TEST_F(CorvaneLive, SendAndCallToAnAbsentModuleFail) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::string unavailable =
      "module configd(4) is unavailable now (eErrModuleUnavailable)\n";
  const std::string notFound =
      "module unknown(20) not found (eErrModuleNotFound)\n";
  const Case cases[] = {
      {{"send", "--to", "configd", "--cmd", "eGet"},
       "",
       "corvane: the router did not deliver the frame: " + unavailable},
      {{"send", "--to", "configd", "--cmd", "eGet", "--wait", "5"},
       "",
       "corvane: the router did not deliver the frame: " + unavailable},
      {{"send", "--as", "web", "--to", "20", "--cmd", "eGet"},
       "",
       "corvane: the router did not deliver the frame: " + notFound},
      {{"call", "--to", "configd", "--cmd", "eGet"},
       "T ipc-core(0) -> cli(8) eIpcErr(7) len=4 error eErrModuleUnavailable "
       "id=configd(4)\n",
       "corvane: the router answered: " + unavailable},
      {{"call", "--as", "web", "--to", "20", "--cmd", "eGet", "--data", "01"},
       "T ipc-core(0) -> web(2) eIpcErr(7) len=4 error eErrModuleNotFound "
       "id=unknown(20)\n",
       "corvane: the router answered: " + notFound},
      // cli is free, but the tool does not take the id it sends to: the
      // frame would be its own (drop_to_self), a call's wait in vain.
      {{"send", "--to", "cli", "--cmd", "eGet"},
       "",
       "corvane: the router did not deliver the frame: module cli(8) is "
       "unavailable now (eErrModuleUnavailable)\n"},
  };
  for (const Case &c : cases) {
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args[0] << c.args.back();
    EXPECT_EQ(WithoutTimes(r.out), c.out) << c.args[0] << c.args.back();
  }
  ToolResult self = Run({"call", "--to", "cli", "--cmd", "eGet"});
  EXPECT_EQ(self.status, 1);
  EXPECT_EQ(self.err,
            "corvane: the router answered: module cli(8) is unavailable now "
            "(eErrModuleUnavailable)\n");
  EXPECT_LT(self.ms, 4000) << "the call waited out its time-out";
  ToolResult r = Run({"call", "--to", "configd", "--cmd", "eGet", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\"decoded\":{\"kind\":\"error\",\"code\":-2,"
                       "\"code_name\":\"eErrModuleUnavailable\",\"id\":4,"),
            std::string::npos)
      << r.out;
}

TEST_F(CorvaneLive, ExampleConfigdAnswersTheTool) {
  std::vector<std::string> args = {CONFIGD_BIN, router_.socket()};
  pid_t configd = RouterProcess::Spawn(args, dir_.File("configd.log"));
  ASSERT_TRUE(WaitUntil([&] { return Registered(4); }));

  // A plain eGet asks for everything; a configuration eGet names nodes.
  ToolResult all =
      Run({"send", "--to", "configd", "--cmd", "eGet", "--wait", "5"});
  ToolResult wan = Run({"config", "send", "--to", "configd", "--cmd", "eGet",
                        "--wait", "5", "wan"});
  kill(configd, SIGTERM);
  int status = 0;
  waitpid(configd, &status, 0);

  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(
      WithoutTimes(all.out),
      "T configd(4) -> cli(8) eResponse(3) len=124 config "
      "lan{ip=\"192.168.1.1\" mask=\"255.255.255.0\" dhcp=\"on\"} "
      "wan{proto=\"dhcp\" mtu=\"1500\"} voip{registrar=\"sip.example.net\"}"
      "\n");
  EXPECT_EQ(wan.status, 0) << wan.err;
  EXPECT_EQ(WithoutTimes(wan.out),
            "T configd(4) -> cli(8) eResponse(3) len=33 config "
            "wan{proto=\"dhcp\" mtu=\"1500\"}\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << rztest::ReadFile(dir_.File("configd.log"));
}

// The two example modules exchange a configuration; web, started first,
// meets the router's "unavailable" answer and asks again until configd is
// there.
TEST_F(CorvaneLive, ExampleModulesExchangeAConfiguration) {
  ToolProcess web(dir_.path(), "web");
  web.StartProgram({WEB_BIN, router_.socket()});
  // Its first request has gone out; the router's answer follows at once.
  ASSERT_TRUE(
      WaitUntil([&] { return web.Out().find("asked") != std::string::npos; }));
  usleep(300000);
  std::vector<std::string> args = {CONFIGD_BIN, router_.socket()};
  pid_t configd = RouterProcess::Spawn(args, dir_.File("configd.log"));
  ToolResult r = web.Wait(20000);
  kill(configd, SIGTERM);
  int status = 0;
  waitpid(configd, &status, 0);

  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string answer =
      "web: configd answered:\n"
      "================start dump config================\n"
      "node: wan\n"
      "\tname: mtu, value: 1500\n"
      "\tname: proto, value: dhcp\n"
      "node: lan\n"
      "\tname: dhcp, value: on\n"
      "\tname: mask, value: 255.255.255.0\n"
      "\tname: ip, value: 192.168.1.1\n"
      "=================end dump config===================\n"
      "web: lan.ip is 192.168.1.1\n";
  ASSERT_GE(r.out.size(), answer.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - answer.size()), answer) << r.out;
  EXPECT_EQ(r.out.rfind("web: asked configd for lan and wan\n", 0), 0u);
  EXPECT_NE(r.err.find("Module 4 is unavailable now"), std::string::npos)
      << r.err;
  EXPECT_EQ(rztest::ReadFile(dir_.File("configd.log")),
            "configd: ready\nconfigd: sent 2 node(s) to web\n"
            "configd: stopped\n");
}

TEST_F(CorvaneLive, StatusShowsTheRoutersCounters) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1,
                {"listen", "--as", "voip", "--group", "voip group", "--group",
                 "system group", "--timeout", "30"});
  for (int i = 0; i < 3; ++i)
    ExpectQuietSuccess(
        Run({"send", "--to", "voip", "--cmd", "eNotify", "--data", "0102"}),
        "send");
  // Out to voip: the two registration replies and the three frames, once
  // the router has written them all (it holds them while voip registers).
  ASSERT_TRUE(WaitUntil([&] {
    std::string s = AdminRequest(router_.admin(), "status");
    return StatusValue(s, "module id=1 ", "frames_out") == 5 &&
           StatusValue(s, "module id=1 ", "queued_bytes") == 0;
  }));
  std::string raw = AdminRequest(router_.admin(), "status");
  ToolResult text = Run({"status"});
  ToolResult json = Run({"status", "--json"});
  listener.Stop();

  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("router: pid " + std::to_string(router_.pid()), 0),
            0u)
      << text.out;
  // The voip row carries the router's own numbers for the module, and its
  // process name where the router tells it.
  std::smatch comm;
  std::regex_search(raw, comm, std::regex("module id=1 [^\n]*comm=([^ \n]+)"));
  char row[256];
  snprintf(row, sizeof row,
           "%-24s %7lld %6lld %-15s %10lld %12lld %10lld %12lld", "voip(1)",
           StatusValue(raw, "module id=1 ", "pid"),
           StatusValue(raw, "module id=1 ", "uid"),
           comm.empty() ? "-" : comm[1].str().c_str(),
           StatusValue(raw, "module id=1 ", "frames_in"),
           StatusValue(raw, "module id=1 ", "bytes_in"),
           StatusValue(raw, "module id=1 ", "frames_out"),
           StatusValue(raw, "module id=1 ", "bytes_out"));
  EXPECT_NE(text.out.find(row), std::string::npos) << row << "\n" << text.out;
  EXPECT_NE(text.out.find(" voip group(128),system group(137)\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(StatusValue(raw, "module id=1 ", "bytes_out"), 2 * 14 + 3 * 18);

  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("{\"name\":\"voip\",\"id\":1,"), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"groups\":[128,137],"), std::string::npos);
  EXPECT_NE(json.out.find("\"frames_out\":5,\"bytes_out\":82,"),
            std::string::npos)
      << json.out;
}

TEST_F(CorvaneLive, MonitorLinesAndPcapOfTheSameTraffic) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1,
                {"listen", "--as", "voip", "--group", "voip group", "--count",
                 "1", "--timeout", "20"});
  std::string pcap = dir_.File("bus.pcap");
  ToolProcess text(dir_.path(), "monitor");
  ToolProcess capture(dir_.path(), "capture");
  text.Start(Cli({"monitor", "--count", "3", "--timeout", "20"}));
  capture.Start(
      Cli({"monitor", "--pcap", pcap, "--count", "3", "--timeout", "20"}));
  ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == 2; }));

  ExpectQuietSuccess(
      Run({"send", "--to", "voip group", "--cmd", "eSet", "--data", "01"}),
      "send");
  ToolResult t = text.Wait(10000);
  ToolResult c = capture.Wait(10000);
  listener.Wait(10000);

  EXPECT_EQ(t.status, 0) << t.err;
  // The router's events have a test of their own; the frames are these,
  // and the last line counts what was lost.
  EXPECT_EQ(WithoutEvents(WithoutTimes(t.out)),
            "T cli(8) -> ipc-core(0) unknown(0) len=2 register group=all "
            "modules(254)\n"
            "T ipc-core(0) -> cli(8) eAutoAnswer(111) len=2 registered\n"
            "T cli(8) -> voip group(128) eSet(2) len=5 cmd data(1)=01\n"
            "# monitor end: 0 copies lost in all\n");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "");

  // The capture holds the three frames byte for byte: the tool's first
  // frame carries seq 0, the reply echoes it, the command carries seq 1.
  std::string file = rztest::ReadFile(pcap);
  const std::string frames[] = {
      std::string("\xde\x6f\x08\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\xfe",
                  14),
      std::string("\xde\x6f\x00\x08\x00\x00\x00\x02\x00\x00\x00\x00\x6f\xde",
                  14),
      std::string("\xde\x6f\x08\x80\x00\x00\x00\x05\x00\x00\x00\x01"
                  "\x02\x00\x01\x01\x00",
                  17),
  };
  ASSERT_EQ(file.size(), 24 + 3 * 16 + 14 + 14 + 17u);
  EXPECT_EQ(file.substr(0, 4), "\xa1\xb2\xc3\xd4");
  EXPECT_EQ(file.substr(20, 4), std::string("\0\0\0\x93", 4));
  size_t pos = 24;
  for (const std::string &frame : frames) {
    EXPECT_EQ(file.substr(pos + 16, frame.size()), frame);
    pos += 16 + frame.size();
  }

  if (system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tshark is not installed";
  std::string cmd = "tshark -r '" + pcap +
                    "' -T fields -e frame.len -e frame.encap_type "
                    "2>/dev/null > '" +
                    dir_.File("tshark.out") + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(rztest::ReadFile(dir_.File("tshark.out")),
            "14\t45\n14\t45\n17\t45\n");
}

// A monitor that does not keep up loses copies, and says how many: the
// router counts them and sends the count with the next copy that fits.
TEST_F(CorvaneLive, MonitorReportsLostCopies) {
  ASSERT_EQ(router_.Stop(SIGTERM), 0);
  ASSERT_TRUE(router_.Start({"--monitor-queue", "4K"})) << router_.Log();
  ToolProcess monitor(dir_.path(), "monitor");
  monitor.Start(Cli({"monitor", "--timeout", "30"}));
  ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == 1; }));
  ASSERT_EQ(kill(monitor.pid(), SIGSTOP), 0);

  rztest::RawClient a(router_.socket()), b(router_.socket());
  ASSERT_FALSE(a.Register(1, 254).empty());
  ASSERT_FALSE(b.Register(2, 254).empty());
  // More than the monitor's socket buffer and its 4 KiB queue together.
  rztest::Bytes payload(2000, 0x41);
  for (uint32_t i = 0; i < 400; ++i)
    ASSERT_TRUE(a.Send(rztest::Frame(1, 2, payload, i)));
  auto lost = [&] {
    return StatusValue(AdminRequest(router_.admin(), "status"), "router ",
                       "monitor_lost");
  };
  ASSERT_TRUE(WaitUntil([&] { return lost() > 0; }));
  long long lost_before = -1;
  ASSERT_TRUE(WaitUntil([&] {
    long long now = lost();
    bool settled = now == lost_before;
    lost_before = now;
    return settled;
  }));
  ASSERT_EQ(kill(monitor.pid(), SIGCONT), 0);
  // Each count travels with the next copy that fits; together they are
  // what the router counted.
  auto reported = [&] {
    static const std::regex kNote(
        "(?:^|\n)# the router dropped ([0-9]+) copies for this monitor\n");
    std::string out = monitor.Out();
    long long sum = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), kNote), end; it != end;
         ++it)
      sum += atoll((*it)[1].str().c_str());
    return sum;
  };
  // A slow monitor (under emulation) may still lose copies of these probes
  // while it drains its backlog; whatever it loses must be reported too.
  long long counted = lost_before;
  bool seen = WaitUntil(
      [&] {
        a.Send(rztest::Frame(1, 2, {0x04}, 999));
        counted = lost();
        return reported() == counted;
      },
      10000);
  ToolResult r = monitor.Stop(SIGINT);
  EXPECT_TRUE(seen) << reported() << " of " << counted;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(counted, lost_before);
  // The last line counts every copy lost: at least those reported, at most
  // what the router has counted by now.
  std::smatch last;
  ASSERT_TRUE(std::regex_search(
      r.out, last, std::regex("# monitor end: ([0-9]+) copies lost in all\n$")))
      << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
  long long total = atoll(last[1].str().c_str());
  EXPECT_GE(total, counted);
  EXPECT_LE(total, lost());
}

TEST_F(CorvaneLive, ListenAndMonitorEndWhenTheRouterStops) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1, {"listen", "--as", "voip"});
  ToolProcess monitor(dir_.path(), "monitor");
  monitor.Start(Cli({"monitor"}));
  ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == 1; }));
  EXPECT_EQ(router_.Stop(SIGTERM), 0);
  ToolResult l = listener.Wait(8000);
  ToolResult m = monitor.Wait(8000);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, "corvane: the router closed the link\n");
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "corvane: the router closed the monitor stream\n");
}

TEST_F(CorvaneLive, TakenIdIsOneLine) {
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1, {"listen", "--as", "voip"});
  ToolResult r = Run({"send", "--as", "voip", "--to", "web", "--cmd", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "corvane: module id voip(1) is already registered with "
            "the router at " +
                router_.socket() + "; choose another with --as\n");

  // Without the admin socket the router's refusal itself ends the tool,
  // still with one line.
  r = RunTool(dir_.path(), {"--socket", router_.socket(), "--admin",
                            dir_.File("none"), "listen", "--as", "voip"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err, "corvane: the router at " + router_.socket() +
                       " refused to register module voip(1)\n");
  listener.Stop();
}

// A refusal names what the router refused: the module id, or the group when
// the id was accepted and a group was not.
TEST(CorvaneRefusal, NamesTheRefusedGroupApartFromTheRefusedId) {
  TempDir dir;
  {
    std::ofstream policy(dir.File("policy"));
    policy << "* module 25\n* group 130\n";
  }
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--policy", dir.File("policy")})) << router.Log();
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {{"listen", "--as", "25", "--group", "129"},
       "refused to register module unknown(25) in group network group(129)\n"},
      {{"listen", "--as", "26", "--group", "130"},
       "refused to register module unknown(26)\n"},
      {{"listen", "--as", "26"}, "refused to register module unknown(26)\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--socket", router.socket()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(dir.path(), args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "corvane: the router at " + router.socket() + " " + c.refusal);
  }
}

// Where the admin socket cannot be asked (it is owner-only), the tool goes
// on without the id check, and a taken id is still one line: the router's
// refusal ends it.
TEST_F(CorvaneLive, UnprivilegedUserWithoutTheAdminSocket) {
  ASSERT_EQ(router_.Stop(SIGTERM), 0);
  ASSERT_TRUE(router_.Start({"--socket-mode", "0666"})) << router_.Log();
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  ToolProcess listener(dir_.path(), "listen");
  StartListener(&listener, 1, {"listen", "--as", "voip"});

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"send", "--to", "voip", "--cmd", "eSet", "--data", "01"}, 0, ""},
      {{"send", "--as", "voip", "--to", "web", "--cmd", "eSet"},
       1,
       "corvane: the router at " + router_.socket() +
           " refused to register module voip(1)\n"},
      {{"status"},
       1,
       "corvane: cannot reach the admin socket " + router_.admin() +
           ": Permission denied\n"},
  };
  // What uid 65534 runs, from where it can reach it: the tool, the library
  // (found first through LD_LIBRARY_PATH) and the emulator of a cross build.
  std::string bin = dir_.File("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::vector<std::string> command = ToolProcess::EmulatorWords();
  if (!command.empty())
    command[0] = harness::ReachableCopy(command[0], bin, "emulator");
  command.push_back(harness::ReachableCopy(CORVANE_BIN, bin, "corvane"));
  harness::ReachableCopy(CORVANE_LIB, bin, CORVANE_LIB_SONAME);
  int serial = 0;
  for (const Case &c : cases) {
    ToolProcess p(dir_.path(), "nobody" + std::to_string(++serial));
    std::vector<std::string> words = command;
    for (const std::string &a : Cli(c.args)) words.push_back(a);
    p.StartUnprivilegedCommand(words, {"LD_LIBRARY_PATH=" + bin});
    ToolResult r = p.Wait();
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  listener.Stop();
}

TEST_F(CorvaneLive, SocketFromTheEnvironment) {
  ToolResult r =
      RunTool(dir_.path(), {"status"}, {"CORVANE_SOCKET=" + router_.socket()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("router: pid ", 0), 0u) << r.out;
}

}  // namespace

namespace {

// The commands that need no router: their whole output, from the program.
TEST(CorvaneProgram, NamesHelpDecodeAndUsage) {
  TempDir dir;
  ToolResult names = RunTool(dir.path(), {"names"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out.rfind("Modules:\n"
                            "    0  0x00  eModIpcCore              ipc-core\n"
                            "    1  0x01  eModVoip                 voip\n",
                            0),
            0u)
      << names.out;
  // 19 modules, 8 groups and 111 commands, three titles, two blank lines.
  EXPECT_EQ(tooltest::CountLines(names.out), 19 + 8 + 111 + 3 + 2);

  for (const char *command :
       {"names", "send", "call", "listen", "monitor", "status", "wait"}) {
    ToolResult r = RunTool(dir.path(), {command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("Usage: corvane ") + command, 0), 0u)
        << r.out;
  }
  ToolResult config_help = RunTool(dir.path(), {"config", "decode", "--help"});
  EXPECT_EQ(config_help.out.rfind("Usage: corvane config send", 0), 0u);

  std::string file = dir.File("payload.bin");
  FILE *f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite("\x03\x00\x01N\x00\x01\x00\x01k\x00\x02v1\x00", 1, 15, f);
  fclose(f);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"config", "decode", "02 0003 6c616e 0001 0002 6970 0008",
        "31302e302e302e31 0003 77616e 0000 00"},
       0,
       "# command eSet(2)\nlan.ip=10.0.0.1\nwan\n",
       ""},
      {{"config", "decode", "--file", file},
       0,
       "# command eResponse(3)\nN.k=v1\n",
       ""},
      {{"config", "decode", "--json", "--file", file},
       0,
       "{\"command\":3,\"command_name\":\"eResponse\",\"nodes\":[{\"name\":"
       "\"N\",\"params\":[{\"name\":\"k\",\"value\":\"v1\"}]}]}\n",
       ""},
      {{"config", "decode", "02 0005 41 00"},
       1,
       "",
       "corvane: not a configuration payload: a node name of 5 bytes at "
       "offset 3 runs past the payload's 5 bytes\n"},
      {{"config", "decode", "0g"}, 2, "", "corvane: 'g' is not a hex digit\n"},
      {{"config", "send", "--to", "1", "--cmd", "1",
        "a.b=" + std::string(65536, 'x')},
       2,
       "",
       "corvane: names and values hold at most 65535 bytes\n"},
      {{"config", "decode"},  // standard input is empty
       1,
       "",
       "corvane: no payload to decode (give hex, --data-file FILE or hex on "
       "standard input)\n"},
      {{"send", "--to", "nowhere", "--cmd", "1"},
       2,
       "",
       "corvane: no module or group is named 'nowhere' (see corvane names)\n"},
      {{}, 2, "", "corvane: no command given (see corvane --help)\n"},
      {{"--version"}, 0, "corvane " CORVANE_VERSION "\n", ""},
      {{"monitor", "--pcap", "x.pcap", "--json"},
       2,
       "",
       "corvane: --pcap and --json do not go together (see corvane monitor "
       "--help)\n"},
  };
  for (const Case &c : cases) {
    ToolResult r = RunTool(dir.path(), c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

}  // namespace
