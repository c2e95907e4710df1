// Internal parts of the ring: the counter of its silent losses (process-wide,
// not exported: tests and stress programs that link the object library read
// it) and a full drain for the ring's owner.
#ifndef CORVANE_MQUEUE_STATS_H
#define CORVANE_MQUEUE_STATS_H

#include <stdint.h>

#include <atomic>

// Messages that a put freed because the writer had reached a slot that no
// take had emptied yet, over every ring of the process. Wraps at 2^32.
extern std::atomic<uint32_t> ringOverwriteCount;

struct mqueue_t;

// Frees every message the ring still holds, also those stored behind the
// empty slots that overwriting leaves (where mqueue_flush stops): takes
// without waiting until the count is 0. For an owner that is done with the
// ring's contents, before a new mqueue_init forgets whatever the slots
// still hold.
void RingDrain(mqueue_t *queue);

#endif  // CORVANE_MQUEUE_STATS_H
