// Router-wide counters, as the admin socket's status reports them, and the
// deadlines of the loop's one timer. Every unit may count and schedule.
#ifndef RAREROZ_STATS_H
#define RAREROZ_STATS_H

#include <stdint.h>

namespace rareroz {

// Monotonic milliseconds.
int64_t MonotonicMs();

struct RouterStats {
  uint64_t framesRouted = 0;  // frames delivered to at least one module
  uint64_t bytesRouted = 0;
  uint64_t deliveries = 0;  // copies queued, one per destination
  uint64_t dropUnregistered = 0;
  uint64_t dropSpoofed = 0;
  uint64_t dropCore = 0;
  uint64_t dropNoMember = 0;
  uint64_t dropToSelf = 0;
  uint64_t dropQueueFull = 0;
  uint64_t dropDisconnected = 0;
  uint64_t errModuleUnavailable = 0;
  uint64_t errModuleNotFound = 0;
  uint64_t closedBadMagic = 0;
  uint64_t closedTooLong = 0;
  uint64_t closedRegTimeout = 0;
  uint64_t closedPartialTimeout = 0;
  uint64_t closedQueueFull = 0;
  uint64_t refusedConnLimit = 0;
  uint64_t policyRefusals = 0;
  uint64_t registrations = 0;       // requests answered with success
  uint64_t registrationErrors = 0;  // requests answered with an error
  uint64_t pauses = 0;
  uint64_t monitorLost = 0;
  uint64_t pauseLimitDrops = 0;  // of dropQueueFull: senders paused too long
};

// The time of the loop's wake-up and its next deadline. Deadlines are not
// kept per connection: one scan at the earliest deadline finds what is due
// and the next deadline.
struct Clock {
  int64_t now = 0;    // monotonic milliseconds, read once per wake-up
  int64_t next = 0;   // 0: no time-out pending
  int64_t start = 0;  // when the router started

  void Schedule(int64_t deadline) {
    if (next == 0 || deadline < next) next = deadline;
  }
};

}  // namespace rareroz

#endif  // RAREROZ_STATS_H
