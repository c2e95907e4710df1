// The bridge's figures (bench/mqtt/run.sh starts the broker, the router,
// the echo module and the bridge, then runs this once per figure):
//
//   mqtt_bench calls PORT DEVICE COUNT INFLIGHT BRIDGE_PID [MODULES]
//       calls through the broker and the bridge to the echo module (id 30),
//       or spread over MODULES echo modules (ids 30 on)
//   mqtt_bench direct PORT COUNT INFLIGHT
//       the same round trip between two MQTT clients, no bridge
//   mqtt_bench bus SOCKET COUNT
//       the round trip on the bus alone, as module 46 to the echo module
//   mqtt_bench events PORT DEVICE SOCKET COUNT BRIDGE_PID
//       frames sent to the voip group as module 45, received from the broker
//
// Each prints one RESULT line of name=value pairs.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"

namespace {

// Times round trips and event delivery, with main picking one mode per run. Client wraps an MQTT
// connection whose callbacks run on mosquitto's own network thread, while the main thread sends
// and waits. The two threads meet through a mutex and condition variable in RunCalls and through
// atomics elsewhere. A message handler has to be set before its topic is subscribed, and the
// subscription acknowledged before traffic starts. Send and receive times come from the same
// process and the same monotonic clock, so they subtract directly, and the bridge's cost is the
// difference of two CpuUs readings.
int64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// User and system time of a process in microseconds, from /proc.
int64_t CpuUs(int pid) {
  // A pid of 0 stands for "no bridge to measure", as the direct mode passes it.
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)),
                std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or parentheses, so fields are
  // counted from the last ')'. Skipping it and the space after it makes field 3 the first one
  // read, which is why the loop starts at 3 and finds the user time at 14 and the system time at
  // 15.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = atoll(field.c_str());
    if (i == 15) stime = atoll(field.c_str());
  }
  // Converts clock ticks to microseconds: at 100 ticks per second, 25 ticks give 250000. The
  // result moves in whole ticks, so a per-call figure needs a run long enough to span many of
  // them.
  return (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
}

// Builds a payload of 0x03, the data length as two bytes with the high one first, the data and a
// closing zero byte. Sixteen characters give 03 00 10, the text and 00, 20 bytes in all. The
// length field holds at most 65535.
std::string Command(const std::string &data) {
  std::string p(1, '\x03');
  p += static_cast<char>(data.size() >> 8);
  p += static_cast<char>(data.size() & 0xff);
  return p + data + std::string(1, '\0');
}

struct Client {
  mosquitto *m = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> subacks{0};
  // Called on the network thread. It must be set before a message can arrive, since calling an
  // empty std::function throws.
  std::function<void(const mosquitto_message *, const mosquitto_property *)>
      onMessage;

  explicit Client(int port) {
    m = mosquitto_new(nullptr, true, this);
    // Has to precede the connect. Response topic and correlation data, on which the calls rest,
    // exist only from MQTT 5 on.
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        m, [](mosquitto *, void *self, const mosquitto_message *msg,
              const mosquitto_property *props) {
          static_cast<Client *>(self)->onMessage(msg, props);
        });
    mosquitto_subscribe_v5_callback_set(
        m, [](mosquitto *, void *self, int, int, const int *,
              const mosquitto_property *) {
          ++static_cast<Client *>(self)->subacks;
        });
    if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
      fprintf(stderr, "mqtt_bench: no broker on %d\n", port);
      exit(1);
    }
    mosquitto_loop_start(m);
  }
  // Stopping the loop joins the network thread, so no callback is running when destroy releases
  // the handle.
  ~Client() {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  // Reads the count before subscribing, so that a quick acknowledgement is not missed, then polls
  // until it rises. Calling this from a message handler would hang, because the acknowledgement is
  // processed on that same thread.
  void Subscribe(const char *topic) {
    int before = subacks;
    mosquitto_subscribe_v5(m, nullptr, topic, 0, 0, nullptr);
    while (subacks == before) usleep(1000);
  }
  // Sends the id as the raw bytes of an int. Byte order does not matter, as the answer brings them
  // back unchanged to this process. The property list stays the caller's after the publish and is
  // freed here.
  void Request(const std::string &topic, const std::string &payload,
               const char *response, int id) {
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, response);
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, &id,
                                  sizeof id);
    mosquitto_publish_v5(m, nullptr, topic.c_str(),
                         static_cast<int>(payload.size()), payload.data(), 0,
                         false, props);
    mosquitto_property_free_all(&props);
  }
};

// Returns -1 if the property is absent or not the size of an int. The library hands out an
// allocated copy, which is freed on either path.
int CorrelationOf(const mosquitto_property *props) {
  void *data = nullptr;
  uint16_t len = 0;
  int id = -1;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data,
                                     &len, false) != nullptr &&
      len == sizeof id)
    memcpy(&id, data, sizeof id);
  free(data);
  return id;
}

void Report(const char *name, int inflight, std::vector<int64_t> lat,
            int64_t wallUs, double cpuPerOp) {
  std::sort(lat.begin(), lat.end());
  size_t n = lat.size();
  // With 1000 latencies the sorted entries 500 and 990 are printed. An empty list prints 0 for
  // both.
  printf(
      "RESULT %s inflight=%d count=%zu per_s=%.0f p50_us=%lld p99_us=%lld "
      "bridge_cpu_us_per_op=%.1f\n",
      name, inflight, n,
      static_cast<double>(n) * 1e6 / static_cast<double>(wallUs),
      static_cast<long long>(n ? lat[n / 2] : 0),
      static_cast<long long>(n ? lat[n * 99 / 100] : 0), cpuPerOp);
}

// Calls with inflight outstanding: to topic, answered on "bench/reply".
void RunCalls(Client *c, const std::string &topic, int count, int inflight,
              int bridgePid, const char *name, int modules = 1) {
  // A topic ending in '/' is completed with the module's id.
  auto target = [&](int i) {
    if (topic.back() != '/') return topic;
    // With 3 modules, calls 0 to 4 go to ids 30, 31, 32, 30 and 31.
    return topic + std::to_string(30 + i % modules);
  };
  std::vector<int64_t> sent(count), lat;
  lat.reserve(count);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, bad = 0;
  c->onMessage = [&](const mosquitto_message *msg,
                     const mosquitto_property *props) {
    int id = CorrelationOf(props);
    std::lock_guard<std::mutex> l(mu);
    // The id indexes sent, so it is checked against the range first. A bad answer adds no latency
    // but still counts as done, or the waits below would not end.
    if (id < 0 || id >= count || msg->payloadlen == 0) {
      ++bad;
    } else {
      lat.push_back(NowUs() - sent[id]);
    }
    ++done;
    cv.notify_all();
  };
  c->Subscribe("bench/reply");
  std::string payload = Command("0123456789abcdef");
  // Warm-up, not counted.
  for (int i = 0; i < 200; ++i) {
    sent[0] = NowUs();
    c->Request(target(i), payload, "bench/reply", 0);
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done > i; });
  }
  {
    // Every warm-up call has been answered by now, so done can restart at 0 and be compared with
    // the index of the measured calls.
    std::lock_guard<std::mutex> l(mu);
    lat.clear();
    done = 0;
    bad = 0;
  }
  int64_t cpu0 = CpuUs(bridgePid);
  int64_t t0 = NowUs();
  for (int i = 0; i < count; ++i) {
    {
      std::unique_lock<std::mutex> l(mu);
      // Keeps at most inflight calls unanswered: with 4, calls 0 to 3 leave at once and call 4
      // waits for the first answer. inflight must be at least 1, or call 0 would wait forever.
      cv.wait(l, [&] { return i - done < inflight; });
      // Stamped before the publish, since the answer may arrive before Request returns, and under
      // the lock the handler takes to read it.
      sent[i] = NowUs();
    }
    c->Request(target(i), payload, "bench/reply", i);
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done >= count; });
  }
  int64_t wall = NowUs() - t0;
  double cpu = static_cast<double>(CpuUs(bridgePid) - cpu0) / count;
  if (bad != 0) fprintf(stderr, "mqtt_bench: %d bad answers\n", bad);
  Report(name, inflight, lat, wall, bridgePid > 0 ? cpu : 0);
}

int BusRtt(const char *socket, int count) {
  const uint8_t groups[] = {eGrpAllModules};
  InitTrace("bench");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
  InitLibParams(46, groups, 1, socket);
  ModulePeerStart();
  std::string payload = Command("0123456789abcdef");
  std::vector<int64_t> lat;
  int64_t t0 = 0;
  // Indexes -200 to -1 are the warm-up; the wall clock starts at 0, and latencies are kept from
  // there on.
  for (int i = -200; i < count; ++i) {
    if (i == 0) t0 = NowUs();
    int64_t s = NowUs();
    MsgSend(payload.data(), 30, static_cast<int>(payload.size()));
    void *msg = nullptr;
    while (msg == nullptr) {
      msg = TimedGetMsgFromQueue(3);
      // Byte 2 of the frame header is the sender's id. Frames from other modules are freed and the
      // wait goes on within the same timed call.
      if (msg != nullptr && static_cast<uint8_t *>(msg)[2] != 30) {
        free(msg);
        msg = nullptr;
      }
    }
    free(msg);
    if (i >= 0) lat.push_back(NowUs() - s);
  }
  Report("bus_call", 1, lat, NowUs() - t0, 0);
  ModulePeerStop();
  return 0;
}

int Events(int port, const char *device, const char *socket, int count,
           int bridgePid) {
  Client c(port);
  std::atomic<int> got{0};
  std::atomic<int64_t> last{0};
  // Deliveries are counted, not matched to frames. The time of the latest one ends the measured
  // span, so the wait for stragglers below does not lower the rate.
  c.onMessage = [&](const mosquitto_message *, const mosquitto_property *) {
    ++got;
    last = NowUs();
  };
  std::string topic = std::string("corvane/") + device + "/event/voip group";
  c.Subscribe(topic.c_str());
  const uint8_t groups[] = {eGrpAllModules};
  InitTrace("bench");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
  InitLibParams(45, groups, 1, socket);
  ModulePeerStart();
  std::string payload = Command("event-0123456789");
  // Paced in bursts of 64 frames, one burst per 64 deliveries, so that the
  // bridge's receive ring (256 slots) never overwrites: the lossless rate.
  int64_t cpu0 = CpuUs(bridgePid);
  int64_t t0 = NowUs();
  // Frame i leaves once no more than 128 earlier frames are undelivered, about half of the
  // bridge's 256 slots.
  for (int i = 0; i < count; ++i) {
    while (i - got > 128) usleep(50);
    MsgSend(payload.data(), eGrpVoip, static_cast<int>(payload.size()));
  }
  // Gives the last frames up to five seconds to arrive, so a lost frame shows in the delivered
  // count instead of blocking the end of the run.
  for (int64_t end = NowUs() + 5000000; got < count && NowUs() < end;)
    usleep(1000);
  int64_t wall = last - t0;
  double cpu = static_cast<double>(CpuUs(bridgePid) - cpu0) / count;
  printf(
      "RESULT mqtt_events count=%d delivered=%d per_s=%.0f "
      "bridge_cpu_us_per_op=%.1f\n",
      count, got.load(), got * 1e6 / static_cast<double>(wall), cpu);
  ModulePeerStop();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  mosquitto_lib_init();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "calls" && (argc == 7 || argc == 8)) {
    Client c(atoi(argv[2]));
    int modules = argc == 8 ? atoi(argv[7]) : 1;
    RunCalls(&c, std::string("corvane/") + argv[3] + "/call/", atoi(argv[4]),
             atoi(argv[5]), atoi(argv[6]),
             modules > 1 ? "mqtt_call_spread" : "mqtt_call", modules);
    return 0;
  }
  if (mode == "direct" && argc == 5) {
    // A responder that answers each request on its response topic.
    Client responder(atoi(argv[2]));
    // Runs on the responder's network thread and copies the correlation data into the answer,
    // which lets the caller match it to its send time.
    responder.onMessage = [&](const mosquitto_message *msg,
                              const mosquitto_property *props) {
      char *response = nullptr;
      mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response,
                                     false);
      void *corr = nullptr;
      uint16_t len = 0;
      mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr,
                                     &len, false);
      mosquitto_property *out = nullptr;
      mosquitto_property_add_binary(&out, MQTT_PROP_CORRELATION_DATA, corr,
                                    len);
      mosquitto_publish_v5(responder.m, nullptr, response, msg->payloadlen,
                           msg->payload, 0, false, out);
      mosquitto_property_free_all(&out);
      free(response);
      free(corr);
    };
    responder.Subscribe("bench/direct");
    Client c(atoi(argv[2]));
    // The topic has no trailing slash, so it is used as it stands for each call.
    RunCalls(&c, "bench/direct", atoi(argv[3]), atoi(argv[4]), 0,
             "mqtt_direct");
    return 0;
  }
  if (mode == "bus" && argc == 4) return BusRtt(argv[2], atoi(argv[3]));
  if (mode == "events" && argc == 7)
    return Events(atoi(argv[2]), argv[3], argv[4], atoi(argv[5]),
                  atoi(argv[6]));
  fprintf(stderr, "usage: see the head of mqtt_bench.cpp\n");
  return 2;
}
