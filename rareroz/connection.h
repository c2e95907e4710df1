// One accepted connection: a module's bus link, or a client of the admin
// socket (a status request or a monitor).
#ifndef RAREROZ_CONNECTION_H
#define RAREROZ_CONNECTION_H

#include <stdint.h>

#include "byte_queue.h"
#include "policy.h"

namespace rareroz {

enum ConnectionKind {
  kBus = 0,
  kAdminRequest = 1,  // admin client that has not sent its request line yet
  kAdminStatus = 2,   // status answer queued; closed once it is written
  kMonitor = 3,
};

struct Connection {
  int fd = -1;
  int kind = kBus;
  uint32_t events = 0;  // what epoll watches now
  bool dead = false;    // closed; freed at the end of the loop's pass
  bool dirty = false;   // on the router's list of pending writes
  bool closeAfterFlush = false;

  // Bus state.
  uint8_t id = 0;              // bound module id; 0 until registered
  uint32_t groupBits[4] = {};  // joined groups, bit (g - 128)
  bool holding = false;        // registering: routed frames wait in `held`
  bool paused = false;         // not read until `pausedOn` has room
  bool resumeQueued = false;
  Credentials cred;
  int64_t acceptedAt = 0;
  int64_t partialSince = 0;  // when the frame cut at `in`'s start began
  size_t skipBytes = 0;      // rest of a dropped frame, discarded unread
  int64_t quietUntil = 0;    // end of holding, unless a frame ends it first
  int64_t trimAt = 0;        // when large emptied queue buffers are given back

  ByteQueue in;    // the unread tail of a frame, or frames a pause stopped
  ByteQueue out;   // bytes the socket has not taken yet
  ByteQueue held;  // frames waiting for registration to end

  // Pending pieces of the current read, as indices into the router's list.
  int pieceHead = -1;
  int pieceTail = -1;
  size_t pieceBytes = 0;

  // Pause: a sender waits on one destination; a destination lists its
  // waiting senders.
  Connection *pausedOn = nullptr;
  Connection *waitHead = nullptr;
  Connection *waitNext = nullptr;

  // Monitor state.
  uint32_t monitorLost = 0;

  // Counters.
  uint64_t framesIn = 0, bytesIn = 0, framesOut = 0, bytesOut = 0;
  uint64_t dropQueueFull = 0, dropDisconnected = 0;
  uint64_t dropSpoofed = 0, dropCore = 0, dropNoMember = 0, dropToSelf = 0;
  uint64_t errAnswers = 0;

  Connection *prev = nullptr;
  Connection *next = nullptr;

  bool InGroup(uint8_t g) const {
    return g >= 128 && (groupBits[(g - 128) / 32] >> ((g - 128) % 32)) & 1u;
  }
};

}  // namespace rareroz

#endif  // RAREROZ_CONNECTION_H
