// The admin socket: one request line, then a status answer or a stream of
// monitor records (docs/admin-protocol.md).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "byte_buffer.h"
#include "connection.h"
#include "corvane.h"
#include "router.h"
#include "text.h"
#include "wire.h"

namespace rareroz {

namespace {

constexpr size_t kMaxRequestLine = 256;
constexpr size_t kMonitorRecordHeader = 12;
const char kMonitorHello[8] = {'C', 'V', 'M', 'O', 'N', '1', '\n', '\0'};

unsigned long long U(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

}  // namespace

void Router::ReadAdmin(Connection *c) {
  uint8_t buf[512];
  ssize_t n = read(c->fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    CloseConnection(c, TRACE_DBG, "admin client left");
    return;
  }
  if (c->kind != kAdminRequest) return;  // a monitor sends nothing that counts
  if (!c->in.Append(buf, static_cast<size_t>(n))) {
    CloseConnection(c, TRACE_ERR, "out of memory");
    return;
  }
  const uint8_t *nl =
      static_cast<const uint8_t *>(memchr(c->in.data(), '\n', c->in.size()));
  if (nl == nullptr) {
    if (c->in.size() > kMaxRequestLine) {
      CloseConnection(c, TRACE_WARN, "admin request line too long");
    }
    return;
  }
  TextSpan line = {reinterpret_cast<const char *>(c->in.data()),
                   static_cast<size_t>(nl - c->in.data())};
  if (line.length > 0 && line.data[line.length - 1] == '\r') --line.length;
  bool status = line.Equals("status");
  bool monitor = line.Equals("monitor");
  c->in.Clear();
  if (status) {
    AnswerStatus(c);
  } else if (monitor) {
    StartMonitor(c);
  } else {
    static const char kUnknown[] = "error unknown request\n";
    c->kind = kAdminStatus;
    c->closeAfterFlush = true;
    c->out.Append(kUnknown, sizeof kUnknown - 1);
    WriteOut(c);
  }
}

uint64_t Router::QueueMemory() const {
  uint64_t bytes = 0;
  for (const Connection *c = first_; c != nullptr; c = c->next) {
    bytes += c->in.capacity() + c->out.capacity() + c->held.capacity();
  }
  return bytes;
}

void Router::AnswerStatus(Connection *c) {
  ByteBuffer s = {};
  uint32_t connections = busCount_;
  bool ok = s.Reserve(4096);
  ok = ok &&
       s.AppendFormat(
           "router pid=%d uptime_ms=%lld connections=%u modules=%u "
           "frames_routed=%llu bytes_routed=%llu deliveries=%llu "
           "drop_unregistered=%llu drop_spoofed=%llu drop_core=%llu "
           "drop_no_member=%llu drop_to_self=%llu drop_queue_full=%llu "
           "drop_disconnected=%llu ",
           static_cast<int>(getpid()), static_cast<long long>(now_ - startMs_),
           connections, moduleCount_, U(stats_.framesRouted),
           U(stats_.bytesRouted), U(stats_.deliveries),
           U(stats_.dropUnregistered), U(stats_.dropSpoofed),
           U(stats_.dropCore), U(stats_.dropNoMember), U(stats_.dropToSelf),
           U(stats_.dropQueueFull), U(stats_.dropDisconnected));
  ok = ok &&
       s.AppendFormat(
           "err_module_unavailable=%llu err_module_not_found=%llu "
           "closed_bad_magic=%llu closed_too_long=%llu "
           "closed_reg_timeout=%llu closed_partial_timeout=%llu "
           "closed_queue_full=%llu refused_conn_limit=%llu "
           "policy_refusals=%llu registrations=%llu registration_errors=%llu "
           "pauses=%llu monitor_lost=%llu queue_memory=%llu full_queue=%s\n",
           U(stats_.errModuleUnavailable), U(stats_.errModuleNotFound),
           U(stats_.closedBadMagic), U(stats_.closedTooLong),
           U(stats_.closedRegTimeout), U(stats_.closedPartialTimeout),
           U(stats_.closedQueueFull), U(stats_.refusedConnLimit),
           U(stats_.policyRefusals), U(stats_.registrations),
           U(stats_.registrationErrors), U(stats_.pauses),
           U(stats_.monitorLost), U(QueueMemory()), PolicyName(opt_.fullQueue));
  for (int id = 1; id < 128; ++id) {
    const Connection *m = byId_[id];
    if (m == nullptr) continue;
    // 126 groups of 3 digits and a comma each.
    char groups[126 * 4 + 1];
    size_t used = 0;
    groups[0] = '\0';
    for (int g = 128; g < 254; ++g) {
      if (!m->InGroup(static_cast<uint8_t>(g))) continue;
      FormatInto(groups + used, sizeof groups - used, "%s%d",
                 used > 0 ? "," : "", g);
      used += strlen(groups + used);
    }
    ok = ok &&
         s.AppendFormat(
             "module id=%d pid=%d uid=%u groups=%s frames_in=%llu "
             "bytes_in=%llu frames_out=%llu bytes_out=%llu "
             "drop_queue_full=%llu drop_disconnected=%llu queued_bytes=%llu ",
             id, static_cast<int>(m->cred.pid),
             static_cast<unsigned>(m->cred.uid), groups, U(m->framesIn),
             U(m->bytesIn), U(m->framesOut), U(m->bytesOut),
             U(m->dropQueueFull), U(m->dropDisconnected), U(Queued(m)));
    ok = ok && s.AppendFormat(
                   "drop_spoofed=%llu drop_core=%llu drop_no_member=%llu "
                   "drop_to_self=%llu err_answers=%llu paused=%d\n",
                   U(m->dropSpoofed), U(m->dropCore), U(m->dropNoMember),
                   U(m->dropToSelf), U(m->errAnswers), m->paused ? 1 : 0);
  }
  ok = ok && s.AppendString("end\n");
  c->kind = kAdminStatus;
  c->closeAfterFlush = true;
  if (!ok || !c->out.Append(s.data, s.length)) {
    s.Release();
    CloseConnection(c, TRACE_ERR, "out of memory");
    return;
  }
  s.Release();
  WriteOut(c);
}

void Router::StartMonitor(Connection *c) {
  c->kind = kMonitor;
  c->out.Append(kMonitorHello, sizeof kMonitorHello);
  monitors_.Push(c);  // reserved for every admin client
  AppTrace(TRACE_INFO, "monitor attached\n");
  WriteOut(c);
}

// A copy for each monitor that has room; the others count it as lost and
// report the count in their next record.
void Router::MonitorCopy(const uint8_t *frame, size_t len) {
  if (monitors_.Empty()) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  for (Connection *m : monitors_) {
    if (m->dead) continue;
    size_t need = kMonitorRecordHeader + len;
    if (!m->out.empty() && m->out.size() + need > opt_.monitorLimit) {
      ++m->monitorLost;
      ++stats_.monitorLost;
      continue;
    }
    uint8_t *p = m->out.Reserve(need);
    if (p == nullptr) {
      ++m->monitorLost;
      ++stats_.monitorLost;
      continue;
    }
    PutBe32(p, static_cast<uint32_t>(ts.tv_sec));
    PutBe32(p + 4, static_cast<uint32_t>(ts.tv_nsec / 1000));
    PutBe32(p + 8, m->monitorLost);
    memcpy(p + kMonitorRecordHeader, frame, len);
    m->out.Commit(need);
    m->monitorLost = 0;
    monitorsDirty_ = true;
  }
}

}  // namespace rareroz
