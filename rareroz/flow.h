// Flow: a sender paused on a destination whose queue is full, the pause's
// limit, and the senders to resume. Bookkeeping only: no I/O, no closing;
// the loop resumes the senders it hands out (NextResume).
//
// Two modules that send to each other can each be blocked in a send while
// the other's queue is full, and neither reads what it is sent (the
// library's reader waits for the lock the blocked send holds): both stay
// paused for ever. A pause is therefore bounded: once it is over the limit
// the sender resumes, and its frames for full queues are dropped (counted
// as queue-full drops) until one of them finds room everywhere.
#ifndef RAREROZ_FLOW_H
#define RAREROZ_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include "connection.h"

namespace rareroz {

class Flow {
 public:
  // sender waits for room on dest.
  void Pause(Connection *sender, Connection *dest, int64_t now);
  // The pause went on too long: sender stops waiting and is resumed; its
  // frames for full queues are dropped until one finds room everywhere.
  // Returns the destination it waited on, or nullptr.
  Connection *Expire(Connection *sender);
  // A frame of sender's found room everywhere: an expired pause is over,
  // and the next full queue pauses it again.
  void FoundRoom(Connection *sender) { sender->flow.pauseExpired = false; }
  // dest holds queued bytes now: at or below half of limit its waiters go
  // on.
  void Drained(Connection *dest, size_t queued, size_t limit) {
    if (!dest->flow.waiters.Empty() && queued <= limit / 2) Wake(dest);
  }
  // Every sender paused on dest is queued to resume.
  void Wake(Connection *dest);
  // The next sender to resume, no longer paused, or nullptr; senders woken
  // while others resume join the end.
  Connection *NextResume() {
    Connection *c = resume_.PopFront();
    if (c != nullptr) c->flow.paused = false;
    return c;
  }
  bool ResumeQueued(Connection *c) const { return resume_.Contains(c); }
  // c is closing: its waiters go on (their frames for it now get the
  // answer for an absent module), and no list names it any more.
  void Forget(Connection *c);

 private:
  void QueueResume(Connection *c);

  ResumeList resume_ = {};
};

}  // namespace rareroz

#endif  // RAREROZ_FLOW_H
