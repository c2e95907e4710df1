// Routing: cutting a buffer of a connection's input into frames, routing
// each to one module, a group or all modules, registering, the error
// answers and replies, and what a full output queue means under each
// --full-queue policy. Routing acts on the outcomes of the units below it,
// and with the loop it is the only one that closes a connection (Close).
#ifndef RAREROZ_ROUTING_H
#define RAREROZ_ROUTING_H

#include <stddef.h>
#include <stdint.h>

#include "connection.h"
#include "connection_set.h"
#include "flow.h"
#include "monitor.h"
#include "options.h"
#include "output.h"
#include "policy.h"
#include "registry.h"
#include "stats.h"

namespace rareroz {

// The shared buffer a bus connection is read into.
constexpr size_t kReadBufferBytes = 128 * 1024;

// How a pass over a buffer of frames ended.
struct Pass {
  size_t used;  // bytes routed (or dropped): up to a cut frame or a pause
  bool closed;  // the connection was closed on the way
  size_t skip;  // the unread rest of a frame dropped on its header alone
};

// The units routing works with, owned by the loop.
struct RoutingParts {
  const Options *options;
  const Policy *policy;
  RouterStats *stats;
  Clock *clock;
  ConnectionSet *connections;
  Registry *registry;
  Flow *flow;
  Output *output;
  Monitors *monitors;
};

class Routing {
 public:
  explicit Routing(const RoutingParts &parts);
  Routing(const Routing &) = delete;
  Routing &operator=(const Routing &) = delete;

  // Routes the complete frames at buf from c, then flushes (every piece of
  // the pass points into buf, pending_pieces.h).
  Pass ProcessFrames(Connection *c, const uint8_t *buf, size_t len);
  // The same without the flush: the caller's next ProcessFrames flushes,
  // and buf stays untouched until then.
  Pass RouteFrames(Connection *c, const uint8_t *buf, size_t len);
  // Ends a pass: pending pieces and monitor records are written, and the
  // connections whose writes failed are closed.
  void Flush();

  // Registration is over for c: its held frames follow its replies.
  void EndHolding(Connection *c);

  // Closes c at once (it is freed at the end of the loop's pass); reason
  // is for the monitors' disconnect event, why for the log line. Nothing
  // happens to a connection already closed.
  void CloseConnection(Connection *c, CloseReason reason, uint32_t traceType,
                       const char *why);
  void CloseConnection(Connection *c, const Outcome &outcome);
  // Closes the connections the output listed as failed.
  void CloseFailed();

 private:
  enum class Step { kDone, kPaused };

  Step HandleFrame(Connection *c, const uint8_t *frame, size_t len);
  bool DropFrame(Connection *c, const uint8_t *frame, size_t len,
                 bool complete);
  void Register(Connection *c, const uint8_t *frame);
  bool IdHolderGone(Connection *holder);
  void DrainGone(Connection *holder);
  Step Route(Connection *c, const uint8_t *frame, size_t len);
  void Pause(Connection *sender, Connection *dest);
  void SendError(Connection *c, const uint8_t *frame, int code, uint8_t id);
  void SendReply(Connection *c, const uint8_t *request, int code, uint8_t id);
  void DeliverGenerated(Connection *d, const uint8_t *frame, size_t len,
                        bool reply);
  void Deliver(Connection *d, const uint8_t *frame, size_t len, bool reply);

  const Options &opt_;
  const Policy &policy_;
  RouterStats &stats_;
  Clock &clock_;
  ConnectionSet &connections_;
  Registry &registry_;
  Flow &flow_;
  Output &output_;
  Monitors &monitors_;
};

}  // namespace rareroz

#endif  // RAREROZ_ROUTING_H
