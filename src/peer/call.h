// corvane_call as the take paths see it: the calls that wait for their
// answer, and the messages a call took from the receive queue on its way to
// the answer and keeps, in arrival order, for the module's next takes.
//
// Who gets a message while calls wait. A caller takes from the receive
// queue itself, in slices (call.cpp), and so may any other thread at the
// same time. Whoever takes a message offers it to the waiting calls first:
// the answer of a call (the first frame from its destination to this
// module, or rareroz's error answer carrying the call's sequence number)
// goes to that call, whatever thread took it. A caller keeps every other
// message; a plain take returns it, after the messages kept before it.
//
// Every take (GetMsgFromQueue, GetMsgFromQueueNoWait, TimedGetMsgFromQueue,
// corvane_get_msg_ms) passes what it took through PassToCalls, and one that
// may wait asks TakeKeptFirst before it takes from the queue. While no call
// waits and nothing is kept, each costs one relaxed load and a branch: they are
// always inlined (left to itself, the compiler made them calls, which cost a
// take some 2 ns).
#ifndef CORVANE_PEER_CALL_H
#define CORVANE_PEER_CALL_H

#include <stdint.h>

#include "sync/atomic.h"

// Calls waiting (in the bits above 16) and messages kept (the low 16 bits).
// Written with callMutex held (call.cpp); read anywhere without it. A take
// that reads 0 here misses no answer: the call is counted before its request
// is written, and its answer can only be read from the link after rareroz
// has read that request. Senders and readers hold different locks, so what
// orders the count before the answer's read is that chain of system calls
// (write, rareroz, read), not a lock the two threads share.
extern Atomic<uint32_t> callTraffic;

// Kept messages released because the kept ones reached their bound (256
// messages, or 4 MiB of blocks, as the receive queue): the oldest goes.
// Not exported; wraps at 2^32.
extern Atomic<uint32_t> callKeptLost;

void *OfferToCallsSlow(void *msg);

// A waiting take's first step: the oldest kept message, or NULL. The
// caller's own takes get none (it is looking for its answer).
__attribute__((always_inline)) inline void *TakeKeptFirst() {
  if (callTraffic.Load(MemoryOrder::kRelaxed) == 0) return nullptr;
  return OfferToCallsSlow(nullptr);
}

// A take's last step, with what it took from the receive queue (or NULL):
// the answer of a waiting call goes to that call; a message taken while
// older ones are kept goes behind them, and the oldest kept one comes back
// instead, as it does for a take that took nothing. A take that does not
// wait needs no TakeKeptFirst: this step alone gives the kept ones first.
__attribute__((always_inline)) inline void *PassToCalls(void *msg) {
  if (callTraffic.Load(MemoryOrder::kRelaxed) == 0) return msg;
  return OfferToCallsSlow(msg);
}

// Whether messages are kept: CheckMsgQueue reports them.
__attribute__((always_inline)) inline bool MessagesKept() {
  return (callTraffic.Load(MemoryOrder::kRelaxed) & 0xFFFFu) != 0;
}

// Releases the kept messages: CloseQueue and ModulePeerStop.
void ReleaseKept();

// MsgSend that also gives the sequence number its frame took (send.cpp).
int SendNumbered(const void *payload, int dst, int len, uint32_t *seq);

#endif  // CORVANE_PEER_CALL_H
