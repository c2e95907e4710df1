#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "frame_line.h"
#include "idnames.h"
#include "json_request.h"
#include "options.h"
#include "text.h"

namespace {

constexpr int kFirstBackoffMs = 1000;
constexpr int kLastBackoffMs = 30000;
constexpr int kLinkRetryMs = 1000;
constexpr int kConnectLimitMs = 10000;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t ReadBe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

char *CopyText(const char *s) {
  size_t n = strlen(s) + 1;
  char *c = static_cast<char *>(malloc(n));
  if (c != nullptr) memcpy(c, s, n);
  return c;
}

// A call from the broker: waiting in its module's line, or in flight (the
// line's head, sent).
struct Call {
  Call *next;
  char *responseTopic;
  void *correlation;
  uint16_t correlationLength;
  uint8_t *payload;
  size_t payloadLength;
  int64_t deadline;
  uint32_t seq;
  bool sent;
};

// Calls to one module, in the order they came. Only the head is in flight:
// the module's answer carries no sign of the request it answers, so one at
// a time is how an answer is known to be this call's. After a call timed
// out, the line waits up to one more time-out for its late answer (which is
// then dropped) before it sends the next call, so that the late answer is
// not taken for the next call's.
struct CallLine {
  Call *head;
  Call *tail;
  int64_t lateUntil;  // 0, or until when a timed-out call's answer may come
};

// An event frame (the message block as taken from the bus) kept while the
// broker is away.
struct Kept {
  Kept *next;
  uint8_t *block;
};

struct Counters {
  unsigned long long calls, answers, routerErrors, timeouts, refused, bad,
      linkErrors, busy, sends, events, dropped, stray, late, lostAnswers,
      reconnects, linkRestarts;
};

enum class Broker { kDown, kConnecting, kUp };

struct Bridge {
  BridgeOptions opts;
  struct mosquitto *mosq;
  char statusTopic[192];
  char prefix[160];  // "corvane/ID/"
  size_t prefixLength;
  Broker broker;
  int64_t brokerRetryAt;
  int64_t connectStartedAt;
  int backoffStep;
  bool linkUp;
  int64_t linkRetryAt;
  CallLine lines[128];
  int pending;
  Kept *keptHead;
  Kept *keptTail;
  int keptCount;
  size_t keptBytes;
  Counters n;
  unsigned seed;
  int statusMid;  // the message id of the last status published
};

Bridge g;

// ---------------------------------------------------------------- broker

void AddUserProperty(mosquitto_property **props, const char *name,
                     unsigned long long value) {
  char text[24];
  snprintf(text, sizeof text, "%llu", value);
  mosquitto_property_add_string_pair(props, MQTT_PROP_USER_PROPERTY, name,
                                     text);
}

bool Publish(const char *topic, const void *payload, size_t length, int qos,
             bool retain, mosquitto_property *props, int *mid = nullptr) {
  bool ok = false;
  if (g.broker == Broker::kUp && length <= 268435455)
    ok = mosquitto_publish_v5(g.mosq, mid, topic, static_cast<int>(length),
                              payload, qos, retain, props) == MOSQ_ERR_SUCCESS;
  mosquitto_property_free_all(&props);
  return ok;
}

void PublishStatus() {
  const char *s = g.linkUp ? "online" : "offline";
  Publish(g.statusTopic, s, strlen(s), 1, true, nullptr, &g.statusMid);
}

// The payload that the broker's side sees of a frame: the frame's bytes, or
// with --json its line as `corvane listen --json` prints it.
void BrokerPayload(const uint8_t *block, size_t payloadLength, TextBuffer *json,
                   const void **data, size_t *length) {
  if (!g.opts.json) {
    *data = block + kFrameHeaderSize;
    *length = payloadLength;
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  FormatFrameLine(tv.tv_sec, static_cast<long>(tv.tv_usec), block,
                  kFrameHeaderSize + payloadLength, true, json);
  if (json->Length() > 0 && json->Str()[json->Length() - 1] == '\n')
    json->Truncate(json->Length() - 1);
  *data = json->Str();
  *length = json->Length();
}

// The answer to a call: an answer frame's payload with its src, cmd and
// seq, or no payload and an error.
void Answer(const char *topic, const void *correlation,
            uint16_t correlationLength, const uint8_t *block, const char *error,
            const char *detail) {
  mosquitto_property *props = nullptr;
  if (correlation != nullptr)
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                  correlation, correlationLength);
  TextBuffer json;
  const void *data = nullptr;
  size_t length = 0;
  if (block != nullptr) {
    size_t payloadLength = ReadBe32(block + 4);
    AddUserProperty(&props, "src", block[2]);
    AddUserProperty(&props, "cmd", payloadLength > 0 ? block[12] : 0);
    AddUserProperty(&props, "seq", ReadBe32(block + 8));
    BrokerPayload(block, payloadLength, &json, &data, &length);
  } else {
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "error",
                                       error);
    if (detail != nullptr && *detail != '\0')
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                         "detail", detail);
  }
  if (!Publish(topic, data, length, g.opts.qos, false, props))
    ++g.n.lostAnswers;
}

// A request that cannot be carried out: its error goes to the response
// topic, or, without one, to corvane/ID/error with the request's topic.
void Refuse(const struct mosquitto_message *msg, const char *responseTopic,
            const void *correlation, uint16_t correlationLength,
            const char *error, const char *detail) {
  if (responseTopic != nullptr) {
    Answer(responseTopic, correlation, correlationLength, nullptr, error,
           detail);
    return;
  }
  char topic[192];
  snprintf(topic, sizeof topic, "%serror", g.prefix);
  mosquitto_property *props = nullptr;
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "error",
                                     error);
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "topic",
                                     msg->topic);
  if (detail != nullptr && *detail != '\0')
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY,
                                       "detail", detail);
  Publish(topic, nullptr, 0, g.opts.qos, false, props);
}

// ------------------------------------------------------------------ calls

void FreeCall(Call *c) {
  free(c->responseTopic);
  free(c->correlation);
  free(c->payload);
  free(c);
  --g.pending;
}

void AnswerCall(Call *c, const uint8_t *block, const char *error) {
  Answer(c->responseTopic, c->correlation, c->correlationLength, block, error,
         nullptr);
}

Call *PopHead(int module) {
  CallLine *line = &g.lines[module];
  Call *c = line->head;
  line->head = c->next;
  if (line->head == nullptr) line->tail = nullptr;
  return c;
}

// Sends the next call of a module's line, answering those whose time ran
// out while they waited.
void SendNext(int module) {
  CallLine *line = &g.lines[module];
  int64_t now = NowMs();
  while (line->head != nullptr && !line->head->sent) {
    if (line->lateUntil != 0 && now < line->lateUntil &&
        now < line->head->deadline)
      return;
    Call *c = line->head;
    const char *error = nullptr;
    if (now >= c->deadline) {
      error = "timeout";
      ++g.n.timeouts;
    } else if (!g.linkUp) {
      error = "link-down";
      ++g.n.linkErrors;
    } else if (MsgSend(c->payload, module,
                       static_cast<int>(c->payloadLength)) != 0) {
      error = "send-failed";
      ++g.n.linkErrors;
    } else {
      c->seq = static_cast<uint32_t>(get_last_seq_num());
      c->sent = true;
      return;
    }
    AnswerCall(c, nullptr, error);
    FreeCall(PopHead(module));
  }
}

// The head of a module's line is done (answered, failed or timed out).
void FinishHead(int module) {
  FreeCall(PopHead(module));
  SendNext(module);
}

void FailAllCalls(const char *error) {
  for (int m = 1; m < 128; ++m) {
    g.lines[m].lateUntil = 0;
    while (g.lines[m].head != nullptr) {
      AnswerCall(g.lines[m].head, nullptr, error);
      ++g.n.linkErrors;
      FreeCall(PopHead(m));
    }
  }
}

void CheckTimeouts(int64_t now) {
  for (int m = 1; m < 128; ++m) {
    CallLine *line = &g.lines[m];
    if (line->lateUntil != 0 && now >= line->lateUntil) {
      line->lateUntil = 0;
      SendNext(m);
    }
    Call *c = line->head;
    if (c == nullptr || now < c->deadline) continue;
    bool sent = c->sent;
    ++g.n.timeouts;
    AnswerCall(c, nullptr, "timeout");
    FreeCall(PopHead(m));
    if (sent) line->lateUntil = now + g.opts.timeoutMs;
    SendNext(m);
  }
}

int64_t NextDeadline() {
  int64_t next = INT64_MAX;
  for (int m = 1; m < 128; ++m) {
    const CallLine &line = g.lines[m];
    if (line.head != nullptr && line.head->deadline < next)
      next = line.head->deadline;
    if (line.lateUntil != 0 && line.lateUntil < next) next = line.lateUntil;
  }
  return next;
}

// ----------------------------------------------------------------- events

void PublishEvent(const uint8_t *block) {
  size_t payloadLength = ReadBe32(block + 4);
  char topic[192];
  snprintf(topic, sizeof topic, "%sevent/%s", g.prefix,
           getStringIpcModule(block[3]));
  mosquitto_property *props = nullptr;
  AddUserProperty(&props, "src", block[2]);
  AddUserProperty(&props, "dst", block[3]);
  AddUserProperty(&props, "cmd", payloadLength > 0 ? block[12] : 0);
  AddUserProperty(&props, "seq", ReadBe32(block + 8));
  TextBuffer json;
  const void *data = nullptr;
  size_t length = 0;
  BrokerPayload(block, payloadLength, &json, &data, &length);
  if (Publish(topic, data, length, g.opts.qos, false, props))
    ++g.n.events;
  else
    ++g.n.dropped;
}

// An event while the broker is away: kept within the bounds, else dropped.
void KeepEvent(uint8_t *block) {
  size_t bytes = ReadBe32(block + 4);
  Kept *k = nullptr;
  if (g.keptCount < g.opts.keepEvents &&
      g.keptBytes + bytes <= g.opts.keepBytes)
    k = static_cast<Kept *>(malloc(sizeof *k));
  if (k == nullptr) {
    ++g.n.dropped;
    free(block);
    return;
  }
  k->next = nullptr;
  k->block = block;
  if (g.keptTail != nullptr)
    g.keptTail->next = k;
  else
    g.keptHead = k;
  g.keptTail = k;
  ++g.keptCount;
  g.keptBytes += bytes;
}

void FlushKept() {
  while (g.keptHead != nullptr && g.broker == Broker::kUp) {
    Kept *k = g.keptHead;
    g.keptHead = k->next;
    if (g.keptHead == nullptr) g.keptTail = nullptr;
    --g.keptCount;
    g.keptBytes -= ReadBe32(k->block + 4);
    PublishEvent(k->block);
    free(k->block);
    free(k);
  }
}

bool IsPublishedGroup(int dst) {
  for (int i = 0; i < g.opts.groupCount; ++i)
    if (g.opts.groups[i] == dst) return true;
  return false;
}

// --------------------------------------------------------------- the bus

void HandleFrame(uint8_t *block) {
  int src = block[2];
  int dst = block[3];
  uint32_t seq = ReadBe32(block + 8);
  size_t length = ReadBe32(block + 4);
  const uint8_t *payload = block + kFrameHeaderSize;

  if (src == eModIpcCore) {
    // The router's error about a frame carries that frame's seq.
    if (length >= 4 && payload[0] == eIpcErr) {
      for (int m = 1; m < 128; ++m) {
        Call *c = g.lines[m].head;
        if (c == nullptr || !c->sent || c->seq != seq) continue;
        int code = static_cast<int8_t>(payload[2]);
        const char *error = code == eErrModuleNotFound      ? "not-found"
                            : code == eErrModuleUnavailable ? "unavailable"
                                                            : "router-error";
        ++g.n.routerErrors;
        AnswerCall(c, nullptr, error);
        FinishHead(m);
        free(block);
        return;
      }
    }
    ++g.n.stray;
    free(block);
    return;
  }
  if (dst == g.opts.moduleId && src < 128) {
    CallLine *line = &g.lines[src];
    Call *c = line->head;
    if (line->lateUntil != 0) {
      // The answer of the call that timed out: dropped; the line goes on.
      ++g.n.late;
      line->lateUntil = 0;
      SendNext(src);
    } else if (c != nullptr && c->sent) {
      ++g.n.answers;
      AnswerCall(c, block, nullptr);
      FinishHead(src);
    } else {
      ++g.n.stray;
    }
    free(block);
    return;
  }
  if (IsPublishedGroup(dst)) {
    if (g.broker == Broker::kUp && g.keptHead == nullptr) {
      PublishEvent(block);
      free(block);
    } else {
      KeepEvent(block);
    }
    return;
  }
  ++g.n.stray;
  free(block);
}

// Whether something accepts a connection on the bus socket now: the
// library's start would otherwise wait for the router, retrying, with the
// loop stopped.
bool RouterAccepts() {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = strlen(g.opts.socketPath);
  if (n >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, g.opts.socketPath, n);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok =
      connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void StartLink() {
  if (!RouterAccepts()) {
    g.linkRetryAt = NowMs() + kLinkRetryMs;
    return;
  }
  ModulePeerStart();
  // A frame of our own ends the router's hold on frames for a module that
  // registers; one to our own id is dropped there.
  const uint8_t hello[1] = {eNotify};
  MsgSend(hello, g.opts.moduleId, 1);
  g.linkUp = corvane_link_up() != 0;
  g.linkRetryAt = 0;
  if (g.linkUp) PublishStatus();
}

void LinkDown() {
  ModulePeerStop();
  g.linkUp = false;
  ++g.n.linkRestarts;
  FailAllCalls("link-down");
  PublishStatus();
  g.linkRetryAt = NowMs() + kLinkRetryMs;
}

void DrainBus() {
  corvane_event_clear();
  for (;;) {
    void *msg = GetMsgFromQueueNoWait();
    if (msg == nullptr) break;
    HandleFrame(static_cast<uint8_t *>(msg));
  }
  if (g.linkUp && !corvane_link_up()) LinkDown();
}

// --------------------------------------------------------- broker traffic

void HandleRequest(const struct mosquitto_message *msg,
                   const mosquitto_property *props) {
  if (strncmp(msg->topic, g.prefix, g.prefixLength) != 0) return;
  const char *rest = msg->topic + g.prefixLength;
  bool isCall = strncmp(rest, "call/", 5) == 0;
  bool isSend = strncmp(rest, "send/", 5) == 0;
  if (!isCall && !isSend) return;
  const char *target = rest + 5;

  char *responseTopic = nullptr;
  void *correlation = nullptr;
  uint16_t correlationLength = 0;
  mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC,
                                 &responseTopic, false);
  mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA,
                                 &correlation, &correlationLength, false);
  const char *error = nullptr;
  TextBuffer detail;
  TextBuffer json;
  int id = -1;
  const uint8_t *payload = static_cast<const uint8_t *>(msg->payload);
  size_t length = static_cast<size_t>(msg->payloadlen);

  if (isCall)
    ++g.n.calls;
  else
    ++g.n.sends;
  // An answer published into the bridge's own topics would come back to it
  // as a request: such a response topic is refused, and so is one that no
  // publish can have (a wildcard).
  bool badResponse =
      responseTopic != nullptr &&
      (strncmp(responseTopic, g.prefix, g.prefixLength) == 0 ||
       strpbrk(responseTopic, "+#") != nullptr || *responseTopic == '\0');
  if (isCall && responseTopic == nullptr) {
    error = "no-response-topic";
  } else if (badResponse) {
    error = "bad-response-topic";
    free(responseTopic);
    responseTopic = nullptr;
  } else if (!ResolveModuleId(target, &id, &detail)) {
    error = "unknown-module";
  } else if (id < 1 || id > (isCall ? 127 : 254) || id == g.opts.moduleId) {
    error = isCall ? "not-a-module" : "bad-destination";
    detail.Clear();
  } else if (!g.opts.allowed[id]) {
    error = "refused";
    detail.Clear();
    ++g.n.refused;
  } else if (length == 0) {
    error = "empty-payload";
  } else if (length > g.opts.maxPayload) {
    error = "too-large";
    detail.Clear();
    detail.AddFormat("%zu bytes, at most %zu", length, g.opts.maxPayload);
  } else if (g.opts.json &&
             !JsonRequestToPayload(payload, length, &json, &detail)) {
    error = "bad-json";
  } else if (!g.linkUp) {
    error = "link-down";
    ++g.n.linkErrors;
  } else if (isCall && g.pending >= g.opts.maxCalls) {
    error = "busy";
    ++g.n.busy;
  }
  if (g.opts.json && error == nullptr) {
    payload = json.Bytes();
    length = json.Length();
  }
  if (error == nullptr && isSend) {
    if (MsgSend(payload, id, static_cast<int>(length)) != 0) {
      error = "send-failed";
      ++g.n.linkErrors;
    }
  }
  if (error == nullptr && isCall) {
    Call *c = static_cast<Call *>(calloc(1, sizeof *c));
    if (c != nullptr) {
      c->payload = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
      c->responseTopic = CopyText(responseTopic);
    }
    if (c == nullptr || c->payload == nullptr || c->responseTopic == nullptr) {
      if (c != nullptr) {
        free(c->payload);
        free(c->responseTopic);
        free(c);
      }
      error = "out-of-memory";
    } else {
      ++g.pending;
      if (length > 0) memcpy(c->payload, payload, length);
      c->payloadLength = length;
      c->correlation = correlation;
      c->correlationLength = correlationLength;
      correlation = nullptr;
      c->deadline = NowMs() + g.opts.timeoutMs;
      CallLine *line = &g.lines[id];
      if (line->tail != nullptr)
        line->tail->next = c;
      else
        line->head = c;
      line->tail = c;
      if (line->head == c) SendNext(id);
    }
  }
  if (error != nullptr) {
    if (strcmp(error, "refused") != 0 && strcmp(error, "link-down") != 0 &&
        strcmp(error, "busy") != 0 && strcmp(error, "send-failed") != 0)
      ++g.n.bad;
    Refuse(msg, responseTopic, correlation, correlationLength, error,
           detail.Str());
  }
  free(responseTopic);
  free(correlation);
}

void OnMessage(struct mosquitto *, void *, const struct mosquitto_message *msg,
               const mosquitto_property *props) {
  HandleRequest(msg, props);
}

void ScheduleReconnect() {
  int delay = kFirstBackoffMs << (g.backoffStep < 5 ? g.backoffStep : 5);
  if (delay > kLastBackoffMs) delay = kLastBackoffMs;
  // Jittered from three quarters to five quarters of the step, within the
  // first and last steps, so that a fleet does not come back all at once.
  int jitter =
      static_cast<int>(rand_r(&g.seed) % static_cast<unsigned>(delay / 2 + 1));
  delay = delay * 3 / 4 + jitter;
  if (delay < kFirstBackoffMs) delay = kFirstBackoffMs;
  if (delay > kLastBackoffMs) delay = kLastBackoffMs;
  ++g.backoffStep;
  g.brokerRetryAt = NowMs() + delay;
}

// What the broker's address is, for the lines the bridge prints.
void PrintBrokerTrouble(const char *what, const char *why) {
  if (g.opts.brokerPort != 0)
    fprintf(stderr, "corvane-mqtt: %s the broker at %s:%d%s%s\n", what,
            g.opts.brokerHost, g.opts.brokerPort, *why != '\0' ? ": " : "",
            why);
  else
    fprintf(stderr, "corvane-mqtt: %s the broker at %s%s%s\n", what,
            g.opts.brokerHost, *why != '\0' ? ": " : "", why);
}

// said: the reason was printed already.
void BrokerLost(bool said = false) {
  if (g.broker == Broker::kDown) return;
  if (g.broker == Broker::kUp)
    PrintBrokerTrouble("lost", "connecting again with growing back-off");
  else if (g.backoffStep == 0 && !said)
    PrintBrokerTrouble("cannot reach", "no answer; trying again");
  g.broker = Broker::kDown;
  ++g.n.reconnects;
  ScheduleReconnect();
}

void OnConnect(struct mosquitto *, void *, int rc, int,
               const mosquitto_property *) {
  if (rc != 0) {
    fprintf(stderr, "corvane-mqtt: the broker refused the connection: %s\n",
            mosquitto_reason_string(rc));
    mosquitto_disconnect(g.mosq);
    BrokerLost(true);
    return;
  }
  g.broker = Broker::kUp;
  g.backoffStep = 0;
  char call[192], send[192];
  snprintf(call, sizeof call, "%scall/+", g.prefix);
  snprintf(send, sizeof send, "%ssend/+", g.prefix);
  char *topics[2] = {call, send};
  // A request kept at the broker (published with the retain flag) is not
  // carried out again on every connect: only requests published from now on
  // are.
  mosquitto_subscribe_multiple(g.mosq, nullptr, 2, topics, g.opts.qos,
                               MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
  PublishStatus();
  FlushKept();
}

// A subscription the broker refuses (its access rules, say) would leave the
// bridge online but deaf: that is said once per connect.
void OnSubscribe(struct mosquitto *, void *, int, int count, const int *granted,
                 const mosquitto_property *) {
  static const char *const kWhat[2] = {"call/+", "send/+"};
  for (int i = 0; i < count && i < 2; ++i)
    if (granted[i] >= 0x80)
      fprintf(stderr,
              "corvane-mqtt: the broker refused the subscription to "
              "%s%s (%s): no such request will arrive\n",
              g.prefix, kWhat[i], mosquitto_reason_string(granted[i]));
}

// The status goes with QoS 1, so the broker says whether it took it: one
// its access rules refuse means the bridge's user may not have its topics.
void OnPublish(struct mosquitto *, void *, int mid, int reason,
               const mosquitto_property *) {
  if (mid == g.statusMid && reason >= 0x80)
    fprintf(stderr,
            "corvane-mqtt: the broker refused the status on %s (%s): are "
            "the device's topics the user's?\n",
            g.statusTopic, mosquitto_reason_string(reason));
}

void OnDisconnect(struct mosquitto *, void *, int, const mosquitto_property *) {
  BrokerLost();
}

void ConnectBroker() {
  g.brokerRetryAt = 0;
  int rc = mosquitto_connect_async(g.mosq, g.opts.brokerHost, g.opts.brokerPort,
                                   g.opts.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Nobody listens (yet): the next try after the next step of back-off.
    // Said once for a run of failed tries, not at every one.
    if (g.backoffStep == 0)
      PrintBrokerTrouble("cannot reach", rc == MOSQ_ERR_ERRNO
                                             ? strerror(errno)
                                             : mosquitto_strerror(rc));
    g.broker = Broker::kDown;
    ScheduleReconnect();
    return;
  }
  g.broker = Broker::kConnecting;
  g.connectStartedAt = NowMs();
}

bool SetUpBroker(TextBuffer *error) {
  mosquitto_lib_init();
  char clientId[200];
  snprintf(clientId, sizeof clientId, "corvane-mqtt-%s", g.opts.device);
  g.mosq = mosquitto_new(clientId, true, nullptr);
  if (g.mosq == nullptr) {
    error->Add("cannot create the MQTT client");
    return false;
  }
  mosquitto_int_option(g.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (mosquitto_will_set_v5(g.mosq, g.statusTopic, 7, "offline", 1, true,
                            nullptr) != MOSQ_ERR_SUCCESS) {
    error->Add("cannot set the last will");
    return false;
  }
  if (g.opts.username != nullptr || g.opts.passwordFile != nullptr) {
    char password[512] = "";
    if (g.opts.passwordFile != nullptr) {
      FILE *f = fopen(g.opts.passwordFile, "re");
      if (f == nullptr || fgets(password, sizeof password, f) == nullptr) {
        error->AddFormat("cannot read the password file %s: %s",
                         g.opts.passwordFile, strerror(errno));
        if (f != nullptr) fclose(f);
        return false;
      }
      fclose(f);
      password[strcspn(password, "\r\n")] = '\0';
    }
    int rc = mosquitto_username_pw_set(
        g.mosq, g.opts.username,
        g.opts.passwordFile != nullptr ? password : nullptr);
    explicit_bzero(password, sizeof password);
    if (rc != MOSQ_ERR_SUCCESS) {
      error->Add("cannot set the user name");
      return false;
    }
  }
  if (g.opts.cafile != nullptr &&
      mosquitto_tls_set(g.mosq, g.opts.cafile, nullptr, g.opts.cert, g.opts.key,
                        nullptr) != MOSQ_ERR_SUCCESS) {
    error->Add("cannot set up TLS with the files given");
    return false;
  }
  mosquitto_connect_v5_callback_set(g.mosq, OnConnect);
  mosquitto_disconnect_v5_callback_set(g.mosq, OnDisconnect);
  mosquitto_subscribe_v5_callback_set(g.mosq, OnSubscribe);
  mosquitto_publish_v5_callback_set(g.mosq, OnPublish);
  mosquitto_message_v5_callback_set(g.mosq, OnMessage);
  return true;
}

void PrintStats() {
  fprintf(stderr,
          "corvane-mqtt: calls=%llu answers=%llu router_errors=%llu "
          "timeouts=%llu refused=%llu bad=%llu link_errors=%llu busy=%llu "
          "lost_answers=%llu in_flight=%d sends=%llu events=%llu "
          "dropped=%llu kept=%d kept_bytes=%zu stray=%llu late=%llu broker=%s "
          "link=%s reconnects=%llu link_restarts=%llu\n",
          g.n.calls, g.n.answers, g.n.routerErrors, g.n.timeouts, g.n.refused,
          g.n.bad, g.n.linkErrors, g.n.busy, g.n.lostAnswers, g.pending,
          g.n.sends, g.n.events, g.n.dropped, g.keptCount, g.keptBytes,
          g.n.stray, g.n.late,
          g.broker == Broker::kUp           ? "up"
          : g.broker == Broker::kConnecting ? "connecting"
                                            : "down",
          g.linkUp ? "up" : "down", g.n.reconnects, g.n.linkRestarts);
}

// Errors of libmosquitto's read and write that mean the connection is gone.
void CheckLoopResult(int rc) {
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return;
  if (g.broker != Broker::kDown) {
    mosquitto_disconnect(g.mosq);
    BrokerLost();
  }
}

int Run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, SIGHUP);
  // Blocked before the link starts, so the library's reader thread keeps
  // them blocked too and they reach the loop's descriptor.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  int evfd = corvane_event_fd();
  if (sigfd < 0 || evfd < 0) {
    fprintf(stderr, "corvane-mqtt: cannot set up the loop: %s\n",
            strerror(errno));
    return 1;
  }

  StartLink();
  ConnectBroker();

  bool stop = false;
  while (!stop) {
    struct pollfd fds[3];
    fds[0] = {sigfd, POLLIN, 0};
    fds[1] = {evfd, POLLIN, 0};
    int sock = mosquitto_socket(g.mosq);
    int nfds = 2;
    if (sock >= 0 && g.broker != Broker::kDown) {
      short events = POLLIN;
      if (mosquitto_want_write(g.mosq)) events |= POLLOUT;
      fds[2] = {sock, events, 0};
      nfds = 3;
    }
    int64_t now = NowMs();
    int64_t wake = now + 1000;
    int64_t deadline = NextDeadline();
    if (deadline < wake) wake = deadline;
    if (g.brokerRetryAt != 0 && g.brokerRetryAt < wake) wake = g.brokerRetryAt;
    if (g.linkRetryAt != 0 && g.linkRetryAt < wake) wake = g.linkRetryAt;
    int timeout = wake > now ? static_cast<int>(wake - now) : 0;
    int ready = poll(fds, static_cast<nfds_t>(nfds), timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "corvane-mqtt: poll: %s\n", strerror(errno));
      break;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      struct signalfd_siginfo si;
      while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1)
          PrintStats();
        else if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT)
          stop = true;
      }
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) DrainBus();
    if (nfds == 3 && ready > 0) {
      if (fds[2].revents & (POLLIN | POLLERR | POLLHUP))
        CheckLoopResult(mosquitto_loop_read(g.mosq, 1));
      if (g.broker != Broker::kDown && (fds[2].revents & POLLOUT))
        CheckLoopResult(mosquitto_loop_write(g.mosq, 1));
    }
    if (g.broker != Broker::kDown) CheckLoopResult(mosquitto_loop_misc(g.mosq));
    now = NowMs();
    if (g.broker == Broker::kConnecting &&
        now - g.connectStartedAt > kConnectLimitMs) {
      mosquitto_disconnect(g.mosq);
      BrokerLost();
    }
    CheckTimeouts(now);
    if (g.brokerRetryAt != 0 && now >= g.brokerRetryAt) ConnectBroker();
    if (g.linkRetryAt != 0 && now >= g.linkRetryAt) StartLink();
  }

  // A clean end: the broker hears "offline" (the will is for the unclean
  // one), the calls still waiting are answered, the link stops.
  FailAllCalls("stopping");
  g.linkUp = false;
  if (g.broker == Broker::kUp) {
    PublishStatus();
    for (int64_t end = NowMs() + 1000;
         mosquitto_want_write(g.mosq) && NowMs() < end;)
      if (mosquitto_loop_write(g.mosq, 1) != MOSQ_ERR_SUCCESS) break;
    mosquitto_disconnect(g.mosq);
  }
  ModulePeerStop();
  while (g.keptHead != nullptr) {
    Kept *k = g.keptHead;
    g.keptHead = k->next;
    free(k->block);
    free(k);
  }
  mosquitto_destroy(g.mosq);
  mosquitto_lib_cleanup();
  FreeLibParams();
  close(sigfd);
  return 0;
}

}  // namespace

int RunBridge(int argc, char **argv) {
  memset(&g, 0, sizeof g);
  TextBuffer error;
  switch (ParseBridgeOptions(argc, argv, &g.opts, &error)) {
    case ParseResult::kDone:
      return 0;
    case ParseResult::kUsage:
      fprintf(stderr, "corvane-mqtt: %s\n", error.Str());
      return 2;
    case ParseResult::kRun:
      break;
  }
  snprintf(g.prefix, sizeof g.prefix, "corvane/%s/", g.opts.device);
  g.prefixLength = strlen(g.prefix);
  snprintf(g.statusTopic, sizeof g.statusTopic, "%sstatus", g.prefix);
  g.seed =
      static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid());

  InitTrace("corvane-mqtt");
  SetTraceOpt(g.opts.verbose ? TRACE_ERR | TRACE_WARN | TRACE_INFO
                             : TRACE_ERR | TRACE_WARN,
              TRACE_OUT_STDERR, nullptr);
  uint8_t groups[128];
  int count = 0;
  for (int i = 0; i < g.opts.groupCount; ++i)
    if (g.opts.groups[i] != eGrpAllModules) groups[count++] = g.opts.groups[i];
  // A module that joins no group registers in "all modules", which every
  // module is in anyway.
  if (count == 0) groups[count++] = eGrpAllModules;
  InitLibParams(g.opts.moduleId, groups, count, g.opts.socketPath);

  if (!SetUpBroker(&error)) {
    fprintf(stderr, "corvane-mqtt: %s\n", error.Str());
    return 1;
  }
  return Run();
}
