/*
 * Reads one request line from an admin client and queues the answer. Read gathers bytes in the
 * connection's input queue until a newline arrives, then hands a status request to AnswerStatus
 * and the two monitor requests to the monitors, and answers anything else with an error line.
 * AnswerStatus builds the whole text from the router's counters, registry and monitors before
 * queuing it in one piece. Failures come back as an Outcome for the caller to act on, and a queued
 * answer is marked to end the connection after its flush.
 */
#include "admin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "corvane.h"
#include "corvane_wire.h"
#include "router_io.h"
#include "text.h"
#include "text_buffer.h"

namespace rareroz {

namespace {

// Checked while the newline is missing, so an unfinished request keeps at most 256 bytes between
// calls, and at most 768 right after a read of 512.
constexpr size_t kMaxRequestLine = 256;

// uint64_t is unsigned long on some platforms, while %llu needs an unsigned long long.
unsigned long long U(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

Outcome Closing(uint32_t traceType, const char *why) {
  return Outcome::Close(CloseReason::kAdmin, traceType, why);
}

}  // namespace

Outcome Admin::Read(Connection *c) {
  uint8_t buf[512];
  ssize_t n = routerIo.read(c->fd, buf, sizeof buf);
  // Zero bytes means the peer ended the stream; EAGAIN and EINTR mean just that nothing was read
  // this time, so the client stays.
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Outcome::Ok();
    return Closing(TRACE_DBG, "admin client left");
  }
  // Comes after the read, so that a client already answered or monitoring has its input drained
  // and its leaving noticed, but cannot start a second request.
  if (c->kind != kAdminRequest)
    return Outcome::Ok();  // a monitor sends nothing that counts
  ByteQueue &in = c->input.in;
  if (!in.Append(buf, static_cast<size_t>(n)))
    return Closing(TRACE_ERR, "out of memory");
  // The search covers the whole queue, as a request may come in pieces: 'sta', then 'tus' with its
  // newline, give 'status'.
  const uint8_t *nl =
      static_cast<const uint8_t *>(memchr(in.data(), '\n', in.size()));
  if (nl == nullptr) {
    if (in.size() > kMaxRequestLine)
      return Closing(TRACE_WARN, "admin request line too long");
    return Outcome::Ok();
  }
  TextSpan line = {reinterpret_cast<const char *>(in.data()),
                   static_cast<size_t>(nl - in.data())};
  // Accepts CR LF as a line end too: 'status' plus CR has length 7 and is cut to 6.
  if (line.length > 0 && line.data[line.length - 1] == '\r') --line.length;
  // line points into the queue's buffer, which Clear frees, so the comparisons are made before it.
  // Clear also drops whatever followed the newline.
  bool status = line.Equals("status");
  bool monitor = line.Equals("monitor");
  bool events = line.Equals("monitor events");
  in.Clear();
  if (status) return AnswerStatus(c);
  if (monitor || events) return p_.monitors->Start(c, events);
  static const char kUnknown[] = "error unknown request\n";
  // The new kind makes Read ignore further input; closeAfterFlush is set before WriteOut so that
  // it holds when writing is tried.
  c->kind = kAdminStatus;
  c->output.closeAfterFlush = true;
  if (!c->output.out.Append(kUnknown, sizeof kUnknown - 1))
    return Closing(TRACE_ERR, "out of memory");
  return p_.output->WriteOut(c);
}

// Adds capacities, not sizes, since an emptied queue keeps its buffer. Retired connections have
// left the list and are not counted.
uint64_t Admin::QueueMemory() const {
  uint64_t bytes = 0;
  for (Connection *c = p_.connections->First(); c != nullptr;
       c = ConnectionSet::Next(c)) {
    bytes += c->input.in.capacity() + c->output.out.capacity() +
             c->output.held.capacity();
  }
  return bytes;
}

// Writes one router line, a line for each bound module id in ascending order, a line per monitor
// and the end line.
Outcome Admin::AnswerStatus(Connection *c) {
  // The keys are corvane_wire.h's, which the tool reads. A text that could
  // not grow is marked lost, checked once at the end.
  const RouterStats &st = *p_.stats;
  int64_t now = p_.clock->now;
  TextBuffer s;
  // Counts bus connections whether or not they have registered, and leaves admin clients out.
  uint32_t connections = p_.connections->BusCount();
  uint32_t monitors = static_cast<uint32_t>(p_.monitors->All().Size());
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
              static_cast<long long>(now - p_.clock->start), connections,
              p_.registry->ModuleCount(), U(st.framesRouted),
              U(st.bytesRouted), U(st.deliveries), U(st.dropUnregistered),
              U(st.dropSpoofed), U(st.dropCore), U(st.dropNoMember),
              U(st.dropToSelf), U(st.dropQueueFull), U(st.dropDisconnected));
  // Continues the line begun above, hence the leading space; the newline follows the version.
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
              U(st.errModuleUnavailable), U(st.errModuleNotFound),
              U(st.closedBadMagic), U(st.closedTooLong), U(st.closedRegTimeout),
              U(st.closedPartialTimeout), U(st.closedQueueFull),
              U(st.refusedConnLimit), U(st.policyRefusals), U(st.registrations),
              U(st.registrationErrors), U(st.pauses), U(st.monitorLost),
              U(QueueMemory()), PolicyName(p_.options->fullQueue), monitors,
              CORVANE_VERSION);
  // clang-format on
  for (int id = 1; id < 128; ++id) {
    const Connection *m = p_.registry->Holder(static_cast<uint8_t>(id));
    if (m == nullptr) continue;
    // 126 groups of 3 digits and a comma each.
    char groups[126 * 4 + 1];
    // The offset of the next group, which also tells whether a comma is due: groups 128 and 130
    // give '128' with used at 3, then '128,130' with used at 7. All 126 groups take 378 digits and
    // 125 commas, 503 bytes, which fit the 505 with the NUL.
    size_t used = 0;
    groups[0] = '\0';
    for (int g = 128; g < 254; ++g) {
      if (!m->reg.InGroup(static_cast<uint8_t>(g))) continue;
      FormatInto(groups + used, sizeof groups - used, "%s%d",
                 used > 0 ? "," : "", g);
      used += strlen(groups + used);
    }
    const ConnectionCounters &k = m->count;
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
                static_cast<unsigned>(m->cred.uid), groups, U(k.framesIn),
                U(k.bytesIn), U(k.framesOut), U(k.bytesOut), U(k.dropQueueFull),
                U(k.dropDisconnected), U(p_.output->Queued(m)));
    // The second half of the module's line. The held time is given as 0 outside a holding, since
    // holdingSince tells of the current one.
    s.AddFormat(" " CORVANE_STATUS_DROP_SPOOFED "=%llu"
                " " CORVANE_STATUS_DROP_CORE "=%llu"
                " " CORVANE_STATUS_DROP_NO_MEMBER "=%llu"
                " " CORVANE_STATUS_DROP_TO_SELF "=%llu"
                " " CORVANE_STATUS_SENT_DROP_QUEUE_FULL "=%llu"
                " " CORVANE_STATUS_SENT_DROP_DISCONNECTED "=%llu"
                " " CORVANE_STATUS_ERR_ANSWERS "=%llu"
                " " CORVANE_STATUS_PAUSED "=%d"
                " " CORVANE_STATUS_COMM "=%s"
                " " CORVANE_STATUS_HELD "=%d"
                " " CORVANE_STATUS_HELD_MS "=%lld\n",
                U(k.dropSpoofed), U(k.dropCore), U(k.dropNoMember),
                U(k.dropToSelf), U(k.sentDropQueueFull),
                U(k.sentDropDisconnected), U(k.errAnswers),
                m->flow.paused ? 1 : 0, m->comm, m->output.holding ? 1 : 0,
                static_cast<long long>(
                    m->output.holding ? now - m->output.holdingSince : 0));
    // clang-format on
  }
  for (const Connection *m : p_.monitors->All()) {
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
                U(m->monitor.lostTotal), U(m->output.out.size()),
                m->monitor.wantsEvents ? 1 : 0);
    // clang-format on
  }
  s.Add(CORVANE_STATUS_END "\n");
  c->kind = kAdminStatus;
  c->output.closeAfterFlush = true;
  // s ends with this call, so its bytes are copied into the connection's queue. If part of the
  // text was lost, the client is closed rather than sent a status with gaps.
  if (s.Lost() || !c->output.out.Append(s.Bytes(), s.Length()))
    return Closing(TRACE_ERR, "out of memory");
  return p_.output->WriteOut(c);
}

}  // namespace rareroz
