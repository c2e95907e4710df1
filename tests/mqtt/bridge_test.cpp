// corvane-mqtt against a real broker and a live router: calls and their
// errors, several in flight to one module, events with their properties,
// access for every topic form, bad input, the last will, the router going
// away and the exact count of events dropped while the broker is away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "mqtt_harness.h"

namespace {

using mqtttest::Broker;
using mqtttest::Client;
using mqtttest::Device;
using mqtttest::NowMs;
using mqtttest::Process;
using mqtttest::Received;
using mqtttest::TempDir;
using mqtttest::WaitUntil;

// A command message: code, 16-bit big-endian data length, data, 0.
std::string Command(int code, const std::string &data) {
  std::string p(1, static_cast<char>(code));
  p += static_cast<char>(data.size() >> 8);
  p += static_cast<char>(data.size() & 0xff);
  return p + data + std::string(1, '\0');
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    ASSERT_TRUE(device_.StartRouter()) << device_.Logs();
  }
  void TearDown() override {
    if (HasFailure())
      fprintf(stderr, "%s--- broker\n%s", device_.Logs().c_str(),
              broker_.Log().c_str());
  }

  // Starts the bridge and a client subscribed to everything; returns once
  // the bridge said online.
  void StartBridge(const std::vector<std::string> &extra) {
    device_.StartBridge(extra);
    ASSERT_TRUE(client_.Connect());
    ASSERT_TRUE(client_.Subscribe("#"));
    ASSERT_TRUE(WaitForStatus("online")) << device_.Logs();
  }
  bool WaitForStatus(const std::string &s) {
    return WaitUntil([&] {
      std::vector<Received> all = client_.All();
      for (size_t i = all.size(); i-- > 0;)
        if (all[i].topic == "corvane/gw/status") return all[i].payload == s;
      return false;
    });
  }
  // A call on corvane/gw/TOPIC with a fresh response topic; the answer, or
  // a Received with topic "none" when none came.
  Received Call(const std::string &topic, const std::string &payload,
                const std::string &correlation = "c", int timeout_ms = 10000) {
    std::string response = "reply/" + std::to_string(++serial_);
    EXPECT_TRUE(
        client_.Publish("corvane/gw/" + topic, payload, response, correlation));
    std::vector<Received> got = client_.WaitFor(response, 1, timeout_ms);
    if (got.empty()) {
      Received none;
      none.topic = "none";
      return none;
    }
    EXPECT_EQ(got.size(), 1u) << topic;
    return got[0];
  }
  // Whether a call to topic gets an answer without an error (the module
  // may still be registering).
  bool Answers(const std::string &topic, const std::string &payload) {
    Received r = Call(topic, payload, "c", 500);
    return r.topic != "none" && Error(r).empty();
  }
  bool Registered(int id) {
    return rztest::AdminRequest(device_.socket() + ".admin", "status")
               .find("module id=" + std::to_string(id) + " ") !=
           std::string::npos;
  }
  std::string Error(const Received &r) {
    auto it = r.props.find("error");
    return it == r.props.end() ? "" : it->second;
  }
  std::string Prop(const Received &r, const std::string &name) {
    auto it = r.props.find(name);
    return it == r.props.end() ? "(none)" : it->second;
  }

  TempDir dir_;
  Broker broker_{dir_};
  Device device_{dir_.path(), "gw", broker_};
  Client client_{broker_.port()};
  int serial_ = 0;
};

TEST_F(BridgeTest, CallsGetTheModulesAnswerOrASayingError) {
  device_.StartModule(30);
  device_.StartModule(2);           // web
  device_.StartModule(32, "mute");  // registered, never answers
  StartBridge({"--allow", "30", "--allow", "web", "--allow", "32", "--allow",
               "40", "--allow", "voip", "--allow", "voip group", "--timeout",
               "1", "--max-payload", "256"});
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/web", Command(3, "up")); }));
  ASSERT_TRUE(WaitUntil([&] { return Registered(32); }));

  std::string hi = Command(3, "hi");
  Received answer = Call("call/30", hi, "corr-\x01\x02\xff");
  EXPECT_EQ(answer.payload, hi);
  EXPECT_EQ(answer.correlation, "corr-\x01\x02\xff");
  EXPECT_EQ(Prop(answer, "src"), "30");
  EXPECT_EQ(Prop(answer, "cmd"), "3");
  EXPECT_NE(Prop(answer, "seq"), "(none)");
  EXPECT_EQ(Error(answer), "");

  // A module by name, enumerator, number and hex number.
  for (const char *form : {"call/web", "call/eModWeb", "call/2", "call/0x02"}) {
    Received r = Call(form, Command(1, form));
    EXPECT_EQ(r.payload, Command(1, form)) << form;
    EXPECT_EQ(Prop(r, "src"), "2") << form;
  }

  struct Case {
    const char *topic;
    std::string payload;
    const char *error;
  } cases[] = {
      {"call/40", hi, "not-found"},           // unassigned id, nobody there
      {"call/voip", hi, "unavailable"},       // a table id, nobody there
      {"call/31", hi, "refused"},             // not allowed
      {"call/nosuch", hi, "unknown-module"},  // no such name
      {"call/voip group", hi, "not-a-module"},
      {"call/0", hi, "not-a-module"},   // the router itself
      {"call/20", hi, "not-a-module"},  // the bridge itself
      {"call/30", std::string(257, 'x'), "too-large"},
      {"call/30", "", "empty-payload"},
  };
  for (const Case &c : cases) {
    Received r = Call(c.topic, c.payload, "k");
    EXPECT_EQ(Error(r), c.error) << c.topic;
    EXPECT_EQ(r.payload, "") << c.topic;
    EXPECT_EQ(r.correlation, "k") << c.topic;
  }

  int64_t start = NowMs();
  Received late = Call("call/32", hi, "t");
  int64_t took = NowMs() - start;
  EXPECT_EQ(Error(late), "timeout");
  EXPECT_EQ(late.correlation, "t");
  EXPECT_GE(took, 800);
  EXPECT_LE(took, 5000);

  // No response topic: the error goes to corvane/gw/error, with the topic.
  ASSERT_TRUE(client_.Publish("corvane/gw/call/30", hi));
  std::vector<Received> err = client_.WaitFor("corvane/gw/error", 1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(Error(err[0]), "no-response-topic");
  EXPECT_EQ(Prop(err[0], "topic"), "corvane/gw/call/30");

  // A response topic in the bridge's own topics, or with a wildcard: the
  // error goes to corvane/gw/error; nothing is published there.
  for (const char *bad :
       {"corvane/gw/send/30", "corvane/gw/call/30", "r/+", "r/#"}) {
    client_.Clear();
    ASSERT_TRUE(client_.Publish("corvane/gw/call/30", hi, bad, "x"));
    std::vector<Received> e = client_.WaitFor("corvane/gw/error", 1);
    ASSERT_EQ(e.size(), 1u) << bad;
    EXPECT_EQ(Error(e[0]), "bad-response-topic") << bad;
    usleep(100000);
    for (const Received &r : client_.All())
      EXPECT_TRUE(r.topic == "corvane/gw/error" ||
                  r.topic == "corvane/gw/call/30")
          << bad << ": " << r.topic;
  }

  // Still answering after all that.
  EXPECT_EQ(Call("call/30", hi).payload, hi);
  std::string stats = device_.Stats();
  EXPECT_NE(stats.find(" refused=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" timeouts=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" router_errors=2 "), std::string::npos) << stats;
  EXPECT_TRUE(device_.bridge().Running());
}

TEST_F(BridgeTest, CallsInFlightToOneModuleAreEachAnsweredWithTheirOwn) {
  device_.StartModule(30);
  StartBridge({"--allow", "30"});
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  client_.Clear();
  constexpr int kCalls = 64;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(client_.Publish(
        "corvane/gw/call/30", Command(3, "n" + std::to_string(i)),
        "many/" + std::to_string(i), "c" + std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] {
    size_t n = 0;
    for (const Received &r : client_.All()) n += r.topic.rfind("many/", 0) == 0;
    return n >= kCalls;
  })) << device_.Stats();
  usleep(200000);
  std::vector<int> seen(kCalls, 0);
  for (const Received &r : client_.All()) {
    if (r.topic.rfind("many/", 0) != 0) continue;
    int i = atoi(r.topic.c_str() + 5);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kCalls);
    ++seen[i];
    EXPECT_EQ(r.payload, Command(3, "n" + std::to_string(i)));
    EXPECT_EQ(r.correlation, "c" + std::to_string(i));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// Each module has its own line: a module that never answers holds up only
// the calls to it, and the calls beyond --max-calls are refused at once.
TEST_F(BridgeTest, AModuleThatDoesNotAnswerHoldsUpOnlyItsOwnLine) {
  device_.StartModule(30);
  device_.StartModule(32, "mute");
  StartBridge(
      {"--allow", "30", "--allow", "32", "--timeout", "2", "--max-calls", "3"});
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  ASSERT_TRUE(WaitUntil([&] { return Registered(32); }));
  client_.Clear();
  std::string hi = Command(3, "hi");
  ASSERT_TRUE(client_.Publish("corvane/gw/call/32", hi, "line/a", "a"));
  ASSERT_TRUE(client_.Publish("corvane/gw/call/32", hi, "line/b", "b"));
  ASSERT_TRUE(client_.Publish("corvane/gw/call/30", hi, "line/c", "c"));
  ASSERT_EQ(client_.WaitFor("line/c", 1).size(), 1u);
  ASSERT_TRUE(client_.Publish("corvane/gw/call/32", hi, "line/d", "d"));
  ASSERT_TRUE(client_.Publish("corvane/gw/call/32", hi, "line/e", "e"));
  ASSERT_EQ(client_.WaitFor("line/d", 1).size(), 1u);
  std::vector<std::string> order;
  std::map<std::string, std::string> errors;
  for (const Received &r : client_.All()) {
    if (r.topic.rfind("line/", 0) != 0) continue;
    order.push_back(r.topic.substr(5));
    errors[r.topic.substr(5)] = Error(r);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "a", "b", "d"}));
  EXPECT_EQ(errors["c"], "");
  EXPECT_EQ(errors["e"], "busy");
  EXPECT_EQ(errors["a"], "timeout");
  EXPECT_EQ(errors["b"], "timeout");
  EXPECT_EQ(errors["d"], "timeout");
  // The bridge is a module as any other in the router's status.
  EXPECT_TRUE(Registered(20));
}

// A module that answers after its call timed out: the late answer is
// dropped, and the call behind it gets its own answer.
TEST_F(BridgeTest, ALateAnswerIsNotTakenForTheNextCall) {
  device_.StartModule(34, "slow");
  StartBridge({"--allow", "34", "--timeout", "3"});
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/34", Command(3, "up")); }));
  client_.Clear();
  int64_t start = NowMs();
  // Answered after 4 s, timed out after 3; the second call comes at 2 s,
  // while the first waits, and may wait until 5 s.
  ASSERT_TRUE(
      client_.Publish("corvane/gw/call/34", Command(3, "slow"), "late/a", "a"));
  usleep(2000000);
  ASSERT_TRUE(
      client_.Publish("corvane/gw/call/34", Command(3, "fast"), "late/b", "b"));
  std::vector<Received> a = client_.WaitFor("late/a", 1);
  std::vector<Received> b = client_.WaitFor("late/b", 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Error(a[0]), "timeout");
  EXPECT_EQ(Error(b[0]), "");
  EXPECT_EQ(b[0].payload, Command(3, "fast"));
  EXPECT_LE(NowMs() - start, 10000);
  EXPECT_EQ(device_.Stat("late"), "1");
}

// A request published with the retain flag is carried out once, when it
// comes; the copy the broker keeps is not carried out again when the bridge
// connects anew (after a restart, or after the broker was away).
TEST_F(BridgeTest, ARetainedRequestIsCarriedOutOnceNotOnEveryConnect) {
  device_.StartModule(30);
  const std::vector<std::string> args = {"--allow", "30"};
  StartBridge(args);
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  ASSERT_TRUE(client_.Publish("corvane/gw/call/30", Command(3, "once"),
                              "reply/kept", "k", true));
  ASSERT_TRUE(
      client_.Publish("corvane/gw/send/30", Command(4, "once"), "", "", true));
  ASSERT_EQ(client_.WaitFor("reply/kept", 1).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return device_.Stat("sends") == "1"; }))
      << device_.Stats();

  ASSERT_EQ(device_.bridge().Kill(SIGTERM), 0);
  client_.Clear();
  device_.StartBridge(args);
  ASSERT_TRUE(WaitForStatus("online")) << device_.Logs();
  // The bridge answers calls again, so it has subscribed.
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  usleep(300000);
  EXPECT_TRUE(client_.WaitFor("reply/kept", 1, 100).empty());
  std::string stats = device_.Stats();
  EXPECT_NE(stats.find(" sends=0 "), std::string::npos) << stats;
  EXPECT_EQ(device_.Stat("stray"), "0") << stats;
}

TEST_F(BridgeTest, GroupFramesBecomeEventsWithTheirProperties) {
  StartBridge(
      {"--publish-group", "voip group", "--publish-group", "network group"});
  // The tool, as a module of the bus, sends to both groups and to one the
  // bridge is not in.
  auto Send = [&](const char *to, const char *data) {
    std::string log = dir_.File("send.log");
    Process p;
    p.Start({CORVANE_BIN, "--socket", device_.socket(), "send", "--to", to,
             "--cmd", "eNotify", "--data", data},
            log);
    for (int64_t end = NowMs() + 10000; p.Running() && NowMs() < end;)
      usleep(5000);
  };
  Send("voip group", "0102");
  Send("network group", "03");
  Send("switch group", "04");
  std::vector<Received> voip =
      client_.WaitFor("corvane/gw/event/voip group", 1);
  std::vector<Received> net =
      client_.WaitFor("corvane/gw/event/network group", 1);
  ASSERT_EQ(voip.size(), 1u);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(voip[0].payload, Command(4, "\x01\x02"));
  EXPECT_EQ(net[0].payload, Command(4, "\x03"));
  EXPECT_EQ(Prop(voip[0], "dst"), "128");
  EXPECT_EQ(Prop(net[0], "dst"), "129");
  EXPECT_EQ(Prop(voip[0], "cmd"), "4");
  EXPECT_NE(Prop(voip[0], "src"), "(none)");
  EXPECT_NE(Prop(voip[0], "seq"), "(none)");
  usleep(300000);
  for (const Received &r : client_.All())
    EXPECT_EQ(r.topic.find("switch"), std::string::npos) << r.topic;
}

TEST_F(BridgeTest, NothingOutsideAllowIsReachable) {
  // A listener as module 33 in the network group; the bridge may reach only
  // that module and that group.
  Process listener;
  listener.Start({CORVANE_BIN, "--socket", device_.socket(), "listen", "--as",
                  "33", "--group", "network group", "--timeout", "60"},
                 dir_.File("listen.log"));
  device_.StartModule(2);  // web, which answers, but is not allowed
  StartBridge({"--allow", "33", "--allow", "network group"});
  ASSERT_TRUE(WaitUntil([&] { return Registered(33) && Registered(2); }));

  struct Case {
    const char *topic;
    const char *error;
  } cases[] = {
      {"call/web", "refused"},
      {"call/eModWeb", "refused"},
      {"call/2", "refused"},
      {"call/0x02", "refused"},
      {"call/34", "refused"},
      {"call/127", "refused"},
      {"call/network group", "not-a-module"},
      {"call/all modules", "not-a-module"},
      {"call/0", "not-a-module"},
      {"call/20", "not-a-module"},
      {"call/255", "not-a-module"},
      {"call/-1", "unknown-module"},
      {"call/", "unknown-module"},
      {"send/web", "refused"},
      {"send/2", "refused"},
      {"send/voip group", "refused"},
      {"send/all modules", "refused"},
      {"send/eGrpAllModules", "refused"},
      {"send/254", "refused"},
      {"send/0", "bad-destination"},
      {"send/20", "bad-destination"},
      {"send/255", "bad-destination"},
      {"send/nosuch", "unknown-module"},
  };
  int refused = 0;
  for (const Case &c : cases) {
    Received r = Call(c.topic, Command(1, "x"), "a");
    EXPECT_EQ(Error(r), c.error) << c.topic;
    refused += std::string(c.error) == "refused";
  }
  // Topics with more levels never match the bridge's subscriptions; nothing
  // answers them.
  for (const char *t : {"call/33/x", "send/33/x", "call", "send", "other/33"})
    EXPECT_EQ(Call(t, Command(1, "x"), "a", 300).topic, "none") << t;

  // What is allowed gets through, once each.
  Received ok = Call("send/33", Command(4, "one"), "a", 300);
  EXPECT_EQ(ok.topic, "none");  // a send has no answer
  ok = Call("send/network group", Command(4, "two"), "a", 300);
  EXPECT_EQ(ok.topic, "none");
  ASSERT_TRUE(WaitUntil([&] {
    std::string log = listener.Log();
    return log.find("\"two\"") != std::string::npos;
  })) << listener.Log();
  std::string log = listener.Log();
  EXPECT_NE(log.find("\"one\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"x\""), std::string::npos) << log;
  EXPECT_EQ(device_.Stat("refused"), std::to_string(refused));
}

TEST_F(BridgeTest, JsonRequestsAndBadInputGiveClearErrors) {
  device_.StartModule(30);
  StartBridge({"--allow", "30", "--json", "--max-payload", "512"});
  ASSERT_TRUE(
      WaitUntil([&] { return Answers("call/30", "{\"cmd\":\"eGet\"}"); }));

  Received r = Call("call/30", "{\"cmd\":\"eSet\",\"data\":\"hi\"}");
  EXPECT_EQ(Error(r), "");
  EXPECT_NE(r.payload.find("\"src\":30"), std::string::npos) << r.payload;
  EXPECT_NE(r.payload.find("\"cmd_name\":\"eSet\""), std::string::npos)
      << r.payload;
  EXPECT_NE(r.payload.find("\"text\":\"hi\""), std::string::npos) << r.payload;

  r = Call("call/30",
           "{\"cmd\":2,\"config\":{\"lan\":{\"ip\":\"10.0.0.1\"},\"wan\":{}}}");
  EXPECT_NE(r.payload.find("\"kind\":\"config\""), std::string::npos)
      << r.payload;
  EXPECT_NE(r.payload.find("\"value\":\"10.0.0.1\""), std::string::npos)
      << r.payload;
  r = Call("call/30", "{\"cmd\":\"eSet\",\"hex\":\"00ff\"}");
  EXPECT_NE(r.payload.find("\"data\":\"00ff\""), std::string::npos)
      << r.payload;

  struct Case {
    std::string payload;
    const char *error;
  } cases[] = {
      {"{\"cmd\":\"eSet\"", "bad-json"},
      {"not json", "bad-json"},
      {"{\"data\":\"x\"}", "bad-json"},  // no command
      {"{\"cmd\":\"eNoSuch\"}", "bad-json"},
      {"{\"cmd\":1,\"data\":\"\\u0100\"}", "bad-json"},
      {"{\"cmd\":1,\"bogus\":1}", "bad-json"},
      {"{\"cmd\":1} trailing", "bad-json"},
      {"{\"cmd\":1,\"hex\":\"0\"}", "bad-json"},
      {"{\"cmd\":1,\"config\":{}}", "bad-json"},
      {"{\"cmd\":1,\"data\":\"" + std::string(600, 'a') + "\"}", "too-large"},
  };
  for (const Case &c : cases) {
    Received bad = Call("call/30", c.payload, "b");
    EXPECT_EQ(Error(bad), c.error) << c.payload;
    EXPECT_EQ(bad.correlation, "b");
    if (std::string(c.error) == "bad-json") {
      EXPECT_NE(Prop(bad, "detail"), "(none)") << c.payload;
    }
  }
  EXPECT_EQ(Error(Call("call/nosuch", "{\"cmd\":1}")), "unknown-module");
  EXPECT_EQ(Error(Call("call/30", "{\"cmd\":3,\"data\":\"ok\"}")), "");
  EXPECT_TRUE(device_.bridge().Running());
}

TEST_F(BridgeTest, StatusIsOfflineWhenTheBridgeEndsOrDies) {
  StartBridge({});
  EXPECT_EQ(device_.bridge().Kill(SIGTERM), 0);
  EXPECT_TRUE(WaitForStatus("offline"));
  client_.Clear();
  StartBridge({});
  // Killed, it says nothing: the broker publishes its last will.
  device_.bridge().Kill(SIGKILL);
  EXPECT_TRUE(WaitForStatus("offline"));
}

TEST_F(BridgeTest, TheLinkComesBackAfterTheRouterRestarts) {
  device_.StartModule(30);
  StartBridge({"--allow", "30"});
  ASSERT_TRUE(WaitUntil([&] { return Answers("call/30", Command(3, "up")); }));
  device_.router().Kill(SIGKILL);
  device_.KillModules();
  EXPECT_TRUE(WaitForStatus("offline"));
  EXPECT_EQ(Error(Call("call/30", Command(3, "x"))), "link-down");

  unlink(device_.socket().c_str());
  unlink((device_.socket() + ".admin").c_str());
  ASSERT_TRUE(device_.StartRouter());
  device_.StartModule(30);
  EXPECT_TRUE(WaitForStatus("online")) << device_.Logs();
  ASSERT_TRUE(WaitUntil([&] {
    return Call("call/30", Command(3, "again"), "c", 500).payload ==
           Command(3, "again");
  })) << device_.Logs();
  EXPECT_EQ(device_.Stat("link_restarts"), "1");
}

// Twelve events of 5 bytes each while the broker is away, with the bound
// given: the first 5 are kept and published once it is back, in the order
// they came, to a subscriber that is there by then; 7 are dropped.
class EventBoundTest : public BridgeTest {
 protected:
  void TwelveEventsWhileAway(const std::string &keepEvents,
                             const std::string &keepBytes) {
    StartBridge({"--publish-group", "voip group", "--keep-events", keepEvents,
                 "--keep-bytes", keepBytes});
    broker_.Kill(SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return device_.Stat("broker") != "up"; }));
    for (int i = 0; i < 12; ++i) {
      Process p;
      p.Start(
          {CORVANE_BIN, "--socket", device_.socket(), "send", "--to",
           "voip group", "--cmd", "eNotify", "--data", std::to_string(10 + i)},
          dir_.File("send.log"));
      for (int64_t end = NowMs() + 10000; p.Running() && NowMs() < end;)
        usleep(5000);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return device_.Stat("dropped") == "7" && device_.Stat("kept") == "5";
    })) << device_.Stats();
    EXPECT_EQ(device_.Stat("kept_bytes"), "25");
    // Stopped, the bridge cannot come back before a subscriber is there to
    // see what it kept.
    ASSERT_EQ(kill(device_.bridge().pid(), SIGSTOP), 0);
    ASSERT_TRUE(broker_.Start());
    Client watcher(broker_.port());
    bool subscribed =
        watcher.Connect() && watcher.Subscribe("corvane/gw/event/#");
    kill(device_.bridge().pid(), SIGCONT);
    ASSERT_TRUE(subscribed);
    std::vector<Received> got =
        watcher.WaitFor("corvane/gw/event/voip group", 5, 40000);
    ASSERT_EQ(got.size(), 5u) << device_.Stats();
    for (int i = 0; i < 5; ++i) {
      // eNotify with the one byte of data given to the tool (hex 10..14).
      EXPECT_EQ(got[i].payload,
                Command(4, std::string(1, static_cast<char>(0x10 + i))))
          << "event " << i;
      EXPECT_EQ(got[i].props["cmd"], "4") << "event " << i;
      EXPECT_EQ(got[i].props["dst"], "128") << "event " << i;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          return device_.Stat("events") == "5" && device_.Stat("kept") == "0";
        },
        40000))
        << device_.Stats();
    EXPECT_EQ(device_.Stat("dropped"), "7");
    EXPECT_EQ(device_.Stat("broker"), "up");
  }
};

TEST_F(EventBoundTest, ACountBoundDropsTheRestExactly) {
  TwelveEventsWhileAway("5", "100000");
}

TEST_F(EventBoundTest, AByteBoundDropsTheRestExactly) {
  TwelveEventsWhileAway("100", "25");
}

}  // namespace

namespace {

// A certificate authority and a server certificate for 127.0.0.1 in dir
// (ca.pem, srv.pem, srv.key), and a second authority (other.pem).
bool MakeCertificates(const std::string &dir) {
  std::string d = "'" + dir + "'";
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
      " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key"
      " -CAcreateserial -out srv.pem -days 2 -extfile ext"
      " && chmod 0644 srv.key >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The broker reached over its UNIX socket, with a user name and a password
// from a file, and over TLS; a wrong password or a certificate of another
// authority keeps the bridge away, running.
TEST(BridgeTransport, UnixSocketPasswordFileAndTls) {
  struct Case {
    const char *name;
    bool unixSocket;
    const char *password;  // nullptr: anonymous
    const char *cafile;    // nullptr: no TLS
    bool online;
  } cases[] = {
      {"unix socket", true, nullptr, nullptr, true},
      {"password", false, "s3cret", nullptr, true},
      {"wrong password", false, "wrong", nullptr, false},
      {"tls", false, nullptr, "ca.pem", true},
      {"tls, another authority", false, nullptr, "other.pem", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The broker may drop its privileges: its socket's folder is open.
    std::string sockDir = dir.File("mq");
    ASSERT_EQ(mkdir(sockDir.c_str(), 0777), 0);
    chmod(sockDir.c_str(), 0777);
    std::string brokerSocket = sockDir + "/mqtt.sock";
    Broker broker(dir);
    std::string users = dir.File("users");
    std::string pwfile = dir.File("password");
    if (c.password != nullptr) {
      std::string cmd = "mosquitto_passwd -b -c '" + users + "' gw s3cret";
      ASSERT_EQ(system(cmd.c_str()), 0);
      chmod(users.c_str(), 0644);
      FILE *f = fopen(pwfile.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "%s\n", c.password);
      fclose(f);
      broker.extraConf = "allow_anonymous false\npassword_file " + users + "\n";
    } else {
      broker.extraConf =
          "allow_anonymous true\nlistener 0 " + brokerSocket + "\n";
    }
    int tlsPort = mqtttest::FreePort();
    if (c.cafile != nullptr) {
      ASSERT_TRUE(MakeCertificates(dir.path()));
      broker.extraConf =
          "allow_anonymous true\nlistener " + std::to_string(tlsPort) +
          " 127.0.0.1\ncafile " + dir.File("ca.pem") + "\ncertfile " +
          dir.File("srv.pem") + "\nkeyfile " + dir.File("srv.key") + "\n";
    }
    ASSERT_TRUE(broker.Start()) << broker.Log();
    Device device(dir.path(), "gw", broker);
    ASSERT_TRUE(device.StartRouter());
    std::vector<std::string> args;
    if (c.unixSocket) args = {"--broker", brokerSocket};
    if (c.password != nullptr)
      args = {"--username", "gw", "--password-file", pwfile};
    if (c.cafile != nullptr)
      args = {"--broker", "127.0.0.1:" + std::to_string(tlsPort), "--cafile",
              dir.File(c.cafile)};
    device.StartBridge(args);
    Client client(broker.port());
    if (c.password != nullptr) client.Login("gw", "s3cret");
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("corvane/gw/status"));
    std::vector<Received> status =
        client.WaitFor("corvane/gw/status", 1, c.online ? 10000 : 2500);
    if (c.online) {
      ASSERT_EQ(status.size(), 1u) << device.Logs() << broker.Log();
      EXPECT_EQ(status[0].payload, "online");
    } else {
      EXPECT_TRUE(status.empty());
      EXPECT_NE(device.Stat("broker"), "up");
      EXPECT_TRUE(device.bridge().Running());
      if (c.password != nullptr) {
        EXPECT_NE(device.bridge().Log().find("refused"), std::string::npos)
            << device.bridge().Log();
      }
    }
  }
}

}  // namespace

namespace {

// A broker that cannot be reached is said once, not at every try, and a
// broker lost is said too; the bridge keeps trying and comes online.
TEST(BridgeTransport, ABrokerOutOfReachOrLostIsSaidOnce) {
  TempDir dir;
  Broker broker(dir);  // not started yet
  Device device(dir.path(), "gw", broker);
  ASSERT_TRUE(device.StartRouter());
  device.StartBridge({});
  auto count = [&](const std::string &what) {
    std::string log = device.bridge().Log();
    int n = 0;
    for (size_t p = 0; (p = log.find(what, p)) != std::string::npos; ++p) ++n;
    return n;
  };
  const std::string unreachable =
      "cannot reach the broker at " + broker.Address();
  ASSERT_TRUE(WaitUntil([&] { return count(unreachable) > 0; }, 5000))
      << device.Logs();
  usleep(1500000);  // the next try, after 1 to 1.25 s, fails too
  EXPECT_EQ(count(unreachable), 1) << device.Logs();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return device.Stat("broker") == "up"; }, 40000))
      << device.Logs();
  broker.Kill(SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return count("lost the broker") == 1; }, 5000))
      << device.Logs();
  EXPECT_TRUE(device.bridge().Running());
}

// The port the bridge tries when --broker names none: MQTT's, or with
// TLS, MQTT over TLS's.
TEST(BridgeTransport, ABrokerWithoutAPortGetsTheStandardOne) {
  TempDir dir;
  std::string ca = dir.File("ca.pem");
  FILE *f = fopen(ca.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    std::vector<std::string> args;
    const char *tries;
  } cases[] = {
      {{"--broker", "127.0.0.1"}, "the broker at 127.0.0.1:1883"},
      {{"--broker", "127.0.0.1", "--cafile", ca},
       "the broker at 127.0.0.1:8883"},
      {{"--cafile", ca}, "the broker at 127.0.0.1:8883"},
      {{"--broker", "127.0.0.1:9", "--cafile", ca},
       "the broker at 127.0.0.1:9"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {BRIDGE_BIN, "--socket",
                                     dir.File("nobus.sock")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p;
    p.Start(args, dir.File("bridge.log"));
    // Whether anything listens there or not, the line names the address
    // only when it is out of reach; otherwise the try shows in nothing.
    bool said = WaitUntil(
        [&] { return p.Log().find(c.tries) != std::string::npos; }, 3000);
    if (!said && mqtttest::TcpAccepts(atoi(strrchr(c.tries, ':') + 1)))
      said = true;  // a broker of this machine listens there
    EXPECT_TRUE(said) << c.args[c.args.size() - 1] << ": " << p.Log();
    p.Kill(SIGTERM);
    unlink(dir.File("bridge.log").c_str());
  }
}

// The lines of the README's example of the broker's access rules: the
// block that follows the words "acl_file".
std::string ReadmeAccessRules() {
  std::string readme = rztest::ReadFile(README_PATH);
  size_t at = readme.find("acl_file");
  if (at == std::string::npos) return "";
  size_t open = readme.find("```\n", at);
  if (open == std::string::npos) return "";
  open += 4;
  size_t close = readme.find("```", open);
  if (close == std::string::npos) return "";
  return readme.substr(open, close - open);
}

// The README's access rules in a real broker: the controller calls configd
// and reads answers, status, events and errors; nothing else it publishes
// reaches the bridge, whose answers go only to its own device's replies. A
// bridge logged in under another device's name may not publish its status, and
// says so.
TEST(BridgeAccessRules, TheReadmeExampleLetsTheControllerInAndNoMore) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);  // the broker may drop its privileges
  std::string rules = ReadmeAccessRules();
  ASSERT_NE(rules.find("user controller"), std::string::npos) << rules;
  std::string acl = dir.File("acl");
  std::string users = dir.File("users");
  FILE *f = fopen(acl.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(rules.c_str(), f);
  fclose(f);
  for (const char *user : {"controller", "gw"}) {
    std::string cmd = std::string("mosquitto_passwd -b ") +
                      (access(users.c_str(), F_OK) == 0 ? "" : "-c ") + "'" +
                      users + "' " + user + " pw-" + user;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  chmod(users.c_str(), 0644);
  chmod(acl.c_str(), 0644);
  std::string pwfile = dir.File("password");
  f = fopen(pwfile.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("pw-gw\n", f);
  fclose(f);

  Broker broker(dir);
  broker.extraConf = "allow_anonymous false\npassword_file " + users +
                     "\nacl_file " + acl + "\n";
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Device device(dir.path(), "gw", broker);
  ASSERT_TRUE(device.StartRouter());
  device.StartModule(4);   // as configd
  device.StartModule(30);  // allowed by the bridge, not by the broker
  device.StartBridge({"--username", "gw", "--password-file", pwfile, "--allow",
                      "configd", "--allow", "30", "--publish-group",
                      "voip group"});
  Client controller(broker.port());
  controller.Login("controller", "pw-controller");
  ASSERT_TRUE(controller.Connect());
  for (const char *t :
       {"reply/#", "corvane/+/status", "corvane/+/event/#", "corvane/+/error"})
    ASSERT_TRUE(controller.Subscribe(t));
  std::vector<Received> status = controller.WaitFor("corvane/gw/status", 1);
  ASSERT_EQ(status.size(), 1u) << device.Logs() << broker.Log();
  EXPECT_EQ(status[0].payload, "online");

  std::string get = Command(1, "");
  ASSERT_TRUE(WaitUntil([&] {
    controller.Clear();
    controller.Publish("corvane/gw/call/configd", get, "reply/gw/1", "c");
    std::vector<Received> r = controller.WaitFor("reply/gw/1", 1, 500);
    return !r.empty() && r[0].payload == get;
  })) << device.Logs();

  // The broker keeps these from the bridge: it never hears of them.
  long long callsBefore = atoll(device.Stat("calls").c_str());
  controller.Publish("corvane/gw/call/30", get, "reply/gw/2", "c");
  // A bridge answers only under its own device's reply topics: one device
  // cannot answer in another's name.
  controller.Publish("corvane/gw/call/configd", get, "reply/gw2/3", "c");
  controller.Publish("corvane/gw/send/30", get);
  controller.Publish("corvane/gw/send/configd", get);
  // A call without a response topic: its error reaches the controller.
  controller.Publish("corvane/gw/call/configd", get);
  std::vector<Received> err = controller.WaitFor("corvane/gw/error", 1, 5000);
  ASSERT_EQ(err.size(), 1u) << broker.Log();
  EXPECT_EQ(err[0].props["error"], "no-response-topic");
  EXPECT_TRUE(controller.WaitFor("reply/gw/2", 1, 200).empty());
  EXPECT_TRUE(controller.WaitFor("reply/gw2/3", 1, 200).empty());
  std::string stats = device.Stats();
  EXPECT_NE(stats.find(" sends=0 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("calls=" + std::to_string(callsBefore + 2) + " "),
            std::string::npos)
      << stats;

  Process send;
  send.Start({CORVANE_BIN, "--socket", device.socket(), "send", "--to",
              "voip group", "--cmd", "eNotify", "--data", "41"},
             dir.File("send.log"));
  std::vector<Received> ev =
      controller.WaitFor("corvane/gw/event/voip group", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, Command(4, "A"));

  // A bridge for the device gw2 that logs in as gw.
  std::string other = dir.File("gw2");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  Device impostor(other, "gw2", broker);
  ASSERT_TRUE(impostor.StartRouter());
  impostor.StartBridge({"--as", "21", "--username", "gw", "--password-file",
                        pwfile, "--allow", "configd"});
  EXPECT_TRUE(WaitUntil([&] {
    return impostor.bridge().Log().find(
               "refused the status on corvane/gw2/status") != std::string::npos;
  })) << impostor.Logs();
  EXPECT_TRUE(controller.WaitFor("corvane/gw2/status", 1, 200).empty());
}

// The command line: --help and --version, and each wrong use exits 2 with
// one line that says what is wrong, before it touches bus or broker.
TEST(BridgeCommandLine, HelpVersionAndWrongUse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{"--help"}, 0, "Usage: corvane-mqtt"},
      {{"--version"}, 0, "corvane-mqtt " CORVANE_VERSION},
      {{"--password", "x"}, 2, "--password-file"},
      {{"--qos", "3"}, 2, "--qos needs 0, 1 or 2"},
      {{"--device", "a/b"}, 2, "no topic level"},
      {{"--device", "a+"}, 2, "no topic level"},
      {{"--as", "voip group"}, 2, "--as needs a module id"},
      {{"--publish-group", "web"}, 2, "--publish-group needs a group"},
      {{"--allow", "nosuch"}, 2, "--allow needs a module or group"},
      {{"--broker", "host:0"}, 2, "--broker needs"},
      {{"--timeout", "0"}, 2, "--timeout needs"},
      {{"--cert", "c.pem"}, 2, "--cert and --key go together"},
      {{"--keep-events"}, 2, "--keep-events needs a value"},
      {{"stray"}, 2, "unexpected argument"},
      {{"--bogus", "1"}, 2, "unknown option"},
      {{"--allow", "30", "--jsn"}, 2, "unknown option '--jsn'"},
      {{"--password-file", "/nonexistent/pw"}, 1, "cannot read the password"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::vector<std::string> args = {BRIDGE_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p;
    p.Start(args, dir.File("cli.log"));
    EXPECT_EQ(p.Wait(10000), c.status) << c.args[0];
    std::string out = p.Log();
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args[0] << ": " << out;
    unlink(dir.File("cli.log").c_str());
  }
}

}  // namespace
