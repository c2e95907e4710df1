// The module's side of the receive queue: each operation hands rxQueue to
// one ring operation; any of the module's threads may take. A blocking take
// may read the link itself: link_lead.h. A take that comes back empty tells the
// event descriptor (event_fd.h), which may owe the module's loop another
// wake-up.
#include "corvane.h"
#include "peer/call.h"
#include "peer/event_fd.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

void *rxQueueElements[256];

// Messages a call kept (call.h) come first.
extern "C" void *GetMsgFromQueue(void) {
  if (void *kept = TakeKeptFirst()) return kept;
  return NoteTaken(PassToCalls(TakeFromLink(3)));
}

extern "C" void *GetMsgFromQueueNoWait(void) {
  return NoteTaken(PassToCalls(mqueue_tryget(&rxQueue)));
}

extern "C" void *TimedGetMsgFromQueue(int32_t seconds) {
  // A limit of 0 or less does not wait, so it has nothing to stand in for.
  if (seconds <= 0)
    return NoteTaken(PassToCalls(mqueue_timedget(&rxQueue, seconds)));
  if (void *kept = TakeKeptFirst()) return kept;
  return NoteTaken(PassToCalls(TakeFromLink(seconds)));
}

extern "C" void CloseQueue(void) {
  ReleaseKept();
  mqueue_flush(&rxQueue);
}

extern "C" int CheckMsgQueue(void) {
  return MessagesKept() ? 1 : mqueue_check(&rxQueue);
}
