// Routing a frame: to one module, a group or all modules, and the error
// answers for a module that is not there; what a full output queue means
// under each --full-queue policy; closing.
#include "routing.h"

#include <string.h>

#include "corvane.h"
#include "text.h"
#include "wire.h"

namespace rareroz {

namespace {

// Ids of the module table answer "unavailable", others "not found".
bool IsKnownModule(uint8_t id) {
  // An id missing from the module table is recognised by its text: it gets the same string as -1.
  return strcmp(getStringIpcModule(id), getStringIpcModule(-1)) != 0;
}

}  // namespace

Routing::Routing(const RoutingParts &parts)
    : opt_(*parts.options),
      policy_(*parts.policy),
      stats_(*parts.stats),
      clock_(*parts.clock),
      connections_(*parts.connections),
      registry_(*parts.registry),
      flow_(*parts.flow),
      output_(*parts.output),
      monitors_(*parts.monitors) {}

Pass Routing::ProcessFrames(Connection *c, const uint8_t *buf, size_t len) {
  Pass pass = RouteFrames(c, buf, len);
  Flush();
  pass.closed = c->dead;
  return pass;
}

Pass Routing::RouteFrames(Connection *c, const uint8_t *buf, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    const uint8_t *h = buf + pos;
    size_t rem = len - pos;
    if (h[0] != kMagic0 || (rem >= 2 && h[1] != kMagic1)) {
      ++stats_.closedBadMagic;
      CloseConnection(c, CloseReason::kBadMagic, TRACE_WARN,
                      "wrong magic, connection closed");
      return Pass{pos, true, 0};
    }
    if (rem < 8) break;
    uint32_t msgLen = Be32(h + 4);
    if (msgLen > opt_.maxMsgLen) {
      ++stats_.closedTooLong;
      char why[96];
      FormatInto(why, sizeof why, "msg_len %u above the limit %u, closed",
                 msgLen, opt_.maxMsgLen);
      CloseConnection(c, CloseReason::kTooLong, TRACE_WARN, why);
      return Pass{pos, true, 0};
    }
    size_t frameLen = kHeader + msgLen;
    if (rem < frameLen) {
      if (rem >= kHeader && DropFrame(c, h, frameLen, false)) {
        if (c->dead) return Pass{pos, true, 0};
        ++c->count.framesIn;
        c->count.bytesIn += frameLen;
        return Pass{len, false, frameLen - rem};
      }
      break;
    }
    Step step = HandleFrame(c, h, frameLen);
    if (output_.AnyFailed()) CloseFailed();
    if (c->dead) return Pass{pos, true, 0};
    if (step == Step::kPaused) return Pass{pos, false, 0};
    ++c->count.framesIn;
    c->count.bytesIn += frameLen;
    pos += frameLen;
  }
  return Pass{pos, false, 0};
}

void Routing::Flush() {
  output_.FlushAll();
  monitors_.Flush();
  CloseFailed();
}

void Routing::CloseFailed() {
  Outcome why;
  while (Connection *c = output_.NextFailed(&why)) CloseConnection(c, why);
}

// Applies the rules that drop a frame on its header alone, counting it.
// complete is false while only the header has arrived: a frame that would
// be dropped is then skipped as it comes in, never buffered.
bool Routing::DropFrame(Connection *c, const uint8_t *frame, size_t len,
                        bool complete) {
  uint8_t src = frame[2];
  if (frame[3] == eModIpcCore) {
    if (len == kHeader + 2 && (!complete || frame[12] == 0)) return false;
    EndHolding(c);
    ++stats_.dropCore;
    ++c->count.dropCore;
    AppTrace(TRACE_DBG, "frame to the router from %u dropped\n", src);
    return true;
  }
  if (c->reg.id == 0) {
    ++stats_.dropUnregistered;
    return true;
  }
  EndHolding(c);
  if (src != c->reg.id) {
    ++stats_.dropSpoofed;
    ++c->count.dropSpoofed;
    AppTrace(TRACE_DBG, "module %u sent a frame as %u: dropped\n", c->reg.id,
             src);
    return true;
  }
  return false;
}

Routing::Step Routing::HandleFrame(Connection *c, const uint8_t *frame,
                                   size_t len) {
  if (DropFrame(c, frame, len, true) || c->dead) return Step::kDone;
  if (frame[3] == eModIpcCore) {
    Register(c, frame);
    return Step::kDone;
  }
  return Route(c, frame, len);
}

Routing::Step Routing::Route(Connection *c, const uint8_t *frame, size_t len) {
  uint8_t dst = frame[3];
  switch (registry_.Resolve(c, dst)) {
    case Destination::kTargets:
      break;
    case Destination::kAbsent: {
      bool known = IsKnownModule(dst);
      if (known) {
        ++stats_.errModuleUnavailable;
      } else {
        ++stats_.errModuleNotFound;
      }
      SendError(c, frame, known ? eErrModuleUnavailable : eErrModuleNotFound,
                dst);
      return Step::kDone;
    }
    case Destination::kInvalid:
      ++stats_.errModuleNotFound;
      SendError(c, frame, eErrModuleNotFound, dst);
      return Step::kDone;
    case Destination::kSelf:
      ++stats_.dropToSelf;
      ++c->count.dropToSelf;
      return Step::kDone;
    case Destination::kNoMember:
      ++stats_.dropNoMember;
      ++c->count.dropNoMember;
      return Step::kDone;
  }

  const SmallVector<Connection *> &targets = registry_.Targets();
  if (opt_.fullQueue == FullQueuePolicy::kPause && !c->flow.pauseExpired) {
    for (Connection *d : targets) {
      if (!output_.Fits(d, len)) {
        Pause(c, d);
        return Step::kPaused;
      }
    }
  }
  bool delivered = false;
  bool anyFull = false;
  for (Connection *d : targets) {
    if (d->dead || output_.Failed(d)) continue;
    if (!output_.Fits(d, len)) {
      anyFull = true;
      if (opt_.fullQueue == FullQueuePolicy::kDisconnect) {
        ++stats_.dropDisconnected;
        ++d->count.dropDisconnected;
        ++c->count.sentDropDisconnected;
        ++stats_.closedQueueFull;
        CloseConnection(d, CloseReason::kQueueFull, TRACE_WARN,
                        "output queue full, cut off");
      } else {
        ++stats_.dropQueueFull;
        ++d->count.dropQueueFull;
        ++c->count.sentDropQueueFull;
        if (c->flow.pauseExpired) ++stats_.pauseLimitDrops;
      }
      continue;
    }
    Deliver(d, frame, len, false);
    ++stats_.deliveries;
    delivered = true;
  }
  // A frame that found room everywhere ends the sender's overlong pause.
  if (c->flow.pauseExpired && !anyFull) flow_.FoundRoom(c);
  if (delivered) {
    ++stats_.framesRouted;
    stats_.bytesRouted += len;
    monitors_.Copy(frame, len);
  }
  return Step::kDone;
}

void Routing::Pause(Connection *sender, Connection *dest) {
  ++stats_.pauses;
  flow_.Pause(sender, dest, clock_.now);
  clock_.Schedule(clock_.now + opt_.pauseLimitMs);
  Outcome o = output_.UpdateEvents(sender);
  if (!o.ok()) CloseConnection(sender, o);
}

void Routing::SendError(Connection *c, const uint8_t *frame, int code,
                        uint8_t id) {
  uint8_t *f = output_.GeneratedFrame(kHeader + 4);
  f[0] = kMagic0;
  f[1] = kMagic1;
  f[2] = eModIpcCore;
  f[3] = c->reg.id;
  PutBe32(f + 4, 4);
  memcpy(f + 8, frame + 8, 4);
  f[12] = eIpcErr;
  f[13] = 0;
  f[14] = static_cast<uint8_t>(static_cast<int8_t>(code));
  f[15] = id;
  ++c->count.errAnswers;
  monitors_.Copy(f, kHeader + 4);
  DeliverGenerated(c, f, kHeader + 4, false);
}

void Routing::DeliverGenerated(Connection *d, const uint8_t *frame, size_t len,
                               bool reply) {
  if (!output_.Fits(d, len)) {
    if (reply) {
      // A module that asks and asks without reading its replies.
      ++stats_.closedQueueFull;
      CloseConnection(d, CloseReason::kQueueFull, TRACE_WARN,
                      "reads no replies; output queue full");
    } else {
      ++stats_.dropQueueFull;
      ++d->count.dropQueueFull;
    }
    return;
  }
  Deliver(d, frame, len, reply);
}

void Routing::Deliver(Connection *d, const uint8_t *frame, size_t len,
                      bool reply) {
  Outcome o = output_.Deliver(d, frame, len, reply);
  if (!o.ok()) CloseConnection(d, o);
}

void Routing::EndHolding(Connection *c) {
  Outcome o = output_.EndHolding(c);
  if (!o.ok()) CloseConnection(c, o);
}

void Routing::CloseConnection(Connection *c, const Outcome &outcome) {
  if (outcome.err == 0) {
    CloseConnection(c, outcome.reason, outcome.traceType, outcome.why);
    return;
  }
  char why[96];
  FormatInto(why, sizeof why, "%s: %s", outcome.why, strerror(outcome.err));
  CloseConnection(c, outcome.reason, outcome.traceType, why);
}

void Routing::CloseConnection(Connection *c, CloseReason reason,
                              uint32_t traceType, const char *why) {
  if (c->dead) return;
  if (c->kind == kBus) {
    monitors_.Event("disconnect id=%u pid=%d reason=%s", c->reg.id,
                    static_cast<int>(c->cred.pid), ReasonName(reason));
    if (c->reg.id != 0) {
      AppTrace(traceType, "module %u (%s) pid %d: %s\n", c->reg.id,
               getStringIpcModule(c->reg.id), static_cast<int>(c->cred.pid),
               why);
    } else {
      AppTrace(traceType, "connection of pid %d: %s\n",
               static_cast<int>(c->cred.pid), why);
    }
    registry_.Forget(c);
  } else {
    monitors_.Remove(c);
  }
  flow_.Forget(c);
  output_.Forget(c);
  connections_.Retire(c);
}

}  // namespace rareroz
