#include "watch.h"

#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "admin.h"
#include "frame_line.h"
#include "idnames.h"
#include "link.h"
#include "program.h"

namespace {

unsigned long long Rate(uint64_t before, uint64_t now, double seconds) {
  if (now < before || seconds <= 0) return 0;
  return static_cast<unsigned long long>(
      static_cast<double>(now - before) / seconds + 0.5);
}

// A clear screen and the cursor home: the terminal's redraw.
constexpr char kRedraw[] = "\x1b[H\x1b[2J";

}  // namespace

void TakeWatchSample(const RouterStatus &status, double seconds,
                     WatchSample *out) {
  memset(out, 0, sizeof *out);
  out->taken = true;
  out->seconds = seconds;
  out->framesRouted = status.Number(status.router, "frames_routed");
  out->bytesRouted = status.Number(status.router, "bytes_routed");
  for (const StatusRecord &m : status.modules) {
    uint64_t id = status.Number(m, "id");
    if (id == 0 || id >= 128) continue;
    WatchSample::Module &s = out->modules[id];
    s.pid = status.Number(m, "pid");
    if (s.pid == 0) s.pid = 1;  // a router that does not tell still counts
    s.framesIn = status.Number(m, "frames_in");
    s.bytesIn = status.Number(m, "bytes_in");
    s.framesOut = status.Number(m, "frames_out");
    s.bytesOut = status.Number(m, "bytes_out");
  }
}

void FormatRates(const WatchSample &before, const WatchSample &now, bool json,
                 TextBuffer *out) {
  if (!before.taken) {
    if (json) out->Add("\"rates\":null");
    return;
  }
  double dt = now.seconds - before.seconds;
  if (json) {
    out->AddFormat(
        "\"rates\":{\"seconds\":%.3f,\"frames_routed\":%llu,"
        "\"bytes_routed\":%llu,\"modules\":[",
        dt, Rate(before.framesRouted, now.framesRouted, dt),
        Rate(before.bytesRouted, now.bytesRouted, dt));
  } else {
    out->AddFormat("rates per second: routed %llu frames, %llu bytes\n",
                   Rate(before.framesRouted, now.framesRouted, dt),
                   Rate(before.bytesRouted, now.bytesRouted, dt));
    out->AddFormat("%-24s %10s %12s %10s %12s\n", "MODULE", "FRAMES_IN/s",
                   "BYTES_IN/s", "FRAMES_OUT/s", "BYTES_OUT/s");
  }
  bool first = true;
  for (int id = 1; id < 128; ++id) {
    const WatchSample::Module &a = before.modules[id];
    const WatchSample::Module &b = now.modules[id];
    if (b.pid == 0 || a.pid != b.pid) continue;
    unsigned long long fi = Rate(a.framesIn, b.framesIn, dt);
    unsigned long long bi = Rate(a.bytesIn, b.bytesIn, dt);
    unsigned long long fo = Rate(a.framesOut, b.framesOut, dt);
    unsigned long long bo = Rate(a.bytesOut, b.bytesOut, dt);
    if (json) {
      out->AddFormat(
          "%s{\"id\":%d,\"frames_in\":%llu,\"bytes_in\":%llu,"
          "\"frames_out\":%llu,\"bytes_out\":%llu}",
          first ? "" : ",", id, fi, bi, fo, bo);
    } else {
      out->AddFormat("%-24s %11llu %12llu %12llu %12llu\n",
                     ModuleLabel(id).text, fi, bi, fo, bo);
    }
    first = false;
  }
  if (json) out->Add("]}");
}

int RunStatusWatch(const Invocation &inv) {
  bool terminal = !inv.json && isatty(STDOUT_FILENO) == 1;
  WatchSample samples[2];
  memset(samples, 0, sizeof samples);
  int current = 0;
  while (!stopRequested) {
    TextBuffer text, error;
    int errNo = 0;
    if (!FetchStatusText(inv.adminPath.Str(), kRouterCheckTimeoutMs, &text,
                         &error, &errNo))
      return stopRequested ? kExitOk : Fail(error);
    RouterStatus status;
    if (!ParseStatus(text.Str(), &status, &error)) return Fail(error);
    double now = NowSeconds();
    WatchSample &sample = samples[current];
    const WatchSample &before = samples[1 - current];
    TakeWatchSample(status, now, &sample);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    TextBuffer out;
    if (inv.json) {
      FormatStatusJson(status, &out);
      // The record is one object: the time and the rates go inside it.
      if (out.Length() >= 2) out.Truncate(out.Length() - 2);
      out.AddFormat(",\"time\":%lld.%06ld,", static_cast<long long>(tv.tv_sec),
                    static_cast<long>(tv.tv_usec));
      FormatRates(before, sample, true, &out);
      out.Add("}\n");
    } else {
      if (terminal) out.Add(kRedraw);
      out.Add("# ");
      AppendClock(&out, tv.tv_sec, static_cast<long>(tv.tv_usec));
      out.AddFormat(", every %g s\n", inv.watchSeconds);
      FormatStatusText(status, &out);
      FormatRates(before, sample, false, &out);
      if (!terminal) out.AddChar('\n');  // records apart
    }
    if (!Emit(out)) return out.Lost() ? kExitFailed : kExitOk;
    current = 1 - current;
    // The interval, in slices, so that a signal ends the wait soon.
    for (double end = now + inv.watchSeconds;
         !stopRequested && NowSeconds() < end;) {
      double left = end - NowSeconds();
      usleep(left > 0.05 ? 50000 : static_cast<useconds_t>(left * 1e6) + 1);
    }
  }
  return kExitOk;
}
