// A fleet on one machine: 20 devices, each with its own rareroz, bridge and
// echo module in its own folder, and a controller that makes 2,000 calls
// spread over them with 8 in flight. In the middle of the run the broker is
// killed with SIGKILL and started again: every bridge sees it gone and comes
// back online, the calls that were in flight are made again, and in the end
// every call was answered exactly once, with its own payload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mqtt_harness.h"

namespace {

using mqtttest::Broker;
using mqtttest::Client;
using mqtttest::Device;
using mqtttest::NowMs;
using mqtttest::Received;
using mqtttest::TempDir;
using mqtttest::WaitUntil;

constexpr int kDevices = 20;
constexpr int kCalls = 2000;
constexpr int kInFlight = 8;
constexpr int kKillAfter = 700;  // answers before the broker is killed

std::string Payload(int k) {
  std::string data = "call-" + std::to_string(k);
  std::string p(1, '\x03');
  p += static_cast<char>(0);
  p += static_cast<char>(data.size());
  return p + data + std::string(1, '\0');
}

std::string DeviceName(int d) {
  return "dev" + std::to_string(d);
}

class Controller {
 public:
  explicit Controller(int port) : client_(port) {
    client_.onMessage = [this](const Received &r) { OnAnswer(r); };
  }
  bool Connect() {
    return client_.Connect() && client_.Subscribe("fleet/answer") &&
           client_.Subscribe("corvane/+/status");
  }

  // Makes call k (again, as a new attempt).
  void MakeCall(int k) {
    int attempt;
    {
      std::lock_guard<std::mutex> l(mu_);
      attempt = ++attempts_[k];
      outstanding_.insert(k);
    }
    client_.Publish("corvane/" + DeviceName(k % kDevices) + "/call/30",
                    Payload(k), "fleet/answer",
                    std::to_string(k) + ":" + std::to_string(attempt));
  }
  int Answered() {
    std::lock_guard<std::mutex> l(mu_);
    return answered_;
  }
  std::set<int> Outstanding() {
    std::lock_guard<std::mutex> l(mu_);
    return outstanding_;
  }
  // The devices whose latest status is s.
  int DevicesSaying(const std::string &s) {
    int n = 0;
    std::vector<std::string> latest(kDevices);
    for (const Received &r : client_.All())
      for (int d = 0; d < kDevices; ++d)
        if (r.topic == "corvane/" + DeviceName(d) + "/status")
          latest[d] = r.payload;
    for (const std::string &l : latest) n += l == s;
    return n;
  }
  void ClearStatuses() { client_.Clear(); }

  std::vector<int> answers_ = std::vector<int>(kCalls, 0);
  int stale_ = 0;  // answers to an attempt already given up, or repeated
  int wrong_ = 0;  // answers with another call's payload or an error
  Client client_;

 private:
  void OnAnswer(const Received &r) {
    if (r.topic != "fleet/answer") return;
    int k = -1, attempt = -1;
    if (sscanf(r.correlation.c_str(), "%d:%d", &k, &attempt) != 2 || k < 0 ||
        k >= kCalls) {
      std::lock_guard<std::mutex> l(mu_);
      ++wrong_;
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (attempt != attempts_[k] || answers_[k] != 0) {
      ++stale_;
      return;
    }
    if (r.payload != Payload(k) || r.props.count("error") != 0 ||
        r.props.at("src") != "30")
      ++wrong_;
    ++answers_[k];
    ++answered_;
    outstanding_.erase(k);
  }

  std::mutex mu_;
  std::vector<int> attempts_ = std::vector<int>(kCalls, 0);
  std::set<int> outstanding_;
  int answered_ = 0;
};

TEST(BridgeFleet, EveryCallIsAnsweredOnceAcrossABrokerRestart) {
  TempDir dir;
  Broker broker(dir);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  std::vector<std::unique_ptr<Device>> fleet;
  for (int d = 0; d < kDevices; ++d) {
    std::string folder = dir.File(DeviceName(d));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    fleet.emplace_back(new Device(folder, DeviceName(d), broker));
    ASSERT_TRUE(fleet.back()->StartRouter()) << fleet.back()->Logs();
  }
  for (auto &dev : fleet) dev->StartModule(30);
  for (auto &dev : fleet) dev->StartBridge({"--allow", "30"});

  Controller controller(broker.port());
  ASSERT_TRUE(controller.Connect());
  ASSERT_TRUE(WaitUntil(
      [&] { return controller.DevicesSaying("online") == kDevices; }, 20000))
      << controller.DevicesSaying("online") << " online";
  // The echo modules may register after their bridge: one call each, made
  // again until it is answered, before the run.
  for (int d = 0; d < kDevices; ++d) {
    Client probe(broker.port());
    ASSERT_TRUE(probe.Connect() && probe.Subscribe("probe"));
    ASSERT_TRUE(WaitUntil(
        [&] {
          probe.Clear();
          probe.Publish("corvane/" + DeviceName(d) + "/call/30", Payload(0),
                        "probe", "p");
          std::vector<Received> r = probe.WaitFor("probe", 1, 500);
          return !r.empty() && r[0].props.count("error") == 0;
        },
        15000))
        << fleet[d]->Logs();
  }

  int64_t start = NowMs();
  int next = 0;
  bool killed = false;
  while (controller.Answered() < kCalls) {
    ASSERT_LT(NowMs() - start, 120000)
        << controller.Answered() << " answered; " << fleet[0]->Stats();
    if (!killed && controller.Answered() >= kKillAfter) {
      killed = true;
      broker.Kill(SIGKILL);
      // Every bridge sees the broker gone.
      for (auto &dev : fleet)
        EXPECT_TRUE(WaitUntil([&] { return dev->Stat("broker") != "up"; }))
            << dev->name();
      controller.ClearStatuses();
      ASSERT_TRUE(broker.Start()) << broker.Log();
      ASSERT_TRUE(WaitUntil(
          [&] { return controller.DevicesSaying("online") == kDevices; },
          60000))
          << controller.DevicesSaying("online") << " online again";
      // Calls in flight when the broker died got no answer: made again.
      for (int k : controller.Outstanding()) controller.MakeCall(k);
    }
    int inFlight = static_cast<int>(controller.Outstanding().size());
    if (next < kCalls && inFlight < kInFlight) {
      controller.MakeCall(next++);
      continue;
    }
    usleep(200);
  }
  usleep(300000);  // room for any answer given twice
  for (int k = 0; k < kCalls; ++k)
    EXPECT_EQ(controller.answers_[k], 1) << "call " << k;
  EXPECT_EQ(controller.wrong_, 0);
  EXPECT_EQ(controller.stale_, 0);
  EXPECT_TRUE(killed);
  for (auto &dev : fleet) {
    EXPECT_TRUE(dev->bridge().Running()) << dev->Logs();
    EXPECT_NE(dev->Stat("reconnects"), "0") << dev->name();
  }
}

}  // namespace
