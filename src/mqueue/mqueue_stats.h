// Counters of the ring's silent losses, process-wide and not exported: tests
// and stress programs that link the object library read them.
#ifndef CORVANE_MQUEUE_STATS_H
#define CORVANE_MQUEUE_STATS_H

#include <stdint.h>

#include <atomic>

// Messages that a put freed because the writer had reached a slot that no
// take had emptied yet, over every ring of the process. Wraps at 2^32.
extern std::atomic<uint32_t> ringOverwriteCount;

#endif  // CORVANE_MQUEUE_STATS_H
