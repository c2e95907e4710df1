// The ring's side of a bound in bytes (ring_internal.h): the bookkeeping
// that the ring's own operations do with the ring's lock held.
#ifndef CORVANE_MQUEUE_BYTE_BOUND_H
#define CORVANE_MQUEUE_BYTE_BOUND_H

#include "corvane.h"

// A block entered a slot of queue, or left one (taken, freed).
void BoundStored(const mqueue_t *queue, const void *msg);
void BoundRemoved(const mqueue_t *queue, const void *msg);
// mqueue_init emptied the slots of queue without freeing them.
void BoundForget(const mqueue_t *queue);
// Releases the oldest blocks of a bound queue, leaving their slots empty as
// an overwrite does, until the blocks other than keep (the one just put, or
// NULL) hold at most the bound.
void BoundShedLocked(mqueue_t *queue, const void *keep);

#endif  // CORVANE_MQUEUE_BYTE_BOUND_H
