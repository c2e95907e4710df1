// A bound in bytes on what one ring holds, besides its bound in slots.
//
// A slot holds a whole block of any size, so a ring of few slots can still
// hold a great deal of memory. A bound ring counts the bytes of the blocks
// in its slots (its owner says how long a block is) and, beyond the bound,
// releases its oldest blocks exactly as a put into a full ring overwrites
// them: the block is freed, its slot stays empty, the count that its put
// raised stays, so a take later meets the empty slot and returns NULL, and
// ringOverwriteCount counts it. The positions, and so the order in which
// the slots are taken, do not change.
//
// The oldest block is the first one found from writePos on: the slot at
// writePos was put into longest ago, the one before it most recently.
//
// One ring of the process can be bound (the link's receive ring); every
// other ring is bounded in slots only.
#include "mqueue/byte_bound.h"

#include <pthread.h>
#include <stdlib.h>

#include "mqueue/ring_internal.h"
#include "sync/atomic.h"

RingByteBound ringByteBound = {Atomic<const mqueue_t *>(nullptr), 0, nullptr,
                               Atomic<size_t>(0)};

namespace {

void **Next(const mqueue_t *queue, void **slot) {
  ++slot;
  return slot == queue->elements + queue->capacity ? queue->elements : slot;
}

}  // namespace

void RingBindBytes(mqueue_t *queue, size_t bound, RingBlockSize blockSize) {
  ringByteBound.bytes = bound;
  ringByteBound.blockSize = blockSize;
  ringByteBound.held.Store(0, MemoryOrder::kRelaxed);
  ringByteBound.ring.Store(queue, MemoryOrder::kRelease);
}

size_t RingHeldBytes(const mqueue_t *queue) {
  return IsBound(queue) ? ringByteBound.held.Load(MemoryOrder::kRelaxed) : 0;
}

void RingShedBytes(mqueue_t *queue) {
  if (!IsBound(queue) ||
      ringByteBound.held.Load(MemoryOrder::kRelaxed) <= ringByteBound.bytes)
    return;
  pthread_mutex_lock(&queue->lock);
  BoundShedLocked(queue, nullptr);
  pthread_mutex_unlock(&queue->lock);
}

void BoundShed(mqueue_t *queue, const void *keep) {
  if (queue->writePos == nullptr) return;
  const size_t kept = keep != nullptr ? ringByteBound.blockSize(keep) : 0;
  size_t held = ringByteBound.held.Load(MemoryOrder::kRelaxed);
  void **slot = queue->writePos;
  for (int32_t i = 0; i < queue->capacity && held - kept > ringByteBound.bytes;
       ++i, slot = Next(queue, slot)) {
    if (*slot == nullptr || *slot == keep) continue;
    held -= ringByteBound.blockSize(*slot);
    free(*slot);
    *slot = nullptr;
    ringOverwriteCount.FetchAdd(1, MemoryOrder::kRelaxed);
  }
  ringByteBound.held.Store(held, MemoryOrder::kRelaxed);
}
