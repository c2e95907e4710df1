// One accepted connection: a module's bus link, or a client of the admin
// socket (a status request or a monitor), and the outcome of a step that
// may have to end one.
//
// A connection's state is split by owner: each part below is written by one
// unit of the router (router.h lists the units), and read by the ones above
// it. The loop owns the fields outside the parts, and gives back the spare
// memory of every queue. Three hand-overs: the admin unit and the monitors
// fill an admin client's output queue, which the output writes; routing
// drains the input of a connection whose id it hands to a successor, right
// before it closes it.
#ifndef RAREROZ_CONNECTION_H
#define RAREROZ_CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include "byte_queue.h"
#include "intrusive_list.h"
#include "policy.h"

namespace rareroz {

// Why a connection was closed, as the monitor's disconnect event names it
// (ReasonName).
enum class CloseReason {
  kEof,             // the peer ended the stream
  kError,           // a read or write failed, or memory ran out
  kBadMagic,        // a frame began with the wrong magic
  kTooLong,         // a frame's msg_len was above the limit
  kRegTimeout,      // no registration in time
  kPartialTimeout,  // a half-sent frame waited too long
  kQueueFull,       // its output queue was full
  kReplaced,        // gone, and its id taken over by a new connection
  kShutdown,        // the router stops
  kAdmin,           // an admin client: answered, left or misbehaved
};

const char *ReasonName(CloseReason reason);

// What a step did to a connection: ok, or why the connection has to be
// closed. Lower units return one and never close; routing and the loop act
// on it.
struct Outcome {
  const char *why;  // the log line's text; nullptr: ok
  CloseReason reason;
  uint32_t traceType;  // the log line's level
  int err;             // an errno whose text follows why, or 0

  bool ok() const { return why == nullptr; }
  static Outcome Ok() { return Outcome{nullptr, CloseReason::kEof, 0, 0}; }
  static Outcome Close(CloseReason reason, uint32_t traceType, const char *why,
                       int err = 0) {
    return Outcome{why, reason, traceType, err};
  }
};

enum ConnectionKind {
  kBus = 0,
  kAdminRequest = 1,  // admin client that has not sent its request line yet
  kAdminStatus = 2,   // status answer queued; closed once it is written
  kMonitor = 3,
};

struct Connection;
using ConnectionLink = ListLink<Connection>;
// The links of a connection, one per list it can be on.
inline ConnectionLink &OpenLinkOf(Connection *c);
inline ConnectionLink &WaitLinkOf(Connection *c);
inline ConnectionLink &ResumeLinkOf(Connection *c);
inline ConnectionLink &FailLinkOf(Connection *c);
using ConnectionList = List<Connection, OpenLinkOf>;  // open, or closed
using WaitList = List<Connection, WaitLinkOf>;
using ResumeList = List<Connection, ResumeLinkOf>;
using FailList = List<Connection, FailLinkOf>;

// Registry (registry.h): the bound id and the joined groups.
struct RegistryPart {
  uint8_t id;             // bound module id; 0 until registered
  uint32_t groupBits[4];  // joined groups, bit (g - 128)

  bool InGroup(uint8_t g) const {
    return g >= 128 && (groupBits[(g - 128) / 32] >> ((g - 128) % 32)) & 1u;
  }
};

// Reading (reading.h); the admin unit uses `in` for an admin client's
// request line.
struct InputPart {
  ByteQueue in;      // the unread tail of a frame, or frames a pause stopped
  size_t skipBytes;  // rest of a dropped frame, discarded unread
  int64_t partialSince;  // when the frame cut at `in`'s start began
};

// Output (output.h): what is on its way to the peer.
struct OutputPart {
  ByteQueue out;    // bytes the socket has not taken yet
  ByteQueue held;   // frames waiting for registration to end
  uint32_t events;  // what epoll watches now
  bool dirty;       // has pending pieces in this pass
  bool closeAfterFlush;
  bool holding;          // registering: routed frames wait in `held`
  int64_t quietUntil;    // end of holding, unless a frame ends it first
  int64_t holdingSince;  // when the current holding began
  // Pending pieces of the current pass, as indices into the pass's list.
  int pieceHead;
  int pieceTail;
  size_t pieceBytes;
  // A write or an append failed in a flush of many connections: why, and
  // the link of the output's list of such connections.
  Outcome failure;
  ConnectionLink failLink;
};

// Flow (flow.h): a sender paused on a full queue, and its resumption.
struct FlowPart {
  bool paused;  // not read until `pausedOn` has room
  // Paused longer than --pause-limit: its frames to full queues are dropped
  // instead of pausing it, until one of its frames finds room everywhere.
  bool pauseExpired;
  int64_t pausedSince;  // when the current pause began
  Connection *pausedOn;
  ConnectionLink waitLink;    // on pausedOn's waiters
  ConnectionLink resumeLink;  // on the flow's list of senders to resume
  WaitList waiters;           // senders paused on it
};

// Monitors (monitor.h).
struct MonitorPart {
  uint32_t lost;       // lost since the last record it got
  uint64_t lostTotal;  // lost since it connected
  bool wantsEvents;    // asked for "monitor events" (CVMON2)
};

// Per-connection counters, as the status answer shows them.
struct ConnectionCounters {
  uint64_t framesIn, bytesIn, framesOut, bytesOut;
  uint64_t dropQueueFull, dropDisconnected;  // copies for it
  // Copies of its frames dropped, as the destinations' two above count them.
  uint64_t sentDropQueueFull, sentDropDisconnected;
  uint64_t dropSpoofed, dropCore, dropNoMember, dropToSelf;
  uint64_t errAnswers;
};

// Made by the loop (calloc'd, so every field starts at zero) and freed by
// it once closed, at the end of the loop's pass.
struct Connection {
  int fd;
  int kind;
  bool dead;  // closed; freed at the end of the loop's pass
  Credentials cred;
  // The peer's /proc/PID/comm, read once at connect; blanks, '=' and bytes
  // that are not printable ASCII are '_', and "-" when it was unreadable.
  char comm[16];
  int64_t acceptedAt;
  int64_t trimAt;  // when large emptied queue buffers are given back
  // Every open connection, or (once closed) the loop's graveyard.
  ConnectionLink link;

  RegistryPart reg;
  InputPart input;
  OutputPart output;
  FlowPart flow;
  MonitorPart monitor;
  ConnectionCounters count;
};

inline ConnectionLink &OpenLinkOf(Connection *c) {
  return c->link;
}
inline ConnectionLink &WaitLinkOf(Connection *c) {
  return c->flow.waitLink;
}
inline ConnectionLink &ResumeLinkOf(Connection *c) {
  return c->flow.resumeLink;
}
inline ConnectionLink &FailLinkOf(Connection *c) {
  return c->output.failLink;
}

}  // namespace rareroz

#endif  // RAREROZ_CONNECTION_H
