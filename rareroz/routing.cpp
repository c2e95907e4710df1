// Routing a frame: to one module, a group or all modules, and the error
// answers for a module that is not there; what a full output queue means
// under each --full-queue policy.
#include <string.h>

#include "connection.h"
#include "corvane.h"
#include "router.h"
#include "wire.h"

namespace rareroz {

namespace {

// Ids of the module table answer "unavailable", others "not found".
bool IsKnownModule(uint8_t id) {
  // An id missing from the module table is recognised by its text: it gets the same string as -1.
  return strcmp(getStringIpcModule(id), getStringIpcModule(-1)) != 0;
}

}  // namespace

Router::Step Router::Route(Connection *c, const uint8_t *frame, size_t len) {
  uint8_t dst = frame[3];
  // The targets are gathered in a list of their own because closing a full module below erases it
  // from members_.
  targets_.Clear();
  if (dst < 128) {
    Connection *d = byId_[dst];
    if (d == nullptr) {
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
    if (d == c) {
      ++stats_.dropToSelf;
      ++c->dropToSelf;
      return Step::kDone;
    }
    targets_.Push(d);
  } else if (dst == eGrpAllModules) {
    // Starts at 1 because id 0 marks a connection that has not registered.
    for (int id = 1; id < 128; ++id) {
      Connection *d = byId_[id];
      if (d != nullptr && d != c) targets_.Push(d);
    }
  } else if (dst == 255) {
    ++stats_.errModuleNotFound;
    SendError(c, frame, eErrModuleNotFound, dst);
    return Step::kDone;
  } else {
    // members_ has 126 entries, 128 mapping to 0 and 253 to 125, so the all-modules group and 255
    // must be handled before this.
    for (Connection *d : members_[dst - 128])
      if (d != c) targets_.Push(d);
  }
  if (targets_.Empty()) {
    ++stats_.dropNoMember;
    ++c->dropNoMember;
    return Step::kDone;
  }

  // Every target is checked before the first delivery. If the third of three is full, none has the
  // frame yet, so routing it again after the pause sends no duplicates. Once the sender's pause
  // has expired, the frame goes to those with room and is dropped for the rest.
  if (opt_.fullQueue == FullQueuePolicy::kPause && !c->pauseExpired) {
    for (Connection *d : targets_) {
      if (!Room(d, len)) {
        Pause(c, d);
        return Step::kPaused;
      }
    }
  }
  bool delivered = false;
  bool anyFull = false;
  for (Connection *d : targets_) {
    if (d->dead) continue;
    if (!Room(d, len)) {
      anyFull = true;
      if (opt_.fullQueue == FullQueuePolicy::kDisconnect) {
        ++stats_.dropDisconnected;
        ++d->dropDisconnected;
        ++stats_.closedQueueFull;
        CloseConnection(d, CloseReason::kQueueFull, TRACE_WARN,
                        "output queue full, cut off");
      } else {
        ++stats_.dropQueueFull;
        ++d->dropQueueFull;
        if (c->pauseExpired) ++stats_.pauseLimitDrops;
      }
      continue;
    }
    Deliver(d, frame, len, false);
    ++stats_.deliveries;
    delivered = true;
  }
  // A frame that found room everywhere ends the sender's overlong pause.
  if (c->pauseExpired && !anyFull) c->pauseExpired = false;
  // Counted once per frame: 100 bytes to three modules add 3 to deliveries, but 1 and 100 here.
  if (delivered) {
    ++stats_.framesRouted;
    stats_.bytesRouted += len;
    MonitorCopy(frame, len);
  }
  return Step::kDone;
}

void Router::SendError(Connection *c, const uint8_t *frame, int code,
                       uint8_t id) {
  uint8_t *f = GeneratedFrame(kHeader + 4);
  f[0] = kMagic0;
  f[1] = kMagic1;
  f[2] = eModIpcCore;
  f[3] = c->id;
  PutBe32(f + 4, 4);
  // Bytes 8 to 11 of the refused frame go back unchanged, so frame must hold at least 12 bytes.
  memcpy(f + 8, frame + 8, 4);
  f[12] = eIpcErr;
  f[13] = 0;
  // The code travels as one signed byte, so -1 is sent as 0xFF.
  f[14] = static_cast<uint8_t>(static_cast<int8_t>(code));
  f[15] = id;
  ++c->errAnswers;
  MonitorCopy(f, kHeader + 4);
  DeliverGenerated(c, f, kHeader + 4, false);
}
}  // namespace rareroz
