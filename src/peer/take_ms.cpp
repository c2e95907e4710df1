// The take with a limit in milliseconds: TimedGetMsgFromQueue's take, its
// deadline counted in milliseconds instead of whole seconds.
#include <stdint.h>
#include <time.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "mqueue/ring_internal.h"
#include "peer/call.h"
#include "peer/event_fd.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

// Messages a call kept (call.h) come first.
extern "C" void *corvane_get_msg_ms(int32_t ms) {
  // A limit of 0 or less does not wait, so it has nothing to stand in for.
  if (ms <= 0) return NoteTaken(PassToCalls(mqueue_timedget(&rxQueue, 0)));
  if (void *kept = TakeKeptFirst()) return kept;
  void *msg = nullptr;
  if (RingTryTake(&rxQueue, &msg)) return NoteTaken(PassToCalls(msg));
  struct timespec now;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &now);
  RingDeadlineAfterMs(&now, ms, &deadline);
  return NoteTaken(PassToCalls(TakeFromLinkUntil(&deadline)));
}
