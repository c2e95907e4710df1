// The D-Bus peer: sd-bus clients of a private dbus-daemon. rtt is a method
// call with a byte-array argument answered by a reply holding the same
// bytes; one-way messages are method calls flagged no-reply, addressed to
// the receiver's unique name; a group address becomes a broadcast signal
// that the receivers subscribed to with a match rule.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "transport.h"

namespace {

// Every message uses this one path and interface. The member tells them apart: "Frame" for one-way
// traffic, "Echo" for requests.
constexpr const char *kPath = "/org/corvane/Bench";
constexpr const char *kIface = "org.corvane.Bench";

// Returning 0 leaves the signal unconsumed, so sd_bus_process still hands it to Next. A positive
// return would end its processing here.
int IgnoreMatch(sd_bus_message *, void *, sd_bus_error *) {
  return 0;
}

class DbusTransport : public Transport {
 public:
  // The flush writes out messages that are still queued before the connection closes. bus_ stays
  // null if sd_bus_new failed or Connect never ran.
  ~DbusTransport() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  bool Connect(const TransportConfig &cfg) override {
    rssBeforeConnect = ReadSelfRss();
    std::string address = "unix:path=" + cfg.socketPath;
    if (sd_bus_new(&bus_) < 0) return false;
    if (sd_bus_set_address(bus_, address.c_str()) < 0) return false;
    // Must come before the start: it makes sd-bus open with the Hello call, whose reply carries
    // the unique name read below.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return false;
    if (!cfg.groups.empty()) {
      std::string rule = std::string("type='signal',interface='") + kIface +
                         "',member='Frame'";
      // Adding the match waits for the daemon's answer, so the subscription is in place when
      // Connect returns.
      if (sd_bus_add_match(bus_, nullptr, rule.c_str(), IgnoreMatch, nullptr) <
          0)
        return false;
    }
    const char *unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0) return false;
    name_ = unique;
    rssAfterConnect = ReadSelfRss();
    return true;
  }

  std::string Address() override { return name_; }

  bool Send(const std::string &dst, const uint8_t *payload,
            size_t len) override {
    sd_bus_message *m = nullptr;
    int r;
    // The rest of a group address is not put into the message: each client that added the match in
    // Connect receives the signal.
    if (dst.compare(0, 6, "group:") == 0)
      r = sd_bus_message_new_signal(bus_, &m, kPath, kIface, "Frame");
    else {
      r = sd_bus_message_new_method_call(bus_, &m, dst.c_str(), kPath, kIface,
                                         "Frame");
      if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    }
    // A failed step skips the remaining ones through r. The unref below works in either case,
    // because it accepts null and a queued message keeps its own reference.
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, len);
    if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) return false;
    // sd-bus queues what the socket does not take; keep that queue short.
    uint64_t queued = 0;
    // With 64 or fewer messages queued Send returns at once; with 65 it blocks until the queue is
    // written out.
    if (sd_bus_get_n_queued_write(bus_, &queued) >= 0 && queued > 64)
      return sd_bus_flush(bus_) >= 0;
    return true;
  }

  long Receive(uint8_t *payload, size_t cap, int timeoutMs) override {
    sd_bus_message *m = nullptr;
    long n = Next(&m, timeoutMs);
    if (n > 0) n = CopyArray(m, payload, cap);
    sd_bus_message_unref(m);
    return n;
  }

  // Blocks until the reply arrives; the timeout of 0 selects sd-bus's default. An error reply or a
  // time-out makes r negative and leaves answer null, so CopyArray must not run then.
  bool Request(const std::string &dst, const uint8_t *payload, size_t len,
               uint8_t *reply, size_t cap) override {
    sd_bus_message *m = nullptr, *answer = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &m, dst.c_str(), kPath, kIface,
                                           "Echo");
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', payload, len);
    if (r >= 0) r = sd_bus_call(bus_, m, 0, &error, &answer);
    long n = r >= 0 ? CopyArray(answer, reply, cap) : -1;
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    sd_bus_message_unref(answer);
    return n > 0;
  }

  // Returns 1 for a handled message, 0 on time-out and -1 on failure. A payload starting with
  // kMarker sets *stop and gets no reply.
  int ServeOne(int timeoutMs, bool *stop) override {
    sd_bus_message *m = nullptr;
    long n = Next(&m, timeoutMs);
    if (n <= 0) {
      sd_bus_message_unref(m);
      return int(n);
    }
    const void *p = nullptr;
    size_t len = 0;
    int result = -1;
    if (sd_bus_message_read_array(m, 'y', &p, &len) >= 0) {
      if (len > 0 && static_cast<const uint8_t *>(p)[0] == kMarker) {
        *stop = true;
        result = 1;
      } else {
        sd_bus_message *answer = nullptr;
        int r = sd_bus_message_new_method_return(m, &answer);
        // p points into m, so m may be released only after the bytes have been appended to the
        // answer.
        if (r >= 0) r = sd_bus_message_append_array(answer, 'y', p, len);
        if (r >= 0) r = sd_bus_send(bus_, answer, nullptr);
        sd_bus_message_unref(answer);
        result = r >= 0 ? 1 : -1;
      }
    }
    sd_bus_message_unref(m);
    return result;
  }

 private:
  // The next bench message (method call or signal of kIface); others, such
  // as the daemon's NameAcquired, are skipped.
  long Next(sd_bus_message **out, int timeoutMs) {
    // sd_bus_process does one step of work per call, so the loop waits only once it reports
    // nothing left to do. On 1 the caller owns *out; otherwise *out is untouched, which is why
    // callers start it at null.
    for (;;) {
      sd_bus_message *m = nullptr;
      int r = sd_bus_process(bus_, &m);
      if (r < 0) return -1;
      if (m) {
        // The null member accepts "Echo" and "Frame" calls alike.
        if (sd_bus_message_is_method_call(m, kIface, nullptr) > 0 ||
            sd_bus_message_is_signal(m, kIface, "Frame") > 0) {
          *out = m;
          return 1;
        }
        sd_bus_message_unref(m);
        continue;
      }
      if (r > 0) continue;
      if (timeoutMs == 0) return 0;
      // sd-bus counts in microseconds: 250 ms becomes 250000, and a negative timeout becomes the
      // maximum value, which waits forever. The limit applies to each wait, so skipped messages
      // can lengthen the whole call.
      r = sd_bus_wait(
          bus_, timeoutMs < 0 ? uint64_t(-1) : uint64_t(timeoutMs) * 1000);
      if (r < 0) return -1;
      if (r == 0) return 0;
    }
  }

  static long CopyArray(sd_bus_message *m, uint8_t *out, size_t cap) {
    const void *p = nullptr;
    size_t len = 0;
    if (sd_bus_message_read_array(m, 'y', &p, &len) < 0) return -1;
    // Copies at most cap bytes but returns the full length: 40 bytes into a cap of 16 copies 16
    // and returns 40.
    memcpy(out, p, len < cap ? len : cap);
    return long(len);
  }

  sd_bus *bus_ = nullptr;
  std::string name_;
};

}  // namespace

Transport *NewDbusTransport() {
  return new DbusTransport();
}
