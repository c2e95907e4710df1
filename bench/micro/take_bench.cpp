// The module's takes through the receive queue's public calls, with the
// ring holding messages: what a take costs beyond the ring itself (the
// hooks of the event descriptor and of corvane_call, which a module that
// never calls pays). One iteration is one message: its block, its put in a
// pass of seven, the take and the free, as BM_MessageThroughTheRing, whose
// figure is the floor under these.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "mqueue/ring_internal.h"
#include "peer/frame_reader.h"
#include "peer/peer_state.h"

namespace {

template <void *(*Take)()>
void TakeThroughTheQueue(benchmark::State &state) {
  SetUpRxQueue();
  void *pass[kFramesPerPass];
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      for (int i = 0; i < kFramesPerPass; ++i) {
        uint8_t *block = static_cast<uint8_t *>(calloc(1, 12 + 64));
        block[7] = 64;  // msg_len, for the bound in bytes
        pass[i] = block;
      }
      RingPutMany(&rxQueue, pass, kFramesPerPass);
      left = kFramesPerPass;
    }
    void *m = Take();
    benchmark::DoNotOptimize(m);
    free(m);
    --left;
  }
  RingDrain(&rxQueue);
}

void *NoWait() {
  return GetMsgFromQueueNoWait();
}
void *Blocking() {
  return GetMsgFromQueue();
}
void *ZeroMs() {
  return corvane_get_msg_ms(0);
}

}  // namespace

static void BM_TakeNoWait(benchmark::State &state) {
  TakeThroughTheQueue<NoWait>(state);
}
BENCHMARK(BM_TakeNoWait);

static void BM_TakeBlockingFindingOne(benchmark::State &state) {
  TakeThroughTheQueue<Blocking>(state);
}
BENCHMARK(BM_TakeBlockingFindingOne);

static void BM_TakeZeroMs(benchmark::State &state) {
  TakeThroughTheQueue<ZeroMs>(state);
}
BENCHMARK(BM_TakeZeroMs);
