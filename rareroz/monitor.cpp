// Monitors of the admin socket: a copy of every routed frame (and, for a
// monitor that asked for events, the bus connections' events), each in a
// record with the time and the count of copies this monitor lost.
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "connection.h"
#include "corvane.h"
#include "router.h"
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

void Router::StartMonitor(Connection *c, bool events) {
  // Without its greeting the stream cannot be read: no greeting, no monitor.
  if (!c->out.Append(
          events ? CORVANE_MONITOR_EVENTS_GREETING : CORVANE_MONITOR_GREETING,
          CORVANE_MONITOR_GREETING_SIZE)) {
    CloseConnection(c, CloseReason::kAdmin, TRACE_ERR,
                    "out of memory for a monitor");
    return;
  }
  c->kind = kMonitor;
  c->wantsEvents = events;
  if (events) ++eventMonitors_;
  monitors_.Push(c);  // reserved for every admin client
  AppTrace(TRACE_INFO, "monitor attached%s\n", events ? " (with events)" : "");
  WriteOut(c);
}

// Appends one record to m's queue, or counts it lost when the queue is
// over its bound; the lost count goes out with the next record m gets.
// A CVMON1 monitor's record has no kind byte; an event's text has a 2-byte
// length before it.
void Router::AddMonitorRecord(Connection *m, char kind, const void *body,
                              size_t bodyLen, bool eventLength) {
  size_t head =
      kRecordTimeAndLost + (m->wantsEvents ? 1 : 0) + (eventLength ? 2 : 0);
  size_t need = head + bodyLen;
  uint8_t *p = nullptr;
  if (m->out.empty() || m->out.size() + need <= opt_.monitorLimit)
    p = m->out.Reserve(need);
  if (p == nullptr) {
    ++m->monitorLost;
    ++m->monitorLostTotal;
    ++stats_.monitorLost;
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  PutBe32(p + CORVANE_MONITOR_SEC, static_cast<uint32_t>(ts.tv_sec));
  PutBe32(p + CORVANE_MONITOR_USEC, static_cast<uint32_t>(ts.tv_nsec / 1000));
  PutBe32(p + CORVANE_MONITOR_LOST, m->monitorLost);
  if (m->wantsEvents) p[kRecordTimeAndLost] = static_cast<uint8_t>(kind);
  if (eventLength) PutBe16(p + head - 2, static_cast<uint16_t>(bodyLen));
  memcpy(p + head, body, bodyLen);
  m->out.Commit(need);
  m->monitorLost = 0;
  monitorsDirty_ = true;
}

void Router::MonitorCopy(const uint8_t *frame, size_t len) {
  for (Connection *m : monitors_) {
    if (!m->dead) AddMonitorRecord(m, kFrameRecord, frame, len, false);
  }
}

void Router::MonitorEvent(const char *format, ...) {
  if (eventMonitors_ == 0) return;
  char text[kMaxEventText];
  va_list args;
  va_start(args, format);
  FormatIntoList(text, sizeof text, format, args);
  va_end(args);
  size_t length = strlen(text);
  for (Connection *m : monitors_) {
    if (!m->dead && m->wantsEvents)
      AddMonitorRecord(m, kEventRecord, text, length, true);
  }
}

}  // namespace rareroz
