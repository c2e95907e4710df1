#include "flow.h"

namespace rareroz {

void Flow::Pause(Connection *sender, Connection *dest, int64_t now) {
  FlowPart &f = sender->flow;
  f.paused = true;
  f.pausedOn = dest;
  f.pausedSince = now;
  dest->flow.waiters.PushFront(sender);
}

Connection *Flow::Expire(Connection *sender) {
  FlowPart &f = sender->flow;
  Connection *dest = f.pausedOn;
  WaitList::Unlink(sender);
  f.pausedOn = nullptr;
  f.pauseExpired = true;
  QueueResume(sender);
  return dest;
}

void Flow::Wake(Connection *dest) {
  while (Connection *w = dest->flow.waiters.PopFront()) {
    w->flow.pausedOn = nullptr;
    QueueResume(w);
  }
}

void Flow::QueueResume(Connection *c) {
  if (!resume_.Contains(c)) resume_.PushBack(c);
}

void Flow::Forget(Connection *c) {
  Wake(c);
  if (resume_.Contains(c)) resume_.Remove(c);
  WaitList::Unlink(c);
  c->flow.pausedOn = nullptr;
}

}  // namespace rareroz
