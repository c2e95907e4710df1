// One accepted connection: a module's bus link, or a client of the admin
// socket (a status request or a monitor).
#ifndef RAREROZ_CONNECTION_H
#define RAREROZ_CONNECTION_H

#include <stdint.h>

#include "byte_queue.h"
#include "policy.h"

namespace rareroz {

// Why a bus connection was closed, as the monitor's disconnect event names
// it (ReasonName).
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

enum ConnectionKind {
  kBus = 0,
  kAdminRequest = 1,  // admin client that has not sent its request line yet
  kAdminStatus = 2,   // status answer queued; closed once it is written
  kMonitor = 3,
};

// Made by Router::NewConnection (calloc'd, so every field starts at zero)
// and freed by Router::FreeConnection, which releases the queues and the
// credentials' groups.
struct Connection {
  int fd;
  int kind;
  uint32_t events;  // what epoll watches now
  bool dead;        // closed; freed at the end of the loop's pass
  bool dirty;       // on the router's list of pending writes
  bool closeAfterFlush;

  // Bus state.
  uint8_t id;             // bound module id; 0 until registered
  uint32_t groupBits[4];  // joined groups, bit (g - 128)
  bool holding;           // registering: routed frames wait in `held`
  bool paused;            // not read until `pausedOn` has room
  bool resumeQueued;      // on the router's list of senders to resume
  Credentials cred;
  // The peer's /proc/PID/comm, read once at connect; blanks, '=' and bytes
  // that are not printable ASCII are '_', and "-" when it was unreadable.
  char comm[16];
  int64_t acceptedAt;
  int64_t partialSince;  // when the frame cut at `in`'s start began
  size_t skipBytes;      // rest of a dropped frame, discarded unread
  int64_t quietUntil;    // end of holding, unless a frame ends it first
  int64_t holdingSince;  // when the current holding began
  int64_t pausedSince;   // when the current pause began
  // Paused longer than --pause-limit: its frames to full queues are dropped
  // instead of pausing it, until one of its frames finds room everywhere.
  bool pauseExpired;
  int64_t trimAt;  // when large emptied queue buffers are given back

  ByteQueue in;    // the unread tail of a frame, or frames a pause stopped
  ByteQueue out;   // bytes the socket has not taken yet
  ByteQueue held;  // frames waiting for registration to end

  // Pending pieces of the current pass, as indices into the router's list.
  int pieceHead;
  int pieceTail;
  size_t pieceBytes;

  // Pause: a sender waits on one destination; a destination lists its
  // waiting senders.
  Connection *pausedOn;
  Connection *waitHead;
  Connection *waitNext;
  Connection *resumeNext;  // the router's list of senders to resume

  // Monitor state.
  uint32_t monitorLost;       // lost since the last record it got
  uint64_t monitorLostTotal;  // lost since it connected
  bool wantsEvents;           // asked for "monitor events" (CVMON2)

  // Counters.
  uint64_t framesIn, bytesIn, framesOut, bytesOut;
  uint64_t dropQueueFull, dropDisconnected;
  uint64_t dropSpoofed, dropCore, dropNoMember, dropToSelf;
  uint64_t errAnswers;

  // Every open connection, or (once closed) the router's graveyard.
  Connection *prev;
  Connection *next;

  bool InGroup(uint8_t g) const {
    return g >= 128 && (groupBits[(g - 128) / 32] >> ((g - 128) % 32)) & 1u;
  }
};

}  // namespace rareroz

#endif  // RAREROZ_CONNECTION_H
