// The message ring: one put and one take, first by one thread alone, then
// handed from a producer thread to a consumer that sleeps on the ring when
// it is empty (the reader thread and the module's taker).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/frame_reader.h"

namespace {

void *slots[256];

struct Producer {
  mqueue_t *queue;
  std::atomic<int> inFlight{0};
  std::atomic<int> stop{0};
};

// Keeps fewer than 128 messages in the ring, so that nothing is
// overwritten and every put is taken.
void *Produce(void *arg) {
  Producer *p = static_cast<Producer *>(arg);
  while (p->stop.load(std::memory_order_acquire) == 0) {
    if (p->inFlight.load(std::memory_order_acquire) >= 128) continue;
    p->inFlight.fetch_add(1, std::memory_order_acq_rel);
    mqueue_put(p->queue, malloc(64));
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

// One iteration: one message handed from the producer thread to this one,
// which takes with mqueue_get (and sleeps when the ring is empty).
static void BM_RingProducerConsumer(benchmark::State &state) {
  static mqueue_t queue;
  mqueue_init(&queue, slots, 256);
  Producer p;
  p.queue = &queue;
  pthread_t producer;
  pthread_create(&producer, nullptr, Produce, &p);
  for (auto _ : state) {
    void *m = mqueue_get(&queue);
    if (m) {
      p.inFlight.fetch_sub(1, std::memory_order_acq_rel);
      free(m);
    }
  }
  p.stop.store(1, std::memory_order_release);
  pthread_join(producer, nullptr);
  mqueue_close(&queue, slots);
}
BENCHMARK(BM_RingProducerConsumer)->UseRealTime();

// What a message costs a receiving module on top of the socket's bytes, as
// a take that reads the link hands it on: its block (a 64-byte payload and
// the header), its put into the ring in a pass of seven under one hold of
// the lock, its take and its free. One iteration is one message.
static void BM_MessageThroughTheRing(benchmark::State &state) {
  static mqueue_t queue;
  mqueue_init(&queue, slots, 256);
  void *pass[kFramesPerPass];
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      for (int i = 0; i < kFramesPerPass; ++i) pass[i] = malloc(12 + 64);
      RingPutMany(&queue, pass, kFramesPerPass);
      left = kFramesPerPass;
    }
    void *m = mqueue_tryget(&queue);
    benchmark::DoNotOptimize(m);
    free(m);
    --left;
  }
  mqueue_close(&queue, slots);
}
BENCHMARK(BM_MessageThroughTheRing);

// The block alone: one allocation and its free, the size of such a message.
static void BM_MessageBlock(benchmark::State &state) {
  for (auto _ : state) {
    void *m = malloc(12 + 64);
    benchmark::DoNotOptimize(m);
    free(m);
  }
}
BENCHMARK(BM_MessageBlock);
