// Waiting on and waking a 32-bit word, for the library's own hand-offs
// between threads of one process.
#ifndef CORVANE_SYNC_FUTEX_H
#define CORVANE_SYNC_FUTEX_H

#include <stdint.h>

#include "sync/atomic.h"

// Sleeps while *word holds expected, for at most timeoutNs, or until woken.
// Returns early, at any time, too: callers look again at what they wait for.
// 0 when woken, else the call's errno (ETIMEDOUT, EINTR, EAGAIN: the word
// held another value).
int FutexWait(Atomic<uint32_t> *word, uint32_t expected, int64_t timeoutNs);

void FutexWakeAll(Atomic<uint32_t> *word);

#endif  // CORVANE_SYNC_FUTEX_H
