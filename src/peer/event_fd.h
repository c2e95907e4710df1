// The event descriptor of corvane_ext.h, as the link sees it: the hooks it
// calls where a message enters the receive queue, where a take comes back
// empty, where the link fails, starts and stops.
//
// The descriptor exists only once a module has asked for it; until then a
// queued message costs one relaxed load of linkEventFd. The load in
// NoteMessagesQueued is made with peerMutex held (every put into rxQueue is),
// and the descriptor is published with peerMutex held while a link runs,
// so that a put either sees the descriptor or comes before its publication,
// whose first count covers that put's message.
#ifndef CORVANE_PEER_EVENT_FD_H
#define CORVANE_PEER_EVENT_FD_H

#include <stdint.h>

#include "sync/atomic.h"

// The descriptor, or -1 until a module asks for it; never closed.
extern Atomic<int> linkEventFd;

// Adds count (at least 1) to the descriptor's count: it becomes readable.
void SignalLinkEvent(uint32_t count = 1);

// count messages were put into rxQueue. Call with peerMutex held. Out of
// line: its callers are a pass and a registration reply, not a take.
void NoteMessagesQueued(uint32_t count);

// A take of the receive queue returned NULL; when counts remain (the take
// met a slot that overwriting emptied, with messages behind it), the
// descriptor becomes readable again so that the loop comes back for them.
void RecheckAfterEmptyTake();

inline void *NoteTaken(void *msg) {
  if (msg == nullptr && linkEventFd.Load(MemoryOrder::kRelaxed) >= 0) {
    RecheckAfterEmptyTake();
  }
  return msg;
}

// The link failed (not during a stop): corvane_link_up() turns 0 and the
// descriptor readable, and it stays readable until the next start or stop.
void NoteLinkFailed();

// A start, just before the reader thread runs: the link is up, and the
// descriptor readable only for the messages registration kept in the ring.
void OpenLinkEvent();

// The end of a stop: the link is down, not failed, the count 0.
void CloseLinkEvent();

#endif  // CORVANE_PEER_EVENT_FD_H
