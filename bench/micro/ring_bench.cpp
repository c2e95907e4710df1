// The message ring: one put and one take, first by one thread alone, then
// handed from a producer thread to a consumer that sleeps on the ring when
// it is empty (the reader thread and the module's taker).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "corvane.h"

namespace {

void *slots[256];

struct Handoff {
  mqueue_t *queue;
  long count;
  std::atomic<int> *inFlight;
};

// Keeps fewer than 128 messages in the ring, so that nothing is
// overwritten and every put is taken.
void *Produce(void *arg) {
  Handoff *h = static_cast<Handoff *>(arg);
  for (long i = 0; i < h->count; i++) {
    while (h->inFlight->load(std::memory_order_acquire) >= 128) {
    }
    h->inFlight->fetch_add(1, std::memory_order_acq_rel);
    mqueue_put(h->queue, malloc(64));
  }
  return nullptr;
}

}  // namespace

static void BM_RingPutTake(benchmark::State &state) {
  static mqueue_t queue;
  mqueue_init(&queue, slots, 256);
  void *msg = malloc(64);
  for (auto _ : state) {
    mqueue_put(&queue, msg);
    msg = mqueue_tryget(&queue);
    benchmark::DoNotOptimize(msg);
  }
  free(msg);
  mqueue_close(&queue, slots);
}
BENCHMARK(BM_RingPutTake);

static void BM_RingProducerConsumer(benchmark::State &state) {
  static mqueue_t queue;
  mqueue_init(&queue, slots, 256);
  std::atomic<int> inFlight{0};
  long total = 0;
  for (auto _ : state) {
    const long batch = 10000;
    Handoff h{&queue, batch, &inFlight};
    pthread_t producer;
    pthread_create(&producer, nullptr, Produce, &h);
    for (long got = 0; got < batch;) {
      void *m = mqueue_get(&queue);
      if (!m) continue;
      inFlight.fetch_sub(1, std::memory_order_acq_rel);
      free(m);
      got++;
    }
    pthread_join(producer, nullptr);
    total += batch;
  }
  state.SetItemsProcessed(total);
  mqueue_close(&queue, slots);
}
BENCHMARK(BM_RingProducerConsumer)->UseRealTime();
