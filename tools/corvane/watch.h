// `corvane status --watch`: the router's status again every interval, with
// rates per second worked out from the counters of two samples.
#ifndef CORVANE_TOOL_WATCH_H
#define CORVANE_TOOL_WATCH_H

#include "cli.h"
#include "status.h"
#include "text.h"

// The counters of one sample that rates are made of: the router's routed
// frames and bytes, and per module id its frames and bytes in and out
// (valid while pid is the same process).
struct WatchSample {
  bool taken;
  double seconds;  // monotonic time of the sample
  uint64_t framesRouted, bytesRouted;
  struct Module {
    uint64_t pid;  // 0: no module of this id
    uint64_t framesIn, bytesIn, framesOut, bytesOut;
  } modules[128];
};

void TakeWatchSample(const RouterStatus &status, double seconds,
                     WatchSample *out);

// The rates between two samples: a "rates" line, then one line per module
// of `now` that `before` has too (same id, same pid); with json, a member
// "rates":{...} (null without a sample before) to go into the record.
void FormatRates(const WatchSample &before, const WatchSample &now, bool json,
                 TextBuffer *out);

// Shows the status every inv.watchSeconds until SIGINT or SIGTERM: on a
// terminal it redraws the screen, else one record per interval (one JSON
// object per line with --json). 0 when stopped, 1 when the router went.
int RunStatusWatch(const Invocation &inv);

#endif  // CORVANE_TOOL_WATCH_H
