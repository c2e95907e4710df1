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

namespace {

// Set once, before the bound ring is used: boundSize and boundBytes are
// written before boundRing is published.
Atomic<mqueue_t *> boundRing{nullptr};
size_t boundBytes = 0;
RingBlockSize boundSize = nullptr;
// Bytes of the blocks in the bound ring's slots; changed only with its lock
// held, read without it as a hint that can only be too high.
Atomic<size_t> heldBytes{0};

bool IsBound(const mqueue_t *queue) {
  return boundRing.Load(MemoryOrder::kAcquire) == queue;
}

void **Next(const mqueue_t *queue, void **slot) {
  ++slot;
  return slot == queue->elements + queue->capacity ? queue->elements : slot;
}

}  // namespace

void RingBindBytes(mqueue_t *queue, size_t bound, RingBlockSize blockSize) {
  boundBytes = bound;
  boundSize = blockSize;
  heldBytes.Store(0, MemoryOrder::kRelaxed);
  boundRing.Store(queue, MemoryOrder::kRelease);
}

size_t RingHeldBytes(const mqueue_t *queue) {
  return IsBound(queue) ? heldBytes.Load(MemoryOrder::kRelaxed) : 0;
}

void RingShedBytes(mqueue_t *queue) {
  if (!IsBound(queue) || heldBytes.Load(MemoryOrder::kRelaxed) <= boundBytes)
    return;
  pthread_mutex_lock(&queue->lock);
  BoundShedLocked(queue, nullptr);
  pthread_mutex_unlock(&queue->lock);
}

void BoundStored(const mqueue_t *queue, const void *msg) {
  if (!IsBound(queue)) return;
  heldBytes.Store(heldBytes.Load(MemoryOrder::kRelaxed) + boundSize(msg),
                  MemoryOrder::kRelaxed);
}

void BoundRemoved(const mqueue_t *queue, const void *msg) {
  if (!IsBound(queue)) return;
  heldBytes.Store(heldBytes.Load(MemoryOrder::kRelaxed) - boundSize(msg),
                  MemoryOrder::kRelaxed);
}

void BoundForget(const mqueue_t *queue) {
  if (IsBound(queue)) heldBytes.Store(0, MemoryOrder::kRelaxed);
}

void BoundShedLocked(mqueue_t *queue, const void *keep) {
  if (!IsBound(queue) || queue->writePos == nullptr) return;
  const size_t kept = keep != nullptr ? boundSize(keep) : 0;
  size_t held = heldBytes.Load(MemoryOrder::kRelaxed);
  void **slot = queue->writePos;
  for (int32_t i = 0; i < queue->capacity && held - kept > boundBytes;
       ++i, slot = Next(queue, slot)) {
    if (*slot == nullptr || *slot == keep) continue;
    held -= boundSize(*slot);
    free(*slot);
    *slot = nullptr;
    ringOverwriteCount.FetchAdd(1, MemoryOrder::kRelaxed);
  }
  heldBytes.Store(held, MemoryOrder::kRelaxed);
}
