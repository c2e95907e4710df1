// The bridge's tests: a mosquitto broker on 127.0.0.1 on a free port, a
// device (rareroz, corvane-mqtt and a test module in one folder) and an MQTT
// v5 client on libmosquitto's own thread that records what it receives.
#ifndef CORVANE_TESTS_MQTT_HARNESS_H
#define CORVANE_TESTS_MQTT_HARNESS_H

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rareroz/router_harness.h"

#ifndef BRIDGE_BIN
#error "BRIDGE_BIN must name the corvane-mqtt executable"
#endif

namespace mqtttest {

using rztest::NowMs;
using rztest::ReadFile;
using rztest::RouterProcess;
using rztest::TempDir;

// Polls fn() every 5 ms for up to timeout_ms.
template <typename Fn>
bool WaitUntil(Fn fn, int timeout_ms = 10000) {
  for (int64_t end = NowMs() + timeout_ms; NowMs() < end;) {
    if (fn()) return true;
    usleep(5000);
  }
  return fn();
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

inline bool TcpAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A child process with its output in a log file; killed at the end.
class Process {
 public:
  Process() = default;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process() { Kill(SIGKILL); }

  void Start(const std::vector<std::string> &args, const std::string &log) {
    log_ = log;
    pid_ = RouterProcess::Spawn(args, log);
  }
  // Sends sig and waits up to 5 s; returns the exit status (128 + signal),
  // or -1.
  int Kill(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(2000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  // Waits up to timeout_ms for the end; the exit status (128 + signal), or
  // -1 when it had to be killed.
  int Wait(int timeout_ms) {
    int status = 0;
    for (int64_t end = NowMs() + timeout_ms; pid_ > 0 && NowMs() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(2000);
    }
    Kill(SIGKILL);
    return -1;
  }
  // False once the process ended (it is reaped then).
  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// mosquitto on 127.0.0.1: a free port chosen once, kept across restarts.
class Broker {
 public:
  explicit Broker(const TempDir &dir) : dir_(dir), port_(FreePort()) {}
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Start() {
    std::string conf = dir_.File("mosquitto.conf");
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr) return false;
    fprintf(f, "listener %d 127.0.0.1\nmax_queued_messages 100000\n%s", port_,
            extraConf.empty() ? "allow_anonymous true\n" : extraConf.c_str());
    fclose(f);
    proc_.Start({MOSQUITTO_BIN, "-c", conf}, dir_.File("mosquitto.log"));
    return WaitUntil([&] { return TcpAccepts(port_); }, 5000);
  }
  int Kill(int sig) { return proc_.Kill(sig); }
  std::string Log() const { return proc_.Log(); }

  // More lines of mosquitto.conf, in place of "allow_anonymous true".
  std::string extraConf;

 private:
  const TempDir &dir_;
  int port_;
  Process proc_;
};

struct Received {
  std::string topic;
  std::string payload;
  std::string correlation;
  bool retained = false;
  std::map<std::string, std::string> props;  // user properties
};

// An MQTT v5 client whose network loop runs on libmosquitto's thread.
class Client {
 public:
  explicit Client(int port, const std::string &id = "") : port_(port) {
    static int serial = 0;
    std::string name = id.empty() ? "test-" + std::to_string(getpid()) + "-" +
                                        std::to_string(++serial)
                                  : id;
    m_ = mosquitto_new(name.c_str(), true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_, OnConnect);
    mosquitto_message_v5_callback_set(m_, OnMessage);
    mosquitto_subscribe_v5_callback_set(m_, OnSubscribe);
    mosquitto_reconnect_delay_set(m_, 1, 1, false);
  }
  ~Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }

  void Login(const std::string &user, const std::string &password) {
    mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
  }
  // Connects, retrying for a while (the broker may be restarting).
  bool Connect() {
    mosquitto_loop_start(m_);
    for (int64_t end = NowMs() + 10000; NowMs() < end; usleep(20000))
      if (mosquitto_connect(m_, "127.0.0.1", port_, 30) == MOSQ_ERR_SUCCESS)
        break;
    return WaitUntil([&] { return Connected(); });
  }
  bool Connected() {
    std::lock_guard<std::mutex> l(mu_);
    return connected_;
  }
  // Subscribes, and again after every reconnection.
  bool Subscribe(const std::string &pattern, int qos = 0) {
    int before;
    {
      std::lock_guard<std::mutex> l(mu_);
      before = subacks_;
      subs_.push_back(pattern);
    }
    if (mosquitto_subscribe_v5(m_, nullptr, pattern.c_str(), qos, 0, nullptr) !=
        MOSQ_ERR_SUCCESS)
      return false;
    return WaitUntil([&] {
      std::lock_guard<std::mutex> l(mu_);
      return subacks_ > before;
    });
  }
  // Publishes; response and correlation are left out when empty.
  bool Publish(const std::string &topic, const std::string &payload,
               const std::string &response = "",
               const std::string &correlation = "", bool retain = false) {
    mosquitto_property *props = nullptr;
    if (!response.empty())
      mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                    response.c_str());
    if (!correlation.empty())
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                    correlation.data(),
                                    static_cast<uint16_t>(correlation.size()));
    int rc = mosquitto_publish_v5(m_, nullptr, topic.c_str(),
                                  static_cast<int>(payload.size()),
                                  payload.data(), 0, retain, props);
    mosquitto_property_free_all(&props);
    return rc == MOSQ_ERR_SUCCESS;
  }

  // Everything received so far.
  std::vector<Received> All() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }
  // Waits until count messages arrived on topic (exactly that topic).
  std::vector<Received> WaitFor(const std::string &topic, size_t count,
                                int timeout_ms = 10000) {
    std::vector<Received> out;
    WaitUntil(
        [&] {
          out.clear();
          for (const Received &r : All())
            if (r.topic == topic) out.push_back(r);
          return out.size() >= count;
        },
        timeout_ms);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    got_.clear();
  }

  // Called on libmosquitto's thread for every message, after it is kept.
  std::function<void(const Received &)> onMessage;

 private:
  static void OnConnect(mosquitto *, void *self, int rc, int,
                        const mosquitto_property *) {
    Client *c = static_cast<Client *>(self);
    std::vector<std::string> subs;
    {
      std::lock_guard<std::mutex> l(c->mu_);
      c->connected_ = rc == 0;
      ++c->connects_;
      subs = c->subs_;
    }
    if (rc == 0)
      for (const std::string &s : subs)
        mosquitto_subscribe_v5(c->m_, nullptr, s.c_str(), 0, 0, nullptr);
  }
  static void OnSubscribe(mosquitto *, void *self, int, int, const int *,
                          const mosquitto_property *) {
    Client *c = static_cast<Client *>(self);
    std::lock_guard<std::mutex> l(c->mu_);
    ++c->subacks_;
  }
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *msg,
                        const mosquitto_property *props) {
    Client *c = static_cast<Client *>(self);
    Received r;
    r.topic = msg->topic;
    r.payload.assign(static_cast<const char *>(msg->payload),
                     static_cast<size_t>(msg->payloadlen));
    r.retained = msg->retain;
    for (const mosquitto_property *p = props; p != nullptr;
         p = mosquitto_property_next(p)) {
      int id = mosquitto_property_identifier(p);
      if (id == MQTT_PROP_USER_PROPERTY) {
        char *name = nullptr, *value = nullptr;
        mosquitto_property_read_string_pair(p, id, &name, &value, false);
        if (name != nullptr && value != nullptr) r.props[name] = value;
        free(name);
        free(value);
      } else if (id == MQTT_PROP_CORRELATION_DATA) {
        void *data = nullptr;
        uint16_t len = 0;
        mosquitto_property_read_binary(p, id, &data, &len, false);
        r.correlation.assign(static_cast<const char *>(data), len);
        free(data);
      }
    }
    {
      std::lock_guard<std::mutex> l(c->mu_);
      c->got_.push_back(r);
    }
    if (c->onMessage) c->onMessage(r);
  }

  int port_;
  mosquitto *m_;
  std::mutex mu_;
  bool connected_ = false;
  int subacks_ = 0;
  std::vector<Received> got_;
  std::vector<std::string> subs_;
  int connects_ = 0;

 public:
  int Connects() {
    std::lock_guard<std::mutex> l(mu_);
    return connects_;
  }
};

// One device: its own folder with rareroz, an echo module and the bridge.
class Device {
 public:
  Device(const std::string &dir, const std::string &name, const Broker &broker)
      : dir_(dir), name_(name), broker_(broker) {}
  // A bridge still running at the end must stop cleanly: under the
  // sanitizers a memory fault or a leak shows in its exit status.
  ~Device() {
    if (!bridge_.Running()) return;
    int status = bridge_.Kill(SIGTERM);
    if (status != 0)
      ADD_FAILURE() << name_ << ": the bridge ended with status " << status
                    << "\n"
                    << bridge_.Log();
  }

  std::string socket() const { return dir_ + "/bus.sock"; }
  const std::string &name() const { return name_; }

  bool StartRouter() {
    router_.Start({RAREROZ_BIN, "--socket", socket(), "--log-mask", "err"},
                  dir_ + "/rareroz.log");
    return WaitUntil(
        [&] {
          int fd = rztest::ConnectUnix(socket());
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        5000);
  }
  // A module with id answering on the device's bus; how: "" (at once),
  // "mute" (never) or "slow" (data beginning with 's' after 4 s).
  void StartModule(int id, const char *how = "") {
    std::vector<std::string> args = {ECHO_BIN, socket(), std::to_string(id)};
    if (*how != '\0') args.push_back(how);
    modules_.emplace_back(new Process);
    modules_.back()->Start(args,
                           dir_ + "/module" + std::to_string(id) + ".log");
  }
  void StartBridge(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {BRIDGE_BIN,       "--device", name_,
                                     "--socket",       socket(),   "--broker",
                                     broker_.Address()};
    args.insert(args.end(), extra.begin(), extra.end());
    bridge_.Start(args, dir_ + "/bridge.log");
  }
  // The bridge's counters, from the line SIGUSR1 prints.
  std::string Stats() {
    size_t before = CountStats();
    kill(bridge_.pid(), SIGUSR1);
    WaitUntil([&] { return CountStats() > before; }, 5000);
    std::string log = bridge_.Log();
    size_t p = log.rfind("corvane-mqtt: calls=");
    if (p == std::string::npos) return "";
    return log.substr(p, log.find('\n', p) - p);
  }
  // One counter of the stats line (as text), "" when absent.
  std::string Stat(const std::string &name) {
    std::string s = " " + Stats() + " ";
    size_t p = s.find(" " + name + "=");
    if (p == std::string::npos) return "";
    p += name.size() + 2;
    return s.substr(p, s.find(' ', p) - p);
  }
  Process &router() { return router_; }
  Process &bridge() { return bridge_; }
  void KillModules() {
    for (auto &m : modules_) m->Kill(SIGKILL);
    modules_.clear();
  }
  std::string Logs() const {
    return "--- bridge\n" + bridge_.Log() + "--- rareroz\n" + router_.Log();
  }

 private:
  size_t CountStats() const {
    std::string log = bridge_.Log();
    size_t n = 0;
    for (size_t p = 0;
         (p = log.find("corvane-mqtt: calls=", p)) != std::string::npos; ++p)
      ++n;
    return n;
  }

  std::string dir_;
  std::string name_;
  const Broker &broker_;
  Process router_;
  Process bridge_;
  std::vector<std::unique_ptr<Process>> modules_;
};

}  // namespace mqtttest

#endif  // CORVANE_TESTS_MQTT_HARNESS_H
