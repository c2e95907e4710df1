// Keeps a thread's cancellation away from a stretch of library code.
//
// A module may cancel any of its threads, also one inside a send or a
// registration. Those hold sendMutex or peerMutex across calls that are
// cancellation points (the write, the reads, the trace lines); a thread
// cancelled there would end with the lock held, and every sender, or every
// take that reads the link and the reader, would wait for it for good. Such a
// stretch runs with cancellation disabled: a cancel that comes meanwhile stays
// pending and takes effect at the caller's next cancellation point, once the
// library has let go of everything. The caller's own state comes back as it
// was, so guards nest.
#ifndef CORVANE_PEER_CANCEL_GUARD_H
#define CORVANE_PEER_CANCEL_GUARD_H

#include <pthread.h>

class CancelGuard {
 public:
  CancelGuard() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_); }
  ~CancelGuard() { pthread_setcancelstate(saved_, nullptr); }
  CancelGuard(const CancelGuard &) = delete;
  CancelGuard &operator=(const CancelGuard &) = delete;

 private:
  int saved_ = PTHREAD_CANCEL_ENABLE;
};

#endif  // CORVANE_PEER_CANCEL_GUARD_H
