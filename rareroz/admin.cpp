#include "admin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "byte_buffer.h"
#include "corvane.h"
#include "router_io.h"
#include "text.h"

namespace rareroz {

namespace {

constexpr size_t kMaxRequestLine = 256;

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
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Outcome::Ok();
    return Closing(TRACE_DBG, "admin client left");
  }
  if (c->kind != kAdminRequest)
    return Outcome::Ok();  // a monitor sends nothing that counts
  ByteQueue &in = c->input.in;
  if (!in.Append(buf, static_cast<size_t>(n)))
    return Closing(TRACE_ERR, "out of memory");
  const uint8_t *nl =
      static_cast<const uint8_t *>(memchr(in.data(), '\n', in.size()));
  if (nl == nullptr) {
    if (in.size() > kMaxRequestLine)
      return Closing(TRACE_WARN, "admin request line too long");
    return Outcome::Ok();
  }
  TextSpan line = {reinterpret_cast<const char *>(in.data()),
                   static_cast<size_t>(nl - in.data())};
  if (line.length > 0 && line.data[line.length - 1] == '\r') --line.length;
  bool status = line.Equals("status");
  bool monitor = line.Equals("monitor");
  bool events = line.Equals("monitor events");
  in.Clear();
  if (status) return AnswerStatus(c);
  if (monitor || events) return p_.monitors->Start(c, events);
  static const char kUnknown[] = "error unknown request\n";
  c->kind = kAdminStatus;
  c->output.closeAfterFlush = true;
  if (!c->output.out.Append(kUnknown, sizeof kUnknown - 1))
    return Closing(TRACE_ERR, "out of memory");
  return p_.output->WriteOut(c);
}

uint64_t Admin::QueueMemory() const {
  uint64_t bytes = 0;
  for (Connection *c = p_.connections->First(); c != nullptr;
       c = ConnectionSet::Next(c)) {
    bytes += c->input.in.capacity() + c->output.out.capacity() +
             c->output.held.capacity();
  }
  return bytes;
}

Outcome Admin::AnswerStatus(Connection *c) {
  const RouterStats &st = *p_.stats;
  int64_t now = p_.clock->now;
  ByteBuffer s = {};
  uint32_t connections = p_.connections->BusCount();
  uint32_t monitors = static_cast<uint32_t>(p_.monitors->All().Size());
  bool ok = s.Reserve(4096);
  ok = ok && s.AppendFormat(
                 "router pid=%d uptime_ms=%lld connections=%u modules=%u "
                 "frames_routed=%llu bytes_routed=%llu deliveries=%llu "
                 "drop_unregistered=%llu drop_spoofed=%llu drop_core=%llu "
                 "drop_no_member=%llu drop_to_self=%llu drop_queue_full=%llu "
                 "drop_disconnected=%llu ",
                 static_cast<int>(getpid()),
                 static_cast<long long>(now - p_.clock->start), connections,
                 p_.registry->ModuleCount(), U(st.framesRouted),
                 U(st.bytesRouted), U(st.deliveries), U(st.dropUnregistered),
                 U(st.dropSpoofed), U(st.dropCore), U(st.dropNoMember),
                 U(st.dropToSelf), U(st.dropQueueFull), U(st.dropDisconnected));
  ok = ok &&
       s.AppendFormat(
           "err_module_unavailable=%llu err_module_not_found=%llu "
           "closed_bad_magic=%llu closed_too_long=%llu "
           "closed_reg_timeout=%llu closed_partial_timeout=%llu "
           "closed_queue_full=%llu refused_conn_limit=%llu "
           "policy_refusals=%llu registrations=%llu registration_errors=%llu "
           "pauses=%llu monitor_lost=%llu queue_memory=%llu full_queue=%s "
           "monitors=%u version=%s\n",
           U(st.errModuleUnavailable), U(st.errModuleNotFound),
           U(st.closedBadMagic), U(st.closedTooLong), U(st.closedRegTimeout),
           U(st.closedPartialTimeout), U(st.closedQueueFull),
           U(st.refusedConnLimit), U(st.policyRefusals), U(st.registrations),
           U(st.registrationErrors), U(st.pauses), U(st.monitorLost),
           U(QueueMemory()), PolicyName(p_.options->fullQueue), monitors,
           CORVANE_VERSION);
  for (int id = 1; id < 128; ++id) {
    const Connection *m = p_.registry->Holder(static_cast<uint8_t>(id));
    if (m == nullptr) continue;
    // 126 groups of 3 digits and a comma each.
    char groups[126 * 4 + 1];
    size_t used = 0;
    groups[0] = '\0';
    for (int g = 128; g < 254; ++g) {
      if (!m->reg.InGroup(static_cast<uint8_t>(g))) continue;
      FormatInto(groups + used, sizeof groups - used, "%s%d",
                 used > 0 ? "," : "", g);
      used += strlen(groups + used);
    }
    const ConnectionCounters &k = m->count;
    ok = ok &&
         s.AppendFormat(
             "module id=%d pid=%d uid=%u groups=%s frames_in=%llu "
             "bytes_in=%llu frames_out=%llu bytes_out=%llu "
             "drop_queue_full=%llu drop_disconnected=%llu queued_bytes=%llu ",
             id, static_cast<int>(m->cred.pid),
             static_cast<unsigned>(m->cred.uid), groups, U(k.framesIn),
             U(k.bytesIn), U(k.framesOut), U(k.bytesOut), U(k.dropQueueFull),
             U(k.dropDisconnected), U(p_.output->Queued(m)));
    ok = ok && s.AppendFormat(
                   "drop_spoofed=%llu drop_core=%llu drop_no_member=%llu "
                   "drop_to_self=%llu err_answers=%llu paused=%d comm=%s "
                   "held=%d held_ms=%lld\n",
                   U(k.dropSpoofed), U(k.dropCore), U(k.dropNoMember),
                   U(k.dropToSelf), U(k.errAnswers), m->flow.paused ? 1 : 0,
                   m->comm, m->output.holding ? 1 : 0,
                   static_cast<long long>(
                       m->output.holding ? now - m->output.holdingSince : 0));
  }
  for (const Connection *m : p_.monitors->All()) {
    ok = ok &&
         s.AppendFormat(
             "monitor pid=%d uid=%u comm=%s lost=%llu queued_bytes=%llu "
             "events=%d\n",
             static_cast<int>(m->cred.pid), static_cast<unsigned>(m->cred.uid),
             m->comm, U(m->monitor.lostTotal), U(m->output.out.size()),
             m->monitor.wantsEvents ? 1 : 0);
  }
  ok = ok && s.AppendString("end\n");
  c->kind = kAdminStatus;
  c->output.closeAfterFlush = true;
  if (!ok || !c->output.out.Append(s.data, s.length)) {
    s.Release();
    return Closing(TRACE_ERR, "out of memory");
  }
  s.Release();
  return p_.output->WriteOut(c);
}

}  // namespace rareroz
