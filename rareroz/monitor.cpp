#include "monitor.h"

#include <stdarg.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>

#include "corvane.h"
#include "text.h"
#include "wire.h"

namespace rareroz {

namespace {

// Seconds, microseconds and the lost count, each 4 bytes big-endian.
constexpr size_t kRecordTimeAndLost = CORVANE_MONITOR_RECORD_HEAD;
constexpr char kFrameRecord = CORVANE_MONITOR_FRAME_RECORD;
constexpr char kEventRecord = CORVANE_MONITOR_EVENT_RECORD;
// An event's text: "disconnect id=127 pid=4294967295 reason=..." and the
// like, far below this.
constexpr size_t kMaxEventText = 256;

}  // namespace

Outcome Monitors::Start(Connection *c, bool events) {
  // Without its greeting the stream cannot be read: no greeting, no monitor.
  if (!c->output.out.Append(
          events ? CORVANE_MONITOR_EVENTS_GREETING : CORVANE_MONITOR_GREETING,
          CORVANE_MONITOR_GREETING_SIZE))
    return Outcome::Close(CloseReason::kAdmin, TRACE_ERR,
                          "out of memory for a monitor");
  c->kind = kMonitor;
  c->monitor.wantsEvents = events;
  if (events) ++eventMonitors_;
  list_.Push(c);  // reserved for every admin client
  AppTrace(TRACE_INFO, "monitor attached%s\n", events ? " (with events)" : "");
  return output_->WriteOut(c);
}

void Monitors::Remove(Connection *c) {
  for (size_t i = 0; i < list_.Size(); ++i) {
    if (list_[i] != c) continue;
    list_.Erase(i);
    if (c->monitor.wantsEvents) --eventMonitors_;
    return;
  }
}

void Monitors::Clear() {
  list_.Clear();
  eventMonitors_ = 0;
}

// Appends one record to m's queue, or counts it lost when the queue is
// over its bound; the lost count goes out with the next record m gets.
// A CVMON1 monitor's record has no kind byte; an event's text has a 2-byte
// length before it.
void Monitors::AddRecord(Connection *m, char kind, const void *body,
                         size_t bodyLen, bool eventLength) {
  MonitorPart &mp = m->monitor;
  ByteQueue &out = m->output.out;
  size_t head =
      kRecordTimeAndLost + (mp.wantsEvents ? 1 : 0) + (eventLength ? 2 : 0);
  size_t need = head + bodyLen;
  // Records go out once per pass, as frames do: what the monitor's socket
  // takes is written before a record counts as lost.
  if (!out.empty() && out.size() + need > opt_.monitorLimit &&
      (m->output.events & EPOLLOUT) == 0 && !output_->Failed(m)) {
    Outcome o = output_->WriteOut(m);
    if (!o.ok()) output_->Fail(m, o);
  }
  uint8_t *p = nullptr;
  if (out.empty() || out.size() + need <= opt_.monitorLimit)
    p = out.Reserve(need);
  if (p == nullptr) {
    ++mp.lost;
    ++mp.lostTotal;
    ++stats_->monitorLost;
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  PutBe32(p + CORVANE_MONITOR_SEC, static_cast<uint32_t>(ts.tv_sec));
  PutBe32(p + CORVANE_MONITOR_USEC, static_cast<uint32_t>(ts.tv_nsec / 1000));
  PutBe32(p + CORVANE_MONITOR_LOST, mp.lost);
  if (mp.wantsEvents) p[kRecordTimeAndLost] = static_cast<uint8_t>(kind);
  if (eventLength) PutBe16(p + head - 2, static_cast<uint16_t>(bodyLen));
  memcpy(p + head, body, bodyLen);
  out.Commit(need);
  mp.lost = 0;
  dirty_ = true;
}

void Monitors::Copy(const uint8_t *frame, size_t len) {
  for (Connection *m : list_) AddRecord(m, kFrameRecord, frame, len, false);
}

void Monitors::Event(const char *format, ...) {
  if (eventMonitors_ == 0) return;
  char text[kMaxEventText];
  va_list args;
  va_start(args, format);
  FormatIntoList(text, sizeof text, format, args);
  va_end(args);
  size_t length = strlen(text);
  for (Connection *m : list_) {
    if (m->monitor.wantsEvents) AddRecord(m, kEventRecord, text, length, true);
  }
}

void Monitors::Flush() {
  if (!dirty_) return;
  dirty_ = false;
  for (Connection *m : list_) {
    if (m->output.out.empty() || (m->output.events & EPOLLOUT) != 0) continue;
    Outcome o = output_->WriteOut(m);
    if (!o.ok()) output_->Fail(m, o);
  }
}

}  // namespace rareroz
