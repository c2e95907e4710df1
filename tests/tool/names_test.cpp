// What an operator meets beyond the tables: a names file for new modules,
// a wait started before the router, a monitor that filters, and a status
// that is shown again every interval.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/std_regex.h"
#include "tool_harness.h"

namespace {

using rztest::AdminRequest;
using rztest::RouterProcess;
using rztest::TempDir;
using tooltest::CountLines;
using tooltest::RunTool;
using tooltest::ToolProcess;
using tooltest::ToolResult;
using tooltest::WaitUntil;
using tooltest::WithoutTimes;

class CorvaneNames : public tooltest::LiveRouterTest {
 protected:
  void TearDown() override {
    if (echo_ > 0) {
      kill(echo_, SIGTERM);
      waitpid(echo_, nullptr, 0);
    }
    LiveRouterTest::TearDown();
  }
  void StartEcho(int id) {
    echo_ = RouterProcess::Spawn(
        {ECHO_MODULE_BIN, router_.socket(), std::to_string(id)},
        dir_.File("echo.log"));
  }
  std::string NamesFile(const std::string &text) const {
    std::string path = dir_.File("names");
    std::ofstream(path) << text;
    return path;
  }
  ToolResult RunWithEnv(const std::vector<std::string> &args,
                        const std::vector<std::string> &env) const {
    return RunTool(dir_.path(), Cli(args), env);
  }

  pid_t echo_ = -1;
};

// Module 50 named echod in a names file: every command takes the name and
// shows it, whether the file comes from --names or CORVANE_NAMES.
TEST_F(CorvaneNames, ANewModuleByName) {
  std::string names = NamesFile(
      "# modules of this device\n"
      "50 echod\n"
      "0x33   second module  \n");
  StartEcho(50);
  for (bool fromEnv : {false, true}) {
    std::vector<std::string> env;
    std::vector<std::string> head;
    if (fromEnv)
      env.push_back("CORVANE_NAMES=" + names);
    else
      head = {"--names", names};
    auto args = [&](std::vector<std::string> a) {
      a.insert(a.begin(), head.begin(), head.end());
      return a;
    };
    ToolResult wait =
        RunWithEnv(args({"wait", "echod", "--timeout", "10"}), env);
    EXPECT_EQ(wait.status, 0) << wait.err;
    ToolResult call = RunWithEnv(
        args({"call", "--to", "Echod", "--cmd", "get", "--data", "6869"}), env);
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_NE(WithoutTimes(call.out).find("T echod(50) -> cli(8) eResponse(3)"),
              std::string::npos)
        << call.out;
    ToolResult status = RunWithEnv(args({"status"}), env);
    EXPECT_NE(status.out.find("\necho"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("echod(50) "), std::string::npos) << status.out;
    ToolResult json = RunWithEnv(args({"status", "--json"}), env);
    EXPECT_NE(json.out.find("{\"name\":\"echod\",\"id\":50,"),
              std::string::npos)
        << json.out;
    ToolResult list = RunWithEnv(args({"names"}), env);
    EXPECT_NE(list.out.find("\nFrom the names file:\n"
                            "   50  0x32  -                        echod\n"
                            "   51  0x33  -                        second "
                            "module\n"),
              std::string::npos)
        << list.out;
    ToolResult spaced = RunWithEnv(
        args({"send", "--to", "second module", "--cmd", "get"}), env);
    EXPECT_EQ(spaced.err,
              "corvane: the router did not deliver the frame: module second "
              "module(51) not found (eErrModuleNotFound)\n");
  }
  // Without the file the name means nothing.
  ToolResult bare = Run({"wait", "echod"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err,
            "corvane: no module or group is named 'echod' (see corvane "
            "names)\n");
}

// A names file that is named must be there; its bad lines are left out,
// each with one warning, and the rest still counts. The library's names
// stay as they are.
TEST_F(CorvaneNames, BadNamesFiles) {
  ToolResult missing = Run({"--names", dir_.File("none"), "names"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("corvane: cannot read the names file "),
            std::string::npos)
      << missing.err;
  std::string names = NamesFile(
      "50\n"
      "300 big\n"
      "51 9lives\n"
      "52 web\n"
      "53 ok\n"
      "53 again\n"
      "54 semi;colon\n"
      "2 portal\n");
  ToolResult r = Run({"--names", names, "names", "--json"});
  EXPECT_EQ(r.status, 0);
  const char *why[] = {
      ":1: not ID NAME (see corvane(1))",
      ":2: not ID NAME (see corvane(1))",
      ":3: not ID NAME (see corvane(1))",
      ":4: the id or the name is taken already",
      ":6: the id or the name is taken already",
      ":7: not ID NAME (see corvane(1))",
  };
  for (const char *w : why)
    EXPECT_NE(r.err.find(names + w + "; line left out\n"), std::string::npos)
        << w << "\n"
        << r.err;
  EXPECT_EQ(CountLines(r.err), 6) << r.err;
  EXPECT_NE(r.out.find("\"names_file\":[{\"id\":2,\"name\":\"portal\"},{\"id\":"
                       "53,\"name\":\"ok\"}]"),
            std::string::npos)
      << r.out;
  // web keeps its name on output and takes portal on input.
  ToolProcess listener(dir_.path(), "web");
  listener.Start(
      Cli({"--names", names, "listen", "--as", "portal", "--count", "1"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(2); }));
  ASSERT_EQ(
      Run({"--names", names, "send", "--to", "portal", "--cmd", "get"}).status,
      0);
  ToolResult l = listener.Wait();
  EXPECT_NE(WithoutTimes(l.out).find("T cli(8) -> web(2) eGet(1)"),
            std::string::npos)
      << l.out;
}

// Started before the router, wait waits for it within its time-out, then
// for the modules; without a router at all it fails at its time-out.
TEST(CorvaneWaitRouter, WaitStartedBeforeTheRouter) {
  TempDir dir;
  RouterProcess router(dir);
  ToolResult none = RunTool(dir.path(), {"--socket", router.socket(), "wait",
                                         "voip", "--timeout", "1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.find("corvane: not ready within 1 s: "), 0u) << none.err;
  EXPECT_GE(none.ms, 900);
  EXPECT_LT(none.ms, 6000);

  ToolProcess wait(dir.path(), "wait");
  wait.Start({"--socket", router.socket(), "wait", "voip", "--timeout", "20"});
  usleep(1000 * 1000);
  ASSERT_TRUE(wait.Running()) << wait.Err();
  ASSERT_TRUE(router.Start()) << router.Log();
  ToolProcess listener(dir.path(), "voip");
  listener.Start({"--socket", router.socket(), "listen", "--as", "voip"});
  ToolResult r = wait.Wait(25000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.ms, 900);
  EXPECT_LT(r.ms, 15000);
}

class CorvaneMonitorFilter : public tooltest::LiveRouterTest {
 protected:
  // The frames and events of a monitor's text output, each as the words
  // after the time: "unknown(20) -> voip(1) eGet(1)", "event register id=20".
  static std::vector<std::string> Shown(const std::string &out) {
    std::vector<std::string> shown;
    std::istringstream lines(WithoutTimes(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("T ", 0) != 0) continue;
      std::istringstream words(line.substr(2));
      std::string a, b, c, d;
      words >> a >> b >> c >> d;
      shown.push_back(a == "event" ? a + " " + b + " " + c
                                   : a + " " + b + " " + c + " " + d);
    }
    return shown;
  }
  // The records of a pcap file.
  static int PcapRecords(const std::string &path) {
    std::string bytes = rztest::ReadFile(path);
    int n = 0;
    for (size_t pos = 24; pos + 16 <= bytes.size(); ++n) {
      const unsigned char *h =
          reinterpret_cast<const unsigned char *>(bytes.data() + pos + 8);
      // The tool writes the file big-endian.
      uint32_t incl =
          static_cast<uint32_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
      pos += 16 + incl;
    }
    return n;
  }
};

// Each filter keeps the frames it names, and the events of the module it
// names; a capture keeps the same frames.
TEST_F(CorvaneMonitorFilter, KeepsOnlyWhatMatches) {
  ToolProcess voip(dir_.path(), "voip");
  voip.Start(Cli({"listen", "--as", "voip"}));
  ToolProcess web(dir_.path(), "web");
  web.Start(Cli({"listen", "--as", "web"}));
  ASSERT_TRUE(WaitUntil([&] { return Registered(1) && Registered(2); }));
  const std::string reg = "unknown(20) -> ipc-core(0) unknown(0)";
  const std::string reply = "ipc-core(0) -> unknown(20) eAutoAnswer(111)";
  const std::string get1 = "unknown(20) -> voip(1) eGet(1)";
  const std::string set2 = "unknown(20) -> web(2) eSet(2)";
  const std::string set1 = "unknown(20) -> voip(1) eSet(2)";
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"--to", "voip"}, {get1, set1}},
      {{"--module", "web"}, {set2}},
      {{"--cmd", "eSet"}, {set2, set1}},
      {{"--module", "voip", "--cmd", "get"}, {get1}},
      {{"--from", "20"},
       {reg, "event register id=20", get1, set2, set1,
        "event disconnect id=20"}},
      {{"--module", "20"},
       {reg, "event register id=20", reply, get1, set2, set1,
        "event disconnect id=20"}},
  };
  for (const Case &c : cases) {
    std::string shownCase = c.filter[0] + " " + c.filter[1];
    std::string pcap = dir_.File("filter.pcap");
    std::vector<std::string> args = {"monitor"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    std::vector<std::string> pcapArgs = args;
    pcapArgs.insert(pcapArgs.end(), {"--pcap", pcap});
    ToolProcess lines(dir_.path(), "lines"), capture(dir_.path(), "capture");
    int attached = MonitorsAttached();
    lines.Start(Cli(args));
    capture.Start(Cli(pcapArgs));
    ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == attached + 2; }));
    {
      rztest::RawClient client(router_.socket());
      ASSERT_FALSE(client.Register(20, 254).empty());
      ASSERT_TRUE(client.Send(rztest::Frame(20, 1, {1, 0, 0, 0}, 2)));
      ASSERT_TRUE(client.Send(rztest::Frame(20, 2, {2, 0, 0, 0}, 3)));
      ASSERT_TRUE(client.Send(rztest::Frame(20, 1, {2, 0, 0, 0}, 4)));
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<std::string> s = Shown(lines.Out());
      return !s.empty() && s.back() == c.shown.back();
    })) << shownCase
        << "\n"
        << lines.Out();
    usleep(200 * 1000);  // nothing more may come
    ToolResult r = lines.Stop(SIGINT);
    ToolResult p = capture.Stop(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p.status, 0) << p.err;
    std::vector<std::string> shown = Shown(r.out);
    EXPECT_EQ(shown, c.shown) << shownCase;
    int frames = 0;
    for (const std::string &s : c.shown) frames += s.rfind("event", 0) != 0;
    EXPECT_EQ(PcapRecords(pcap), frames) << shownCase;
  }
}

// status --watch: one record per interval where no terminal reads it, with
// the rates from the second record on; --json gives one object per line
// with the rates, from the second on too, and the time of its sample.
TEST_F(CorvaneMonitorFilter, StatusWatchPrintsARecordPerInterval) {
  for (bool json : {false, true}) {
    ToolProcess watch(dir_.path(), json ? "watch-json" : "watch");
    std::vector<std::string> args = {"status", "--watch", "0.2"};
    if (json) args.push_back("--json");
    watch.Start(Cli(args));
    ASSERT_TRUE(WaitUntil([&] {
      return CountLines(watch.Out()) >= (json ? 3 : 12);
    })) << watch.Out();
    ToolResult r = watch.Stop(SIGINT);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (json) {
      std::istringstream lines(r.out);
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.rfind("{\"router\":{", 0), 0u) << line;
      EXPECT_TRUE(std::regex_search(
          line, std::regex(",\"time\":[0-9]+\\.[0-9]{6}\\}$")))
          << line;
      EXPECT_EQ(line.find("\"rates\":"), std::string::npos) << line;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.rfind("{\"router\":{", 0), 0u) << line;
      EXPECT_TRUE(std::regex_search(
          line,
          std::regex(
              ",\"rates\":\\{\"interval_ms\":[0-9]+,\"frames_routed\":[0-9]+,"
              "\"bytes_routed\":[0-9]+,\"modules\":\\[.*\\]\\},"
              "\"time\":[0-9]+\\.[0-9]{6}\\}$")))
          << line;
    } else {
      EXPECT_EQ(r.out.rfind("# ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(", every 0.2 s\nrouter: pid "), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\n\n# "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("rates per second: frames_routed="),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no redraw
    }
  }
}

// On a terminal, status --watch redraws the screen each time, with the
// rates from the second drawing on. The terminal is a pseudo-terminal that
// script(1) makes.
TEST_F(CorvaneMonitorFilter, StatusWatchRedrawsATerminal) {
  if (system("command -v script >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "script(1) is not installed";
  std::string command;
  for (const std::string &w : ToolProcess::EmulatorWords()) command += w + " ";
  command += std::string(CORVANE_BIN) + " --socket " + router_.socket() +
             " status --watch 0.2";
  ToolProcess watch(dir_.path(), "terminal");
  watch.StartCommand({"/usr/bin/script", "-qfec", command, "/dev/null"}, {});
  ASSERT_TRUE(WaitUntil([&] {
    std::string out = watch.Out();
    size_t first = out.find("\x1b[H\x1b[2J");
    return first != std::string::npos &&
           out.find("\x1b[H\x1b[2J", first + 1) != std::string::npos &&
           out.find("rates per second: ") != std::string::npos;
  })) << watch.Out();
  watch.Stop(SIGTERM);
}

}  // namespace
