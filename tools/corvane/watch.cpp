#include "watch.h"

#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "admin.h"
#include "frame_line.h"
#include "idnames.h"
#include "link.h"
#include "program.h"

namespace {

// The counters of a module line; the router line's routed frames and
// bytes stand in the first two places of id 0.
const char *const kModuleCounters[kRateCounters] = {
    CORVANE_STATUS_FRAMES_IN, CORVANE_STATUS_BYTES_IN,
    CORVANE_STATUS_FRAMES_OUT, CORVANE_STATUS_BYTES_OUT};
const char *const kRouterCounters[2] = {CORVANE_STATUS_FRAMES_ROUTED,
                                        CORVANE_STATUS_BYTES_ROUTED};

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 +
         static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// Counters as " key=rate", or in JSON as ",\"key\":rate", per second. In
// double: a 64-bit division would bring libgcc's into the program.
void AddRates(const char *const *keys, int count, const uint64_t *before,
              const uint64_t *now, uint64_t ms, bool json, TextBuffer *out) {
  for (int k = 0; k < count; ++k) {
    double rate = now[k] >= before[k]
                      ? static_cast<double>(now[k] - before[k]) * 1000.0 /
                            static_cast<double>(ms)
                      : 0;
    out->AddFormat(json ? ",\"%s\":%.0f" : " %s=%.0f", keys[k], rate);
  }
}

// A clear screen and the cursor home: the terminal's redraw.
constexpr char kRedraw[] = "\x1b[H\x1b[2J";

}  // namespace

void TakeWatchSample(const RouterStatus &status, uint64_t ms,
                     WatchSample *out) {
  memset(out, 0, sizeof *out);
  out->ms = ms;
  for (int k = 0; k < 2; ++k)
    out->counts[0][k] = status.Number(status.router, kRouterCounters[k]);
  for (const StatusRecord &m : status.modules) {
    uint64_t id = status.Number(m, CORVANE_STATUS_ID);
    if (id == 0 || id >= 128) continue;
    // A router that does not tell the pid still counts.
    out->pid[id] = status.Number(m, CORVANE_STATUS_PID) | 1u << 31;
    for (int k = 0; k < kRateCounters; ++k)
      out->counts[id][k] = status.Number(m, kModuleCounters[k]);
  }
}

void FormatRates(const WatchSample &before, const WatchSample &now, bool json,
                 TextBuffer *out) {
  if (before.ms == 0 || now.ms <= before.ms) return;
  uint64_t ms = now.ms - before.ms;
  out->AddFormat(
      json ? ",\"rates\":{\"interval_ms\":%llu" : "rates per second:",
      static_cast<unsigned long long>(ms));
  AddRates(kRouterCounters, 2, before.counts[0], now.counts[0], ms, json, out);
  out->Add(json ? ",\"modules\":[" : "\n");
  const char *separator = "";
  for (int id = 1; id < 128; ++id) {
    if (now.pid[id] == 0 || before.pid[id] != now.pid[id]) continue;
    if (json)
      out->AddFormat("%s{\"id\":%d", separator, id);
    else
      out->AddFormat("  %-24s", ModuleLabel(id).text);
    AddRates(kModuleCounters, kRateCounters, before.counts[id], now.counts[id],
             ms, json, out);
    out->Add(json ? "}" : "\n");
    separator = ",";
  }
  if (json) out->Add("]}");
}

int RunStatusCommand(const Invocation &inv) {
  bool watch = inv.watchSeconds >= 0;
  bool terminal = watch && !inv.json && isatty(STDOUT_FILENO) == 1;
  static WatchSample samples[2];
  int current = 0;
  do {
    TextBuffer text, error;
    int errNo = 0;
    if (!FetchStatusText(inv.adminPath.Str(),
                         watch ? kRouterCheckTimeoutMs : 3000, &text, &error,
                         &errNo))
      return watch && stopRequested ? kExitOk : Fail(error);
    RouterStatus status;
    if (!ParseStatus(text.Str(), &status, &error)) return Fail(error);
    TextBuffer out;
    if (!watch) {
      if (inv.json)
        FormatStatusJson(status, &out);
      else
        FormatStatusText(status, &out);
      return Emit(out) ? kExitOk : kExitFailed;
    }
    uint64_t now = MonotonicMs();
    TakeWatchSample(status, now, &samples[current]);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const WatchSample &before = samples[1 - current];
    if (inv.json) {
      FormatStatusJson(status, &out);
      // The record is one object, the rates (from the second on) and the
      // time of the sample in it.
      out.Truncate(out.Length() - 2);  // its closing "}\n"
      FormatRates(before, samples[current], true, &out);
      out.AddFormat(",\"time\":%lld.%06ld}\n",
                    static_cast<long long>(tv.tv_sec),
                    static_cast<long>(tv.tv_usec));
    } else {
      if (terminal) out.Add(kRedraw);
      out.Add("# ");
      AppendClock(&out, tv.tv_sec, static_cast<long>(tv.tv_usec));
      out.AddFormat(", every %g s\n", inv.watchSeconds);
      FormatStatusText(status, &out);
      FormatRates(before, samples[current], false, &out);
      if (!terminal) out.AddChar('\n');  // records apart
    }
    if (!Emit(out)) return out.Lost() ? kExitFailed : kExitOk;
    current = 1 - current;
    // The interval, in slices, so that a signal ends the wait soon.
    uint64_t end = now + static_cast<uint64_t>(inv.watchSeconds * 1000);
    while (!stopRequested && MonotonicMs() < end) usleep(20000);
  } while (!stopRequested);
  return kExitOk;
}
