// Reading bus connections and cutting their byte streams into frames: the
// shared read buffer, a frame cut by a read, a frame too large for the
// buffer, and frames that are dropped on their header alone.
#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "connection.h"
#include "corvane.h"
#include "router.h"
#include "text.h"
#include "wire.h"

namespace rareroz {

void Router::ReadBus(Connection *c) {
  if (c->skipBytes > 0) {
    SkipInput(c);
    return;
  }
  size_t have = c->in.size();
  size_t pre = 0;      // bytes of c->in moved to the read buffer's start
  size_t bigNeed = 0;  // bytes read straight into c->in
  bool hadPartial = have > 0;
  if (have > 0) {
    size_t frameLen = have >= 8 ? kHeader + Be32(c->in.data() + 4) : 0;
    if (frameLen > readCap_ / 2) {
      bigNeed = frameLen - have;
      if (c->in.Reserve(bigNeed) == nullptr) {
        CloseConnection(c, CloseReason::kError, TRACE_ERR,
                        "out of memory for a frame");
        return;
      }
    } else {
      memcpy(readBuf_, c->in.data(), have);
      pre = have;
      c->in.Consume(have);
    }
  }

  ssize_t n;
  if (bigNeed > 0) {
    iovec iov[2];
    iov[0].iov_base = c->in.data() + c->in.size();
    iov[0].iov_len = bigNeed;
    iov[1].iov_base = readBuf_;
    iov[1].iov_len = readCap_;
    n = readv(c->fd, iov, 2);
  } else {
    n = read(c->fd, readBuf_ + pre, readCap_ - pre);
  }
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (pre > 0) c->in.Append(readBuf_, pre);
      return;
    }
    char why[96];
    if (n == 0) {
      FormatInto(why, sizeof why, "disconnected%s",
                 hadPartial ? ", half-sent frame discarded" : "");
    } else {
      FormatInto(why, sizeof why, "read failed: %s", strerror(errno));
    }
    CloseConnection(c, n == 0 ? CloseReason::kEof : CloseReason::kError,
                    TRACE_INFO, why);
    return;
  }

  size_t got = static_cast<size_t>(n);
  size_t inRead = 0;  // bytes of readBuf_ to route
  bool progress = false;
  if (bigNeed > 0) {
    if (got < bigNeed) {
      c->in.Commit(got);
      return;
    }
    c->in.Commit(bigNeed);
    inRead = got - bigNeed;
    // The large frame is routed without a flush of its own: the frames
    // read behind it follow in the same pass over the read buffer, whose
    // flush sends both, one write to a destination of both. c->in stays
    // as it is until then.
    size_t used = RouteFrames(c, c->in.data(), c->in.size());
    if (c->dead || used == 0) {
      FlushAll();
      if (c->dead) return;
      // Paused on the large frame: everything read waits behind it.
      if (!c->in.Append(readBuf_, inRead))
        CloseConnection(c, CloseReason::kError, TRACE_ERR, "out of memory");
      return;
    }
    progress = true;
  } else {
    inRead = pre + got;
  }

  size_t used = ProcessFrames(c, readBuf_, inRead);
  if (c->dead) return;
  if (used > 0) progress = true;
  FinishRead(c, used, inRead, bigNeed > 0, hadPartial, progress);
}

// Reads and discards the rest of a frame that is dropped, then goes on
// with what follows it in the same read.
void Router::SkipInput(Connection *c) {
  ssize_t n = read(c->fd, readBuf_, readCap_);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    CloseConnection(c, n == 0 ? CloseReason::kEof : CloseReason::kError,
                    TRACE_INFO,
                    n == 0 ? "disconnected in the middle of a dropped frame"
                           : "read failed");
    return;
  }
  size_t got = static_cast<size_t>(n);
  size_t skip = got < c->skipBytes ? got : c->skipBytes;
  c->skipBytes -= skip;
  if (c->skipBytes > 0) {
    c->partialSince = c->partialSince != 0 ? c->partialSince : now_;
    Schedule(c->partialSince + opt_.partialTimeoutMs);
    return;
  }
  size_t inRead = got - skip;
  memmove(readBuf_, readBuf_ + skip, inRead);
  size_t used = ProcessFrames(c, readBuf_, inRead);
  if (c->dead) return;
  FinishRead(c, used, inRead, false, false, true);
}

// Writes what the read's frames produced and keeps what is left of the
// read buffer (a cut frame, or frames a pause stopped) in c->in.
void Router::FinishRead(Connection *c, size_t used, size_t inRead,
                        bool bigFrame, bool hadPartial, bool progress) {
  if (bigFrame) c->in.Consume(c->in.size());
  if (c->skipBytes > 0) {
    if (c->partialSince == 0 || progress) c->partialSince = now_;
    Schedule(c->partialSince + opt_.partialTimeoutMs);
  } else if (used < inRead) {
    if (!c->in.Append(readBuf_ + used, inRead - used)) {
      CloseConnection(c, CloseReason::kError, TRACE_ERR, "out of memory");
      return;
    }
    if (!c->paused && (!hadPartial || progress)) {
      c->partialSince = now_;
      Schedule(now_ + opt_.partialTimeoutMs);
    }
  } else {
    c->partialSince = 0;
  }
}

size_t Router::ProcessFrames(Connection *c, const uint8_t *buf, size_t len) {
  size_t used = RouteFrames(c, buf, len);
  // The frames' pieces point into buf (pending_pieces.h).
  FlushAll();
  return used;
}

size_t Router::RouteFrames(Connection *c, const uint8_t *buf, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    const uint8_t *h = buf + pos;
    size_t rem = len - pos;
    if (h[0] != kMagic0 || (rem >= 2 && h[1] != kMagic1)) {
      ++stats_.closedBadMagic;
      CloseConnection(c, CloseReason::kBadMagic, TRACE_WARN,
                      "wrong magic, connection closed");
      return pos;
    }
    if (rem < 8) break;
    uint32_t msgLen = Be32(h + 4);
    if (msgLen > opt_.maxMsgLen) {
      ++stats_.closedTooLong;
      char why[96];
      FormatInto(why, sizeof why, "msg_len %u above the limit %u, closed",
                 msgLen, opt_.maxMsgLen);
      CloseConnection(c, CloseReason::kTooLong, TRACE_WARN, why);
      return pos;
    }
    size_t frameLen = kHeader + msgLen;
    if (rem < frameLen) {
      if (rem >= kHeader && DropFrame(c, h, frameLen, false)) {
        if (c->dead) return pos;
        ++c->framesIn;
        c->bytesIn += frameLen;
        c->skipBytes = frameLen - rem;
        return len;
      }
      break;
    }
    if (HandleFrame(c, h, frameLen) == Step::kPaused) return pos;
    if (c->dead) return pos;
    ++c->framesIn;
    c->bytesIn += frameLen;
    pos += frameLen;
  }
  return pos;
}

// Applies the rules that drop a frame on its header alone, counting it.
// complete is false while only the header has arrived: a frame that would
// be dropped is then skipped as it comes in, never buffered.
bool Router::DropFrame(Connection *c, const uint8_t *frame, size_t len,
                       bool complete) {
  uint8_t src = frame[2];
  if (frame[3] == eModIpcCore) {
    if (len == kHeader + 2 && (!complete || frame[12] == 0)) return false;
    EndHolding(c);
    ++stats_.dropCore;
    ++c->dropCore;
    AppTrace(TRACE_DBG, "frame to the router from %u dropped\n", src);
    return true;
  }
  if (c->id == 0) {
    ++stats_.dropUnregistered;
    return true;
  }
  EndHolding(c);
  if (src != c->id) {
    ++stats_.dropSpoofed;
    ++c->dropSpoofed;
    AppTrace(TRACE_DBG, "module %u sent a frame as %u: dropped\n", c->id, src);
    return true;
  }
  return false;
}

Router::Step Router::HandleFrame(Connection *c, const uint8_t *frame,
                                 size_t len) {
  if (DropFrame(c, frame, len, true) || c->dead) return Step::kDone;
  if (frame[3] == eModIpcCore) {
    Register(c, frame);
    return Step::kDone;
  }
  return Route(c, frame, len);
}

}  // namespace rareroz
