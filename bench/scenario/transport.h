// One client end of a bus, as the scenario driver sees it. Each client runs
// in its own process, forked by the driver before any thread exists, because
// libcorvane keeps one link per process.
//
// Addresses are strings so that every bus can use its own kind: a module or
// group id in decimal for the frame buses, a unique connection name for
// D-Bus ("group:128" asks D-Bus for a broadcast signal).
#ifndef BENCH_TRANSPORT_H
#define BENCH_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct TransportConfig {
  std::string socketPath;  // the router's bus socket
  int moduleId = 0;
  std::vector<int> groups;  // empty: registered in all-modules only
};

class Transport {
 public:
  virtual ~Transport() {}
  // Connects and registers; false when the bus cannot be reached.
  virtual bool Connect(const TransportConfig &cfg) = 0;
  // What other clients use to address this one.
  virtual std::string Address() = 0;
  // One-way message; false on a failure of the link.
  virtual bool Send(const std::string &dst, const uint8_t *payload,
                    size_t len) = 0;
  // Waits up to timeoutMs (0: no wait) for one message addressed to this
  // client. Returns the payload length (copied up to cap bytes), 0 when
  // nothing came, -1 when the link failed.
  virtual long Receive(uint8_t *payload, size_t cap, int timeoutMs) = 0;
  // Sends a request to dst and waits for its answer (the rtt client side).
  virtual bool Request(const std::string &dst, const uint8_t *payload,
                       size_t len, uint8_t *reply, size_t cap) = 0;
  // Answers one request with the same bytes, waiting up to timeoutMs.
  // Returns 1 when a request was answered, 0 when nothing came, -1 on
  // failure; a request whose first byte is kMarker is not answered and sets
  // *stop.
  virtual int ServeOne(int timeoutMs, bool *stop) = 0;
  // Resident bytes of this process just before and just after Connect.
  long rssBeforeConnect = 0;
  long rssAfterConnect = 0;
};

// Payload byte 0 of the bench's own messages; byte 1..4 carry the round.
constexpr uint8_t kData = 0x04;    // eNotify: a routed payload
constexpr uint8_t kMarker = 0x11;  // end of a round

Transport *NewBareTransport();
Transport *NewDbusTransport();     // nullptr when built without sd-bus
Transport *NewCorvaneTransport();  // nullptr when built without the link

long ReadSelfRss();  // VmRSS of this process in bytes

#endif  // BENCH_TRANSPORT_H
