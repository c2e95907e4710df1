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

// A counter of a status line: " key=value".
struct StatusCount {
  const char *key;
  uint64_t value;
};

template <size_t N>
void AddStatusCounts(TextBuffer *s, const StatusCount (&counts)[N]) {
  for (const StatusCount &c : counts)
    s->AddFormat(" %s=%llu", c.key, U(c.value));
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
  uint32_t monitors = 0;
  for (const Connection *m : monitors_) monitors += m->dead ? 0 : 1;
  s.AddFormat(CORVANE_STATUS_ROUTER " " CORVANE_STATUS_PID "=%d",
              static_cast<int>(getpid()));
  const StatusCount routerCounts[] = {
      {CORVANE_STATUS_UPTIME_MS, static_cast<uint64_t>(now_ - startMs_)},
      {CORVANE_STATUS_CONNECTIONS, busCount_},
      {CORVANE_STATUS_MODULES, moduleCount_},
      {CORVANE_STATUS_FRAMES_ROUTED, stats_.framesRouted},
      {CORVANE_STATUS_BYTES_ROUTED, stats_.bytesRouted},
      {CORVANE_STATUS_DELIVERIES, stats_.deliveries},
      {CORVANE_STATUS_DROP_UNREGISTERED, stats_.dropUnregistered},
      {CORVANE_STATUS_DROP_SPOOFED, stats_.dropSpoofed},
      {CORVANE_STATUS_DROP_CORE, stats_.dropCore},
      {CORVANE_STATUS_DROP_NO_MEMBER, stats_.dropNoMember},
      {CORVANE_STATUS_DROP_TO_SELF, stats_.dropToSelf},
      {CORVANE_STATUS_DROP_QUEUE_FULL, stats_.dropQueueFull},
      {CORVANE_STATUS_DROP_DISCONNECTED, stats_.dropDisconnected},
      {CORVANE_STATUS_ERR_MODULE_UNAVAILABLE, stats_.errModuleUnavailable},
      {CORVANE_STATUS_ERR_MODULE_NOT_FOUND, stats_.errModuleNotFound},
      {CORVANE_STATUS_CLOSED_BAD_MAGIC, stats_.closedBadMagic},
      {CORVANE_STATUS_CLOSED_TOO_LONG, stats_.closedTooLong},
      {CORVANE_STATUS_CLOSED_REG_TIMEOUT, stats_.closedRegTimeout},
      {CORVANE_STATUS_CLOSED_PARTIAL_TIMEOUT, stats_.closedPartialTimeout},
      {CORVANE_STATUS_CLOSED_QUEUE_FULL, stats_.closedQueueFull},
      {CORVANE_STATUS_REFUSED_CONN_LIMIT, stats_.refusedConnLimit},
      {CORVANE_STATUS_POLICY_REFUSALS, stats_.policyRefusals},
      {CORVANE_STATUS_REGISTRATIONS, stats_.registrations},
      {CORVANE_STATUS_REGISTRATION_ERRORS, stats_.registrationErrors},
      {CORVANE_STATUS_PAUSES, stats_.pauses},
      {CORVANE_STATUS_MONITOR_LOST, stats_.monitorLost},
      {CORVANE_STATUS_QUEUE_MEMORY, QueueMemory()},
  };
  AddStatusCounts(&s, routerCounts);
  s.AddFormat(" " CORVANE_STATUS_FULL_QUEUE "=%s " CORVANE_STATUS_MONITORS
              "=%u " CORVANE_STATUS_VERSION "=%s\n",
              PolicyName(opt_.fullQueue), monitors, CORVANE_VERSION);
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
    s.AddFormat(CORVANE_STATUS_MODULE
                " " CORVANE_STATUS_ID "=%d " CORVANE_STATUS_PID
                "=%d " CORVANE_STATUS_UID "=%u " CORVANE_STATUS_GROUPS "=%s",
                id, static_cast<int>(m->cred.pid),
                static_cast<unsigned>(m->cred.uid), groups);
    const StatusCount moduleCounts[] = {
        {CORVANE_STATUS_FRAMES_IN, m->framesIn},
        {CORVANE_STATUS_BYTES_IN, m->bytesIn},
        {CORVANE_STATUS_FRAMES_OUT, m->framesOut},
        {CORVANE_STATUS_BYTES_OUT, m->bytesOut},
        {CORVANE_STATUS_DROP_QUEUE_FULL, m->dropQueueFull},
        {CORVANE_STATUS_DROP_DISCONNECTED, m->dropDisconnected},
        {CORVANE_STATUS_QUEUED_BYTES, Queued(m)},
        {CORVANE_STATUS_DROP_SPOOFED, m->dropSpoofed},
        {CORVANE_STATUS_DROP_CORE, m->dropCore},
        {CORVANE_STATUS_DROP_NO_MEMBER, m->dropNoMember},
        {CORVANE_STATUS_DROP_TO_SELF, m->dropToSelf},
        {CORVANE_STATUS_ERR_ANSWERS, m->errAnswers},
        {CORVANE_STATUS_PAUSED, m->paused ? 1u : 0u},
    };
    AddStatusCounts(&s, moduleCounts);
    s.AddFormat(
        " " CORVANE_STATUS_COMM "=%s " CORVANE_STATUS_HELD
        "=%d " CORVANE_STATUS_HELD_MS "=%lld\n",
        m->comm, m->holding ? 1 : 0,
        static_cast<long long>(m->holding ? now_ - m->holdingSince : 0));
  }
  for (const Connection *m : monitors_) {
    if (m->dead) continue;
    s.AddFormat(CORVANE_STATUS_MONITOR
                " " CORVANE_STATUS_PID "=%d " CORVANE_STATUS_UID
                "=%u " CORVANE_STATUS_COMM "=%s " CORVANE_STATUS_LOST
                "=%llu " CORVANE_STATUS_QUEUED_BYTES
                "=%llu " CORVANE_STATUS_EVENTS "=%d\n",
                static_cast<int>(m->cred.pid),
                static_cast<unsigned>(m->cred.uid), m->comm,
                U(m->monitorLostTotal), U(m->out.size()),
                m->wantsEvents ? 1 : 0);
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
