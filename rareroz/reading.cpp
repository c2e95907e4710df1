#include "reading.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "corvane.h"
#include "router_io.h"
#include "wire.h"

namespace rareroz {

namespace {

Outcome NoMemory(const char *why) {
  return Outcome::Close(CloseReason::kError, TRACE_ERR, why);
}

}  // namespace

Reader::~Reader() {
  free(buf_);
}

bool Reader::Start() {
  buf_ = static_cast<uint8_t *>(malloc(kReadBufferBytes));
  if (buf_ == nullptr) return false;
  cap_ = kReadBufferBytes;
  return true;
}

Outcome Reader::Read(Connection *c) {
  InputPart &input = c->input;
  if (input.skipBytes > 0) return Skip(c);
  size_t have = input.in.size();
  size_t pre = 0;      // bytes of the input queue moved to the buffer's start
  size_t bigNeed = 0;  // bytes read straight into the input queue
  bool hadPartial = have > 0;
  if (have > 0) {
    size_t frameLen = have >= 8 ? kHeader + Be32(input.in.data() + 4) : 0;
    if (frameLen > cap_ / 2) {
      bigNeed = frameLen - have;
      if (input.in.Reserve(bigNeed) == nullptr)
        return NoMemory("out of memory for a frame");
    } else {
      memcpy(buf_, input.in.data(), have);
      pre = have;
      input.in.Consume(have);
    }
  }

  ssize_t n;
  if (bigNeed > 0) {
    iovec iov[2];
    iov[0].iov_base = input.in.data() + input.in.size();
    iov[0].iov_len = bigNeed;
    iov[1].iov_base = buf_;
    iov[1].iov_len = cap_;
    n = routerIo.readv(c->fd, iov, 2);
  } else {
    n = routerIo.read(c->fd, buf_ + pre, cap_ - pre);
  }
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (pre > 0 && !input.in.Append(buf_, pre))
        return NoMemory("out of memory");
      return Outcome::Ok();
    }
    if (n < 0)
      return Outcome::Close(CloseReason::kError, TRACE_INFO, "read failed",
                            errno);
    return Outcome::Close(CloseReason::kEof, TRACE_INFO,
                          hadPartial ? "disconnected, half-sent frame discarded"
                                     : "disconnected");
  }

  size_t got = static_cast<size_t>(n);
  size_t inRead = 0;  // bytes of the buffer to route
  bool progress = false;
  if (bigNeed > 0) {
    if (got < bigNeed) {
      input.in.Commit(got);
      return Outcome::Ok();
    }
    input.in.Commit(bigNeed);
    inRead = got - bigNeed;
    // The large frame is routed without a flush of its own: the frames
    // read behind it follow in the same pass over the read buffer, whose
    // flush sends both, one write to a destination of both. The input
    // queue stays as it is until then.
    Pass big = routing_->RouteFrames(c, input.in.data(), input.in.size());
    if (big.closed || big.used == 0) {
      routing_->Flush();
      if (c->dead) return Outcome::Ok();
      // Paused on the large frame: everything read waits behind it.
      if (!input.in.Append(buf_, inRead)) return NoMemory("out of memory");
      return Outcome::Ok();
    }
    progress = true;
  } else {
    inRead = pre + got;
  }

  Pass pass = routing_->ProcessFrames(c, buf_, inRead);
  if (pass.closed) return Outcome::Ok();
  input.skipBytes = pass.skip;
  if (pass.used > 0) progress = true;
  return FinishRead(c, pass.used, inRead, bigNeed > 0, hadPartial, progress);
}

// Reads and discards the rest of a frame that is dropped, then goes on
// with what follows it in the same read.
Outcome Reader::Skip(Connection *c) {
  InputPart &input = c->input;
  ssize_t n = routerIo.read(c->fd, buf_, cap_);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Outcome::Ok();
    if (n < 0)
      return Outcome::Close(CloseReason::kError, TRACE_INFO, "read failed");
    return Outcome::Close(CloseReason::kEof, TRACE_INFO,
                          "disconnected in the middle of a dropped frame");
  }
  size_t got = static_cast<size_t>(n);
  size_t skip = got < input.skipBytes ? got : input.skipBytes;
  input.skipBytes -= skip;
  if (input.skipBytes > 0) {
    if (input.partialSince == 0) input.partialSince = clock_->now;
    clock_->Schedule(input.partialSince + opt_.partialTimeoutMs);
    return Outcome::Ok();
  }
  size_t inRead = got - skip;
  memmove(buf_, buf_ + skip, inRead);
  Pass pass = routing_->ProcessFrames(c, buf_, inRead);
  if (pass.closed) return Outcome::Ok();
  input.skipBytes = pass.skip;
  return FinishRead(c, pass.used, inRead, false, false, true);
}

// Keeps what is left of the read buffer (a cut frame, or frames a pause
// stopped) in the input queue.
Outcome Reader::FinishRead(Connection *c, size_t used, size_t inRead,
                           bool bigFrame, bool hadPartial, bool progress) {
  InputPart &input = c->input;
  int64_t now = clock_->now;
  if (bigFrame) input.in.Consume(input.in.size());
  if (input.skipBytes > 0) {
    if (input.partialSince == 0 || progress) input.partialSince = now;
    clock_->Schedule(input.partialSince + opt_.partialTimeoutMs);
  } else if (used < inRead) {
    if (!input.in.Append(buf_ + used, inRead - used))
      return NoMemory("out of memory");
    if (c->flow.paused) {
      input.partialSince = 0;
    } else if (!hadPartial || progress) {
      input.partialSince = now;
      clock_->Schedule(now + opt_.partialTimeoutMs);
    }
  } else {
    input.partialSince = 0;
  }
  return Outcome::Ok();
}

// c is no longer paused (Flow::NextResume).
Outcome Reader::Resume(Connection *c) {
  InputPart &input = c->input;
  Pass pass = routing_->ProcessFrames(c, input.in.data(), input.in.size());
  if (pass.closed) return Outcome::Ok();
  input.skipBytes = pass.skip;
  input.in.Consume(pass.used);
  // The time a half frame may wait starts afresh: the pause was the
  // router's doing, not the sender's.
  if (!c->flow.paused) {
    if (!input.in.empty() || input.skipBytes > 0) {
      input.partialSince = clock_->now;
      clock_->Schedule(clock_->now + opt_.partialTimeoutMs);
    } else {
      input.partialSince = 0;
    }
  }
  return output_->UpdateEvents(c);
}

}  // namespace rareroz
