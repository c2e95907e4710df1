// The module's side of the receive queue: each operation hands rxQueue to
// one ring operation. The reader thread is the only producer; any of the
// module's threads may take.
#include "corvane.h"
#include "peer/peer_state.h"

void *rxQueueElements[256];

extern "C" void *GetMsgFromQueue(void) {
  return mqueue_get(&rxQueue);
}

extern "C" void *GetMsgFromQueueNoWait(void) {
  return mqueue_tryget(&rxQueue);
}

extern "C" void *TimedGetMsgFromQueue(int32_t seconds) {
  return mqueue_timedget(&rxQueue, seconds);
}

extern "C" void CloseQueue(void) {
  mqueue_flush(&rxQueue);
}

extern "C" int CheckMsgQueue(void) {
  return mqueue_check(&rxQueue);
}
