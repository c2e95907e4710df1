// Time-outs: registering, a half-sent frame, the end of holding, and giving
// back the memory of queues that stayed empty. Deadlines are not kept per
// connection: one scan at the earliest deadline finds what is due and the
// next deadline.
#include "connection.h"
#include "corvane.h"
#include "router.h"

namespace rareroz {

namespace {

// How long an emptied queue keeps a buffer larger than it keeps idle.
constexpr int64_t kTrimAfterMs = 1000;

}  // namespace

void Router::Schedule(int64_t deadline) {
  if (nextDeadline_ == 0 || deadline < nextDeadline_) nextDeadline_ = deadline;
}

void Router::ScanTimers() {
  nextDeadline_ = 0;
  for (Connection *c = first_; c != nullptr;) {
    Connection *next = c->next;
    if (c->kind == kAdminRequest || (c->kind == kBus && c->id == 0)) {
      int64_t end = c->acceptedAt + opt_.registerTimeoutMs;
      if (now_ >= end) {
        if (c->kind == kBus) ++stats_.closedRegTimeout;
        CloseConnection(c, CloseReason::kRegTimeout, TRACE_WARN,
                        "did not register in time, closed");
        c = next;
        continue;
      }
      Schedule(end);
    }
    if (c->kind == kBus && c->partialSince != 0 && !c->paused) {
      int64_t end = c->partialSince + opt_.partialTimeoutMs;
      if (now_ >= end) {
        ++stats_.closedPartialTimeout;
        CloseConnection(c, CloseReason::kPartialTimeout, TRACE_WARN,
                        "half-sent frame timed out, closed");
        c = next;
        continue;
      }
      Schedule(end);
    }
    if (c->paused && !c->resumeQueued) {
      int64_t end = c->pausedSince + opt_.pauseLimitMs;
      if (now_ >= end) {
        ExpirePause(c);
      } else {
        Schedule(end);
      }
    }
    if (c->holding) {
      if (now_ >= c->quietUntil) {
        EndHolding(c);
      } else {
        Schedule(c->quietUntil);
      }
    }
    if (c->trimAt != 0) {
      if (now_ >= c->trimAt) {
        c->trimAt = 0;
        c->in.Trim();
        c->out.Trim();
        c->held.Trim();
      } else {
        Schedule(c->trimAt);
      }
    }
    c = next;
  }
}

// A queue that emptied keeps its buffer, so that the next burst needs no
// allocation; one larger than a queue keeps idle is given back a second
// later if it is still empty then.
void Router::NoteSpareMemory(Connection *c) {
  if (c->dead || c->trimAt != 0) return;
  if (!c->in.Spare() && !c->out.Spare() && !c->held.Spare()) return;
  c->trimAt = now_ + kTrimAfterMs;
  Schedule(c->trimAt);
}
}  // namespace rareroz
