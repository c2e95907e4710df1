// `corvane status`, and with --watch the router's status again every
// interval, with rates per second worked out from the counters of two
// samples.
#ifndef CORVANE_TOOL_WATCH_H
#define CORVANE_TOOL_WATCH_H

#include <stdint.h>

#include "cli.h"
#include "status.h"
#include "text.h"

// The counters of one sample that rates are made of: the router's routed
// frames and bytes (module 0), and per module id its frames and bytes in
// and out, valid while pid is the same process.
constexpr int kRateCounters = 4;
struct WatchSample {
  uint64_t ms;  // monotonic time of the sample; 0: no sample
  uint64_t pid[128];
  uint64_t counts[128][kRateCounters];
};

void TakeWatchSample(const RouterStatus &status, uint64_t ms, WatchSample *out);

// The rates between two samples: a "rates per second:" line, then one line
// per module of `now` that `before` has too (same id, same pid); with json,
// the member `,"rates":{"interval_ms":MS,"frames_routed":R,"bytes_routed":
// R,"modules":[{"id":ID,"frames_in":R,...}]}` for the end of a record. Nothing
// without a sample before.
void FormatRates(const WatchSample &before, const WatchSample &now, bool json,
                 TextBuffer *out);

// `corvane status`: the status once; with --watch, every inv.watchSeconds
// until SIGINT or SIGTERM: on a terminal it redraws the screen, else one
// record per interval (one JSON object per line with --json, its counters,
// its rates from the second on and its time). 0 when done
// or stopped, 1 when the router cannot be asked.
int RunStatusCommand(const Invocation &inv);

#endif  // CORVANE_TOOL_WATCH_H
