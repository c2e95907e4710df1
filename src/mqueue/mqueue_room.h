// How much room a ring has before its puts start to overwrite. Internal:
// the reader thread uses it to let a taker that is catching up empty the
// ring before it reads more from the link.
#ifndef CORVANE_MQUEUE_ROOM_H
#define CORVANE_MQUEUE_ROOM_H

#include <stdint.h>

#include "corvane.h"

// The number of puts that find their slot empty, judged by the positions:
// 0 when the slot at writePos still holds a message (or the ring has no
// storage), else the distance from writePos on to readPos (the whole
// capacity when they meet on an empty slot).
int32_t RingRoom(mqueue_t *queue);

// Waits until the ring has at least wanted room, or for at most timeoutNs;
// returns the room then. A take that makes the room wakes the waiter. For
// one producer at a time.
int32_t RingWaitForRoom(mqueue_t *queue, int32_t wanted, long timeoutNs);

#endif  // CORVANE_MQUEUE_ROOM_H
