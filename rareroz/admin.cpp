// The admin socket: one request line, then a status answer, or a stream of
// monitor records (monitor.cpp). docs/admin-protocol.md has the protocol.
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

// Caps what c->in holds while no newline has come. The check runs after the append, and one read
// brings at most 512 bytes, so the buffer reaches at most 256 + 512 = 768 bytes before the
// connection is closed.
constexpr size_t kMaxRequestLine = 256;

// %llu needs exactly unsigned long long, while uint64_t may be unsigned long on the platform; each
// 64-bit counter goes through here before it reaches a format.
unsigned long long U(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

}  // namespace

// Does one read per call. An incomplete line stays in c->in, and a later call goes on from there.
// A complete line is answered once: the status and unknown-request paths move c->kind away from
// kAdminRequest.
void Router::ReadAdmin(Connection *c) {
  uint8_t buf[512];
  ssize_t n = read(c->fd, buf, sizeof buf);
  // A result of 0 is the client's end of stream. EAGAIN and EINTR are no failure, so the
  // connection stays open for a later call.
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    CloseConnection(c, CloseReason::kAdmin, TRACE_DBG, "admin client left");
    return;
  }
  // Checked only after the read, so that input which no longer matters is still drained and the
  // client's leaving is still noticed.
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
  // Accepts lines ended by "\r\n" too. The length test comes first because an empty line has no
  // last byte to look at.
  if (line.length > 0 && line.data[line.length - 1] == '\r') --line.length;
  bool status = line.Equals("status");
  bool monitor = line.Equals("monitor");
  bool events = line.Equals("monitor events");
  // The line points into c->in, so the three comparisons must be done before this. Whatever
  // followed the newline is dropped with it.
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

// Adds up capacities, not sizes: the memory the buffers occupy even when they are empty. The
// queued_bytes fields of the status answer count waiting data instead.
uint64_t Router::QueueMemory() const {
  uint64_t bytes = 0;
  for (const Connection *c = first_; c != nullptr; c = c->next) {
    bytes += c->in.capacity() + c->out.capacity() + c->held.capacity();
  }
  return bytes;
}

// Builds the whole answer in a local buffer and hands it to c->out in one piece, so a failure
// halfway sends no partial answer. Once ok is false, each later append is skipped and the failure
// is handled at the end.
void Router::AnswerStatus(Connection *c) {
  ByteBuffer s = {};
  uint32_t connections = busCount_;
  uint32_t monitors = 0;
  // Dead monitors can still be in the list; the loop that writes the monitor lines skips them as
  // well, so this count matches those lines.
  for (const Connection *m : monitors_) monitors += m->dead ? 0 : 1;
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
  // Continues the router line: the format before ends in a space, and the newline comes only here.
  ok = ok &&
       s.AppendFormat(
           "err_module_unavailable=%llu err_module_not_found=%llu "
           "closed_bad_magic=%llu closed_too_long=%llu "
           "closed_reg_timeout=%llu closed_partial_timeout=%llu "
           "closed_queue_full=%llu refused_conn_limit=%llu "
           "policy_refusals=%llu registrations=%llu registration_errors=%llu "
           "pauses=%llu monitor_lost=%llu queue_memory=%llu full_queue=%s "
           "monitors=%u version=%s\n",
           U(stats_.errModuleUnavailable), U(stats_.errModuleNotFound),
           U(stats_.closedBadMagic), U(stats_.closedTooLong),
           U(stats_.closedRegTimeout), U(stats_.closedPartialTimeout),
           U(stats_.closedQueueFull), U(stats_.refusedConnLimit),
           U(stats_.policyRefusals), U(stats_.registrations),
           U(stats_.registrationErrors), U(stats_.pauses),
           U(stats_.monitorLost), U(QueueMemory()), PolicyName(opt_.fullQueue),
           monitors, CORVANE_VERSION);
  // Module ids are 1 to 127; the numbers from 128 up are groups. An id without a connection gets
  // no line.
  for (int id = 1; id < 128; ++id) {
    const Connection *m = byId_[id];
    if (m == nullptr) continue;
    // 126 groups of 3 digits and a comma each.
    char groups[126 * 4 + 1];
    size_t used = 0;
    groups[0] = '\0';
    // Appends at the offset used, with a comma before all but the first: groups 130 and 200 give
    // "130", then ",200", and used goes from 3 to 7. With all 126 groups the text takes 126 * 3 +
    // 125 = 503 characters, which fits with its terminator.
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
    // Second half of the module line. held_ms is worked out only while holding is set, otherwise
    // it is 0: with now_ at 5000 and holdingSince at 4200 it shows 800.
    ok = ok &&
         s.AppendFormat(
             "drop_spoofed=%llu drop_core=%llu drop_no_member=%llu "
             "drop_to_self=%llu err_answers=%llu paused=%d comm=%s "
             "held=%d held_ms=%lld\n",
             U(m->dropSpoofed), U(m->dropCore), U(m->dropNoMember),
             U(m->dropToSelf), U(m->errAnswers), m->paused ? 1 : 0, m->comm,
             m->holding ? 1 : 0,
             static_cast<long long>(m->holding ? now_ - m->holdingSince : 0));
  }
  for (const Connection *m : monitors_) {
    if (m->dead) continue;
    ok = ok &&
         s.AppendFormat(
             "monitor pid=%d uid=%u comm=%s lost=%llu queued_bytes=%llu "
             "events=%d\n",
             static_cast<int>(m->cred.pid), static_cast<unsigned>(m->cred.uid),
             m->comm, U(m->monitorLostTotal), U(m->out.size()),
             m->wantsEvents ? 1 : 0);
  }
  // Closes the list of module and monitor lines, whose number varies, so a client that has read it
  // knows the answer is complete.
  ok = ok && s.AppendString("end\n");
  c->kind = kAdminStatus;
  c->closeAfterFlush = true;
  // The local buffer is released on both paths, and only after the append has read from it.
  if (!ok || !c->out.Append(s.data, s.length)) {
    s.Release();
    CloseConnection(c, CloseReason::kAdmin, TRACE_ERR, "out of memory");
    return;
  }
  s.Release();
  WriteOut(c);
}

}  // namespace rareroz
