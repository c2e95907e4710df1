// The ring's side of a bound in bytes (ring_internal.h): the bookkeeping
// that the ring's own operations do with the ring's lock held. Every put
// and take of every ring passes here, so what a ring that is not bound, or
// one within its bound, costs is written inline: a load and a compare.
#ifndef CORVANE_MQUEUE_BYTE_BOUND_H
#define CORVANE_MQUEUE_BYTE_BOUND_H

#include <stddef.h>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "sync/atomic.h"

// The one bound ring of the process. Set once, before the ring is used:
// bytes and blockSize are written before ring is published. held is the
// bytes of the blocks in the ring's slots; changed only with the ring's lock
// held, read without it as a hint that can only be too high.
struct RingByteBound {
  Atomic<const mqueue_t *> ring;
  size_t bytes;
  RingBlockSize blockSize;
  Atomic<size_t> held;
};
extern RingByteBound ringByteBound;

__attribute__((always_inline)) inline bool IsBound(const mqueue_t *queue) {
  return ringByteBound.ring.Load(MemoryOrder::kAcquire) == queue;
}

// A block entered a slot of queue, or left one (taken, freed).
__attribute__((always_inline)) inline void BoundStored(const mqueue_t *queue,
                                                       const void *msg) {
  if (!IsBound(queue)) return;
  size_t held = ringByteBound.held.Load(MemoryOrder::kRelaxed);
  ringByteBound.held.Store(held + ringByteBound.blockSize(msg),
                           MemoryOrder::kRelaxed);
}
__attribute__((always_inline)) inline void BoundRemoved(const mqueue_t *queue,
                                                        const void *msg) {
  if (!IsBound(queue)) return;
  size_t held = ringByteBound.held.Load(MemoryOrder::kRelaxed);
  ringByteBound.held.Store(held - ringByteBound.blockSize(msg),
                           MemoryOrder::kRelaxed);
}
// mqueue_init emptied the slots of queue without freeing them.
inline void BoundForget(const mqueue_t *queue) {
  if (IsBound(queue)) ringByteBound.held.Store(0, MemoryOrder::kRelaxed);
}

// Releases the oldest blocks of a bound queue, leaving their slots empty as
// an overwrite does, until the blocks other than keep (the one just put, or
// NULL) hold at most the bound.
void BoundShed(mqueue_t *queue, const void *keep);
inline void BoundShedLocked(mqueue_t *queue, const void *keep) {
  if (IsBound(queue) &&
      ringByteBound.held.Load(MemoryOrder::kRelaxed) > ringByteBound.bytes) {
    BoundShed(queue, keep);
  }
}

#endif  // CORVANE_MQUEUE_BYTE_BOUND_H
