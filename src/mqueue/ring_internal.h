// Internal parts of the ring: the counter of its silent losses (process-wide,
// not exported: tests and stress programs that link the object library read
// it), a full drain for the ring's owner, and the steps of a take for the
// link's own take operations.
#ifndef CORVANE_MQUEUE_RING_INTERNAL_H
#define CORVANE_MQUEUE_RING_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "sync/atomic.h"

// Messages that a put freed because the writer had reached a slot that no
// take had emptied yet, over every ring of the process. Wraps at 2^32.
extern Atomic<uint32_t> ringOverwriteCount;

struct mqueue_t;

// The deadline of a take that may wait seconds from now, on the monotonic
// clock, clamped to what time_t holds, as mqueue_timedget computes it.
// Every deadline of a take is on that clock.
void RingDeadline(int32_t seconds, struct timespec *deadline);

// The deadline ms milliseconds after now (a reading of the monotonic clock,
// normalised: 0 <= tv_nsec < 10^9), clamped the same way: past the latest
// representable time it is that time, before the epoch it is the epoch.
void RingDeadlineAfterMs(const struct timespec *now, int32_t ms,
                         struct timespec *deadline);

// Takes one count without waiting: false when there was none. With a count
// taken, *msg is the message of the slot at the read position, or NULL for
// a slot that overwriting emptied.
bool RingTryTake(mqueue_t *queue, void **msg);

// mqueue_timedget with its deadline computed: waits until deadline (after a
// short spin, when mayWait and spinning is worthwhile), then takes.
void *RingTakeUntil(mqueue_t *queue, const struct timespec *deadline,
                    bool mayWait);

// n puts in a row, in order, under one hold of the lock: the same slots,
// overwrites, releases by the bound in bytes and raises of the count as n
// calls of mqueue_put would make. On return msgs[i] is NULL for each message
// the ring took; one left in place is still the caller's (its raise failed,
// or the ring has no storage), to be freed as after a refused put. Returns
// the room left after the puts, as RingRoom would have found it then.
int32_t RingPutMany(mqueue_t *queue, void **msgs, int n);

// Frees every message the ring still holds, also those stored behind the
// empty slots that overwriting leaves (where mqueue_flush stops): takes
// without waiting until the count is 0. For an owner that is done with the
// ring's contents, before a new mqueue_init forgets whatever the slots
// still hold.
void RingDrain(mqueue_t *queue);

// A bound in bytes on one ring of the process, besides its slots: beyond
// bound bytes of blocks, not counting the one a put has just stored, the
// ring releases its oldest blocks as a put into a full ring does (the slot
// stays empty and costs a take that returns NULL; ringOverwriteCount
// counts it). blockSize gives the length of a block that the ring holds.
// Bind the ring right after its mqueue_init, before it is used.
typedef size_t (*RingBlockSize)(const void *block);
void RingBindBytes(mqueue_t *queue, size_t bound, RingBlockSize blockSize);

// For the producer of a bound ring, before it makes the block of its next
// put: releases the oldest blocks until those held come to at most the
// bound, so that the ring's blocks and the one being made never exceed the
// bound by more than that one block. Costs one load while within the bound.
void RingShedBytes(mqueue_t *queue);

// The bytes of the blocks the bound ring holds; 0 for any other ring.
size_t RingHeldBytes(const mqueue_t *queue);

#endif  // CORVANE_MQUEUE_RING_INTERNAL_H
