#include "output.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>

#include "corvane.h"
#include "router_io.h"

namespace rareroz {

namespace {

Outcome NoMemory() {
  return Outcome::Close(CloseReason::kError, TRACE_ERR,
                        "out of memory for its queue");
}

Outcome WriteFailed(int err) {
  return Outcome::Close(CloseReason::kError, TRACE_INFO, "write failed", err);
}

}  // namespace

uint8_t *Output::GeneratedFrame(size_t len) {
  if (pending_.generatedUsed + len > sizeof pending_.generated) FlushAll();
  uint8_t *f = pending_.generated + pending_.generatedUsed;
  pending_.generatedUsed += len;
  return f;
}

Outcome Output::Deliver(Connection *d, const uint8_t *frame, size_t len,
                        bool reply) {
  OutputPart &o = d->output;
  ++d->count.framesOut;
  d->count.bytesOut += len;
  if (o.holding && !reply) {
    if (!o.held.Append(frame, len))
      return Outcome::Close(CloseReason::kError, TRACE_ERR,
                            "out of memory for held frames");
    return Outcome::Ok();
  }
  if (!o.out.empty())
    return o.out.Append(frame, len) ? Outcome::Ok() : NoMemory();
  // Frames that follow each other in the buffer they were read into (a run
  // of one read to the same destination) go out as one piece.
  if (o.pieceTail >= 0) {
    PendingPieces::Piece &tail = pending_.pieces[o.pieceTail];
    if (tail.data + tail.len == frame) {
      tail.len += len;
      o.pieceBytes += len;
      return Outcome::Ok();
    }
  }
  if (pending_.pieceCount == PendingPieces::kMaxPieces) FlushAll();
  int index = static_cast<int>(pending_.pieceCount++);
  pending_.pieces[index] = PendingPieces::Piece{frame, len, -1};
  if (o.pieceTail >= 0) {
    pending_.pieces[o.pieceTail].next = index;
  } else {
    o.pieceHead = index;
  }
  o.pieceTail = index;
  o.pieceBytes += len;
  if (!o.dirty) {
    o.dirty = true;
    pending_.dirty[pending_.dirtyCount++] = d;
  }
  return Outcome::Ok();
}

Outcome Output::FlushConn(Connection *d) {
  OutputPart &o = d->output;
  if (o.pieceHead < 0) return Outcome::Ok();
  iovec iov[PendingPieces::kMaxPieces];
  int count = 0;
  for (int i = o.pieceHead; i >= 0; i = pending_.pieces[i].next) {
    iov[count].iov_base = const_cast<uint8_t *>(pending_.pieces[i].data);
    iov[count].iov_len = pending_.pieces[i].len;
    ++count;
  }
  o.pieceHead = o.pieceTail = -1;
  o.pieceBytes = 0;

  size_t written = 0;
  if (o.out.empty()) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = routerIo.sendmsg(d->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return WriteFailed(errno);
    } else {
      written = static_cast<size_t>(n);
    }
  }
  // What the socket did not take is copied; the pieces point into buffers
  // that are about to be reused.
  for (int i = 0; i < count; ++i) {
    size_t l = iov[i].iov_len;
    if (written >= l) {
      written -= l;
      continue;
    }
    if (!o.out.Append(static_cast<uint8_t *>(iov[i].iov_base) + written,
                      l - written))
      return NoMemory();
    written = 0;
  }
  if (!o.out.empty()) {
    Outcome e = UpdateEvents(d);
    if (!e.ok()) return e;
  }
  flow_->Drained(d, Queued(d), opt_.queueLimit);
  return Outcome::Ok();
}

bool Output::FlushToFit(Connection *d, size_t len) {
  if (d->output.pieceBytes == 0 || !d->output.out.empty()) return false;
  Outcome o = FlushConn(d);
  if (!o.ok()) {
    Fail(d, o);
    return true;
  }
  return Room(d, len);
}

void Output::FlushAll() {
  for (size_t i = 0; i < pending_.dirtyCount; ++i) {
    Connection *d = pending_.dirty[i];
    d->output.dirty = false;
    if (d->dead) continue;
    Outcome o = FlushConn(d);
    if (!o.ok()) Fail(d, o);
  }
  pending_.dirtyCount = 0;
  pending_.pieceCount = 0;
  pending_.generatedUsed = 0;
}

Outcome Output::WriteOut(Connection *c) {
  OutputPart &o = c->output;
  if (!o.out.empty()) {
    ssize_t n = routerIo.send(c->fd, o.out.data(), o.out.size(),
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return WriteFailed(errno);
    } else {
      o.out.Consume(static_cast<size_t>(n));
    }
  }
  if (o.out.empty() && o.closeAfterFlush)
    return Outcome::Close(CloseReason::kAdmin, TRACE_DBG, "answered");
  Outcome e = UpdateEvents(c);
  if (!e.ok()) return e;
  flow_->Drained(c, Queued(c), opt_.queueLimit);
  return Outcome::Ok();
}

Outcome Output::UpdateEvents(Connection *c) {
  if (c->dead) return Outcome::Ok();
  uint32_t want = 0;
  if (!c->flow.paused && c->kind != kAdminStatus) want |= EPOLLIN;
  if (!c->output.out.empty()) want |= EPOLLOUT;
  if (want == c->output.events) return Outcome::Ok();
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  if (routerIo.epollCtl(epfd_, EPOLL_CTL_MOD, c->fd, &ev) != 0)
    return Outcome::Close(CloseReason::kError, TRACE_ERR, "epoll_ctl failed",
                          errno);
  c->output.events = want;
  return Outcome::Ok();
}

void Output::Hold(Connection *c, int64_t now, int64_t until) {
  OutputPart &o = c->output;
  if (!o.holding) o.holdingSince = now;
  o.holding = true;
  o.quietUntil = until;
}

Outcome Output::EndHolding(Connection *c) {
  OutputPart &o = c->output;
  if (!o.holding) return Outcome::Ok();
  o.holding = false;
  o.quietUntil = 0;
  o.holdingSince = 0;
  if (o.held.empty()) return Outcome::Ok();
  Outcome r = FlushConn(c);  // replies still pending go first
  if (!r.ok()) return r;
  if (o.out.empty()) {
    o.out.Swap(o.held);
  } else if (!o.out.Append(o.held.data(), o.held.size())) {
    return NoMemory();
  }
  o.held.Clear();
  return WriteOut(c);
}

Connection *Output::NextFailed(Outcome *why) {
  Connection *c = failed_.PopFront();
  if (c != nullptr) *why = c->output.failure;
  return c;
}

void Output::Fail(Connection *c, const Outcome &why) {
  if (failed_.Contains(c)) return;
  c->output.failure = why;
  failed_.PushBack(c);
}

}  // namespace rareroz
