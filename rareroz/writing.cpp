// Writing: the pending pieces of a pass (pending_pieces.h), the output
// queues and their bounds, writing as sockets drain, and pausing a sender
// on a full queue and resuming it.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "connection.h"
#include "corvane.h"
#include "router.h"
#include "text.h"

namespace rareroz {

size_t Router::Queued(const Connection *c) const {
  return c->out.size() + c->pieceBytes + c->held.size();
}

// A frame fits when the queue stays within its bound, and always into an
// empty queue, so that a frame larger than the bound still goes through.
bool Router::Room(const Connection *c, size_t len) const {
  size_t q = Queued(c);
  return q == 0 || q + len <= opt_.queueLimit;
}

uint8_t *Router::GeneratedFrame(size_t len) {
  if (pending_.generatedUsed + len > sizeof pending_.generated) FlushAll();
  uint8_t *f = pending_.generated + pending_.generatedUsed;
  pending_.generatedUsed += len;
  return f;
}

void Router::DeliverGenerated(Connection *d, const uint8_t *frame, size_t len,
                              bool reply) {
  if (!Room(d, len)) {
    if (reply) {
      // A module that asks and asks without reading its replies.
      ++stats_.closedQueueFull;
      CloseConnection(d, CloseReason::kQueueFull, TRACE_WARN,
                      "reads no replies; output queue full");
    } else {
      ++stats_.dropQueueFull;
      ++d->dropQueueFull;
    }
    return;
  }
  Deliver(d, frame, len, reply);
}

void Router::Deliver(Connection *d, const uint8_t *frame, size_t len,
                     bool reply) {
  ++d->framesOut;
  d->bytesOut += len;
  if (d->holding && !reply) {
    if (!d->held.Append(frame, len))
      CloseConnection(d, CloseReason::kError, TRACE_ERR,
                      "out of memory for held frames");
    return;
  }
  if (!d->out.empty()) {
    if (!d->out.Append(frame, len))
      CloseConnection(d, CloseReason::kError, TRACE_ERR,
                      "out of memory for its queue");
    return;
  }
  // Frames that follow each other in the buffer they were read into (a run
  // of one read to the same destination) go out as one piece.
  if (d->pieceTail >= 0) {
    PendingPieces::Piece &tail = pending_.pieces[d->pieceTail];
    if (tail.data + tail.len == frame) {
      tail.len += len;
      d->pieceBytes += len;
      return;
    }
  }
  if (pending_.pieceCount == PendingPieces::kMaxPieces) FlushAll();
  int index = static_cast<int>(pending_.pieceCount++);
  pending_.pieces[index] = PendingPieces::Piece{frame, len, -1};
  if (d->pieceTail >= 0) {
    pending_.pieces[d->pieceTail].next = index;
  } else {
    d->pieceHead = index;
  }
  d->pieceTail = index;
  d->pieceBytes += len;
  if (!d->dirty) {
    d->dirty = true;
    pending_.dirty[pending_.dirtyCount++] = d;
  }
}

void Router::FlushConn(Connection *d) {
  if (d->pieceHead < 0) return;
  iovec iov[PendingPieces::kMaxPieces];
  int count = 0;
  for (int i = d->pieceHead; i >= 0; i = pending_.pieces[i].next) {
    iov[count].iov_base = const_cast<uint8_t *>(pending_.pieces[i].data);
    iov[count].iov_len = pending_.pieces[i].len;
    ++count;
  }
  d->pieceHead = d->pieceTail = -1;
  d->pieceBytes = 0;

  size_t written = 0;
  if (d->out.empty()) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(d->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        char why[96];
        FormatInto(why, sizeof why, "write failed: %s", strerror(errno));
        CloseConnection(d, CloseReason::kError, TRACE_INFO, why);
        return;
      }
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
    if (!d->out.Append(static_cast<uint8_t *>(iov[i].iov_base) + written,
                       l - written)) {
      CloseConnection(d, CloseReason::kError, TRACE_ERR,
                      "out of memory for its queue");
      return;
    }
    written = 0;
  }
  if (!d->out.empty()) UpdateEvents(d);
  CheckResume(d);
}

void Router::FlushAll() {
  for (size_t i = 0; i < pending_.dirtyCount; ++i) {
    Connection *d = pending_.dirty[i];
    d->dirty = false;
    if (!d->dead) FlushConn(d);
  }
  pending_.dirtyCount = 0;
  pending_.pieceCount = 0;
  pending_.generatedUsed = 0;
  if (monitorsDirty_) {
    monitorsDirty_ = false;
    for (size_t i = 0; i < monitors_.Size(); ++i) {
      Connection *m = monitors_[i];
      if (!m->dead && !m->out.empty() && (m->events & EPOLLOUT) == 0)
        WriteOut(m);
    }
  }
}

void Router::WriteOut(Connection *c) {
  if (!c->out.empty()) {
    ssize_t n =
        send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        char why[96];
        FormatInto(why, sizeof why, "write failed: %s", strerror(errno));
        CloseConnection(c, CloseReason::kError, TRACE_INFO, why);
        return;
      }
    } else {
      c->out.Consume(static_cast<size_t>(n));
    }
  }
  if (c->out.empty() && c->closeAfterFlush) {
    CloseConnection(c, CloseReason::kAdmin, TRACE_DBG, "answered");
    return;
  }
  UpdateEvents(c);
  CheckResume(c);
}

void Router::UpdateEvents(Connection *c) {
  if (c->dead) return;
  uint32_t want = 0;
  if (!c->paused && c->kind != kAdminStatus) want |= EPOLLIN;
  if (!c->out.empty()) want |= EPOLLOUT;
  if (want == c->events) return;
  c->events = want;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Router::Pause(Connection *sender, Connection *dest) {
  ++stats_.pauses;
  sender->paused = true;
  sender->partialSince = 0;
  sender->pausedOn = dest;
  sender->pausedSince = now_;
  sender->waitNext = dest->waitHead;
  dest->waitHead = sender;
  Schedule(now_ + opt_.pauseLimitMs);
  UpdateEvents(sender);
}

// Two modules that send to each other can each be blocked in a send while
// the other's queue is full, and neither reads what it is sent (the
// library's reader waits for the lock the blocked send holds): both stay
// paused for ever. A pause is therefore bounded: once it is over the limit
// the sender resumes, and its frames for full queues are dropped (counted
// as queue-full drops) until one of them finds room everywhere.
void Router::ExpirePause(Connection *sender) {
  Connection *dest = sender->pausedOn;
  if (dest != nullptr) {
    Connection **link = &dest->waitHead;
    while (*link != nullptr && *link != sender) link = &(*link)->waitNext;
    if (*link == sender) *link = sender->waitNext;
    sender->waitNext = nullptr;
    sender->pausedOn = nullptr;
  }
  sender->pauseExpired = true;
  AppTrace(TRACE_WARN,
           "module %u (%s) pid %d: paused for more than %u ms on module %u; "
           "its frames for full queues are dropped until one finds room\n",
           sender->id, getStringIpcModule(sender->id),
           static_cast<int>(sender->cred.pid), opt_.pauseLimitMs,
           dest != nullptr ? dest->id : 0);
  QueueResume(sender);
}

void Router::CheckResume(Connection *dest) {
  if (dest->waitHead == nullptr || Queued(dest) > opt_.queueLimit / 2) return;
  WakeWaiters(dest);
}

// Every sender paused on dest is queued to resume reading.
void Router::WakeWaiters(Connection *dest) {
  for (Connection *w = dest->waitHead; w != nullptr;) {
    Connection *next = w->waitNext;
    w->waitNext = nullptr;
    w->pausedOn = nullptr;
    QueueResume(w);
    w = next;
  }
  dest->waitHead = nullptr;
}

void Router::QueueResume(Connection *w) {
  if (w->resumeQueued) return;
  w->resumeQueued = true;
  w->resumeNext = nullptr;
  if (resumeLast_ != nullptr) {
    resumeLast_->resumeNext = w;
  } else {
    resumeFirst_ = w;
  }
  resumeLast_ = w;
}

void Router::ProcessResumes() {
  // Senders woken while these resume join the end of the list.
  while (resumeFirst_ != nullptr) {
    Connection *c = resumeFirst_;
    resumeFirst_ = c->resumeNext;
    if (resumeFirst_ == nullptr) resumeLast_ = nullptr;
    c->resumeNext = nullptr;
    c->resumeQueued = false;
    if (!c->dead) ResumeSender(c);
    NoteSpareMemory(c);
  }
}

// Routes the frames a pause stopped, from the connection's own queue.
void Router::ResumeSender(Connection *c) {
  c->paused = false;
  size_t used = ProcessFrames(c, c->in.data(), c->in.size());
  if (c->dead) return;
  c->in.Consume(used);
  // The time a half frame may wait starts afresh: the pause was the
  // router's doing, not the sender's.
  if (!c->paused) {
    if (!c->in.empty() || c->skipBytes > 0) {
      c->partialSince = now_;
      Schedule(now_ + opt_.partialTimeoutMs);
    } else {
      c->partialSince = 0;
    }
  }
  UpdateEvents(c);
}
}  // namespace rareroz
