// The admin socket: one request line, then a status answer, or a stream of
// monitor records (monitor.cpp). docs/admin-protocol.md has the protocol.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "connection.h"
#include "corvane.h"
#include "corvane_wire.h"
#include "router.h"
#include "text.h"
#include "text_buffer.h"
#include "wire.h"

namespace rareroz {

namespace {

constexpr size_t kMaxRequestLine = 256;

unsigned long long U(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

}  // namespace

void Router::ReadAdmin(Connection *c) {
  uint8_t buf[512];
  ssize_t n = read(c->fd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    CloseConnection(c, CloseReason::kAdmin, TRACE_DBG, "admin client left");
    return;
  }
  if (c->kind != kAdminRequest) return;  // a monitor sends nothing that counts
  if (!c->in.Append(buf, static_cast<size_t>(n))) {
    CloseConnection(c, CloseReason::kAdmin, TRACE_ERR, "out of memory");
    return;
  }
  const uint8_t *nl =
      static_cast<const uint8_t *>(memchr(c->in.data(), '\n', c->in.size()));
  if (nl == nullptr) {
    if (c->in.size() > kMaxRequestLine) {
      CloseConnection(c, CloseReason::kAdmin, TRACE_WARN,
                      "admin request line too long");
    }
    return;
  }
  TextSpan line = {reinterpret_cast<const char *>(c->in.data()),
                   static_cast<size_t>(nl - c->in.data())};
  if (line.length > 0 && line.data[line.length - 1] == '\r') --line.length;
  bool status = line.Equals("status");
  bool monitor = line.Equals("monitor");
  bool events = line.Equals("monitor events");
  c->in.Clear();
  if (status) {
    AnswerStatus(c);
  } else if (monitor || events) {
    StartMonitor(c, events);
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
  // The keys are corvane_wire.h's, which the tool reads. A text that could
  // not grow is marked lost, checked once at the end.
  TextBuffer s;
  uint32_t connections = busCount_;
  uint32_t monitors = 0;
  for (const Connection *m : monitors_) monitors += m->dead ? 0 : 1;
  // clang-format off
  s.AddFormat(CORVANE_STATUS_ROUTER
              " " CORVANE_STATUS_PID "=%d"
              " " CORVANE_STATUS_UPTIME_MS "=%lld"
              " " CORVANE_STATUS_CONNECTIONS "=%u"
              " " CORVANE_STATUS_MODULES "=%u"
              " " CORVANE_STATUS_FRAMES_ROUTED "=%llu"
              " " CORVANE_STATUS_BYTES_ROUTED "=%llu"
              " " CORVANE_STATUS_DELIVERIES "=%llu"
              " " CORVANE_STATUS_DROP_UNREGISTERED "=%llu"
              " " CORVANE_STATUS_DROP_SPOOFED "=%llu"
              " " CORVANE_STATUS_DROP_CORE "=%llu"
              " " CORVANE_STATUS_DROP_NO_MEMBER "=%llu"
              " " CORVANE_STATUS_DROP_TO_SELF "=%llu"
              " " CORVANE_STATUS_DROP_QUEUE_FULL "=%llu"
              " " CORVANE_STATUS_DROP_DISCONNECTED "=%llu",
              static_cast<int>(getpid()),
              static_cast<long long>(now_ - startMs_), connections,
              moduleCount_, U(stats_.framesRouted), U(stats_.bytesRouted),
              U(stats_.deliveries),
              U(stats_.dropUnregistered), U(stats_.dropSpoofed),
              U(stats_.dropCore), U(stats_.dropNoMember), U(stats_.dropToSelf),
              U(stats_.dropQueueFull), U(stats_.dropDisconnected));
  s.AddFormat(" " CORVANE_STATUS_ERR_MODULE_UNAVAILABLE "=%llu"
              " " CORVANE_STATUS_ERR_MODULE_NOT_FOUND "=%llu"
              " " CORVANE_STATUS_CLOSED_BAD_MAGIC "=%llu"
              " " CORVANE_STATUS_CLOSED_TOO_LONG "=%llu"
              " " CORVANE_STATUS_CLOSED_REG_TIMEOUT "=%llu"
              " " CORVANE_STATUS_CLOSED_PARTIAL_TIMEOUT "=%llu"
              " " CORVANE_STATUS_CLOSED_QUEUE_FULL "=%llu"
              " " CORVANE_STATUS_REFUSED_CONN_LIMIT "=%llu"
              " " CORVANE_STATUS_POLICY_REFUSALS "=%llu"
              " " CORVANE_STATUS_REGISTRATIONS "=%llu"
              " " CORVANE_STATUS_REGISTRATION_ERRORS "=%llu"
              " " CORVANE_STATUS_PAUSES "=%llu"
              " " CORVANE_STATUS_MONITOR_LOST "=%llu"
              " " CORVANE_STATUS_QUEUE_MEMORY "=%llu"
              " " CORVANE_STATUS_FULL_QUEUE "=%s"
              " " CORVANE_STATUS_MONITORS "=%u"
              " " CORVANE_STATUS_VERSION "=%s\n",
              U(stats_.errModuleUnavailable), U(stats_.errModuleNotFound),
              U(stats_.closedBadMagic), U(stats_.closedTooLong),
              U(stats_.closedRegTimeout), U(stats_.closedPartialTimeout),
              U(stats_.closedQueueFull), U(stats_.refusedConnLimit),
              U(stats_.policyRefusals), U(stats_.registrations),
              U(stats_.registrationErrors), U(stats_.pauses),
              U(stats_.monitorLost), U(QueueMemory()),
              PolicyName(opt_.fullQueue), monitors, CORVANE_VERSION);
  // clang-format on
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
    // clang-format off
    s.AddFormat(CORVANE_STATUS_MODULE
                " " CORVANE_STATUS_ID "=%d"
                " " CORVANE_STATUS_PID "=%d"
                " " CORVANE_STATUS_UID "=%u"
                " " CORVANE_STATUS_GROUPS "=%s"
                " " CORVANE_STATUS_FRAMES_IN "=%llu"
                " " CORVANE_STATUS_BYTES_IN "=%llu"
                " " CORVANE_STATUS_FRAMES_OUT "=%llu"
                " " CORVANE_STATUS_BYTES_OUT "=%llu"
                " " CORVANE_STATUS_DROP_QUEUE_FULL "=%llu"
                " " CORVANE_STATUS_DROP_DISCONNECTED "=%llu"
                " " CORVANE_STATUS_QUEUED_BYTES "=%llu",
                id, static_cast<int>(m->cred.pid),
                static_cast<unsigned>(m->cred.uid), groups, U(m->framesIn),
                U(m->bytesIn), U(m->framesOut), U(m->bytesOut),
                U(m->dropQueueFull), U(m->dropDisconnected), U(Queued(m)));
    s.AddFormat(" " CORVANE_STATUS_DROP_SPOOFED "=%llu"
                " " CORVANE_STATUS_DROP_CORE "=%llu"
                " " CORVANE_STATUS_DROP_NO_MEMBER "=%llu"
                " " CORVANE_STATUS_DROP_TO_SELF "=%llu"
                " " CORVANE_STATUS_ERR_ANSWERS "=%llu"
                " " CORVANE_STATUS_PAUSED "=%d"
                " " CORVANE_STATUS_COMM "=%s"
                " " CORVANE_STATUS_HELD "=%d"
                " " CORVANE_STATUS_HELD_MS "=%lld\n",
                U(m->dropSpoofed), U(m->dropCore), U(m->dropNoMember),
                U(m->dropToSelf), U(m->errAnswers), m->paused ? 1 : 0, m->comm,
                m->holding ? 1 : 0,
                static_cast<long long>(m->holding ? now_ - m->holdingSince
                                                  : 0));
    // clang-format on
  }
  for (const Connection *m : monitors_) {
    if (m->dead) continue;
    // clang-format off
    s.AddFormat(CORVANE_STATUS_MONITOR
                " " CORVANE_STATUS_PID "=%d"
                " " CORVANE_STATUS_UID "=%u"
                " " CORVANE_STATUS_COMM "=%s"
                " " CORVANE_STATUS_LOST "=%llu"
                " " CORVANE_STATUS_QUEUED_BYTES "=%llu"
                " " CORVANE_STATUS_EVENTS "=%d\n",
                static_cast<int>(m->cred.pid),
                static_cast<unsigned>(m->cred.uid), m->comm,
                U(m->monitorLostTotal), U(m->out.size()),
                m->wantsEvents ? 1 : 0);
    // clang-format on
  }
  s.Add(CORVANE_STATUS_END "\n");
  c->kind = kAdminStatus;
  c->closeAfterFlush = true;
  if (s.Lost() || !c->out.Append(s.Bytes(), s.Length())) {
    CloseConnection(c, CloseReason::kAdmin, TRACE_ERR, "out of memory");
    return;
  }
  WriteOut(c);
}

}  // namespace rareroz
