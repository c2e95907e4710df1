// A module linking libcorvane, as every daemon of the device does: MsgSend
// to send, the public receive calls to take.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "corvane.h"
#include "transport.h"

namespace {

constexpr size_t kHeader = 12;

uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
         (uint32_t(p[2]) << 8) | p[3];
}

class CorvaneTransport : public Transport {
 public:
  // The parameters are released after the peer has stopped, and also when Connect never ran.
  ~CorvaneTransport() override {
    if (started_) ModulePeerStop();
    FreeLibParams();
  }

  bool Connect(const TransportConfig &cfg) override {
    InitTrace("bench");
    SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
    std::vector<uint8_t> groups;
    for (int g : cfg.groups) groups.push_back(uint8_t(g));
    if (groups.empty()) groups.push_back(254);
    id_ = cfg.moduleId;
    // The parameters must be set before the peer starts. They are set ahead of the first memory
    // reading, so the difference covers the start alone.
    InitLibParams(id_, groups.data(), int(groups.size()),
                  cfg.socketPath.c_str());
    rssBeforeConnect = ReadSelfRss();
    ModulePeerStart();  // ends the process when registration fails
    started_ = true;
    rssAfterConnect = ReadSelfRss();
    return true;
  }

  std::string Address() override { return std::to_string(id_); }

  bool Send(const std::string &dst, const uint8_t *payload,
            size_t len) override {
    // Groups and modules share one number space, so only the prefix is dropped: "group:128" gives
    // 128 and "17" gives 17.
    int to = dst.compare(0, 6, "group:") == 0 ? atoi(dst.c_str() + 6)
                                              : atoi(dst.c_str());
    return MsgSend(payload, to, int(len)) == 0;
  }

  long Receive(uint8_t *payload, size_t cap, int timeoutMs) override {
    uint8_t *m = Take(timeoutMs);
    // No message can mean a timeout or a dead link; GetModuleLoop tells them apart.
    if (!m) return GetModuleLoop() ? 0 : -1;
    size_t len = Be32(m + 4);
    memcpy(payload, m + kHeader, len < cap ? len : cap);
    free(m);
    return long(len);
  }

  bool Request(const std::string &dst, const uint8_t *payload, size_t len,
               uint8_t *reply, size_t cap) override {
    if (!Send(dst, payload, len)) return false;
    // Waits in slices of 3 seconds. A slice without a message starts another, so the wait has no
    // overall limit but notices between slices when the link has ended.
    for (;;) {
      long n = Receive(reply, cap, 3000);
      if (n != 0) return n > 0;
    }
  }

  int ServeOne(int timeoutMs, bool *stop) override {
    uint8_t *m = Take(timeoutMs);
    if (!m) return GetModuleLoop() ? 0 : -1;
    size_t len = Be32(m + 4);
    int result = 1;
    // The length is tested first because an empty message has no first byte; it is still answered.
    if (len > 0 && m[kHeader] == kMarker)
      *stop = true;
    else if (MsgSend(m + kHeader, m[2], int(len)) != 0)
      result = -1;
    // Freed only after the send, because the answer's payload points into m.
    free(m);
    return result;
  }

 private:
  // The queue's waits count whole seconds; a wait shorter than a second
  // polls it every millisecond instead.
  static uint8_t *Take(int timeoutMs) {
    // The caller frees the returned message. A negative timeout blocks; from 1000 up, the division
    // drops the fraction, so 1500 waits 1 second.
    if (timeoutMs < 0) return static_cast<uint8_t *>(GetMsgFromQueue());
    if (timeoutMs >= 1000)
      return static_cast<uint8_t *>(TimedGetMsgFromQueue(timeoutMs / 1000));
    // Tries before it sleeps: 0 gives a single try, 5 gives up to six tries with five sleeps
    // between them.
    for (int waited = 0;; waited++) {
      void *m = GetMsgFromQueueNoWait();
      if (m || waited >= timeoutMs) return static_cast<uint8_t *>(m);
      usleep(1000);
    }
  }

  int id_ = 0;
  bool started_ = false;
};

}  // namespace

Transport *NewCorvaneTransport() {
  return new CorvaneTransport();
}
