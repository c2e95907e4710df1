// Registration, part of routing: binding a connection to its module id and
// groups, the replies, taking over the id of a module that has gone, and
// holding the frames routed to a registering module until its registration
// is over.
#include <poll.h>
#include <string.h>

#include "corvane.h"
#include "router_io.h"
#include "routing.h"
#include "wire.h"

namespace rareroz {

bool Routing::IdHolderGone(Connection *holder) {
  // The holder's process may have ended without the router having read
  // the end of its stream yet; poll tells even when data is still unread.
  pollfd p{};
  p.fd = holder->fd;
  p.events = POLLRDHUP;
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  DrainGone(holder);
  CloseConnection(holder, CloseReason::kReplaced, TRACE_INFO,
                  "gone; its id is taken over");
  return true;
}

// Routes what a connection whose peer has gone sent before it went, so that
// a module restarted at once loses none of its predecessor's frames. The
// stream has ended, so what is left is finite; it is read (at most one
// largest frame and one read buffer) and routed from the connection's own
// input queue, which routing takes over from reading here: the connection
// is closed right after.
void Routing::DrainGone(Connection *h) {
  if (h->flow.paused || h->dead) return;
  InputPart &input = h->input;
  const size_t cap = size_t{opt_.maxMsgLen} + kHeader + kReadBufferBytes;
  uint8_t buf[16384];
  while (input.in.size() < cap) {
    ssize_t n = routerIo.read(h->fd, buf, sizeof buf);
    if (n <= 0) break;
    const uint8_t *p = buf;
    size_t k = static_cast<size_t>(n);
    size_t skip = k < input.skipBytes ? k : input.skipBytes;
    input.skipBytes -= skip;
    p += skip;
    k -= skip;
    if (k > 0 && !input.in.Append(p, k)) break;
  }
  if (!input.in.empty()) ProcessFrames(h, input.in.data(), input.in.size());
}

void Routing::SendReply(Connection *c, const uint8_t *request, int code,
                        uint8_t id) {
  size_t len = code == 0 ? kHeader + 2 : kHeader + 4;
  uint8_t *f = output_.GeneratedFrame(len);
  f[0] = kMagic0;
  f[1] = kMagic1;
  f[2] = eModIpcCore;
  f[3] = request[2];
  PutBe32(f + 4, static_cast<uint32_t>(len - kHeader));
  memcpy(f + 8, request + 8, 4);
  if (code == 0) {
    f[12] = kMagic1;
    f[13] = kMagic0;
    ++stats_.registrations;
  } else {
    f[12] = eIpcErr;
    f[13] = 0;
    f[14] = static_cast<uint8_t>(static_cast<int8_t>(code));
    f[15] = id;
    ++stats_.registrationErrors;
  }
  monitors_.Copy(f, len);
  DeliverGenerated(c, f, len, true);
}

void Routing::Register(Connection *c, const uint8_t *frame) {
  uint8_t mod = frame[2];
  uint8_t group = frame[13];
  int64_t now = clock_.now;
  bool hold = opt_.quietTimeMs > 0;
  monitors_.Copy(frame, kHeader + 2);
  if (c->reg.id != 0 && hold) output_.Hold(c, now, now + opt_.quietTimeMs);

  int code = 0;
  uint8_t about = mod;
  if (mod == 0 || mod >= 128) {
    code = eErrBadId;
  } else if (c->reg.id == 0) {
    Connection *holder = registry_.Holder(mod);
    bool taken = holder != nullptr && !IdHolderGone(holder);
    // Routing what the holder left flushes, and a flush may close c.
    if (c->dead) return;
    if (taken) {
      code = eErrBadId;
      AppTrace(TRACE_WARN,
               "pid %d asked for module id %u, held by pid %d: refused\n",
               static_cast<int>(c->cred.pid), mod,
               static_cast<int>(holder->cred.pid));
    } else if (!policy_.AllowsModule(c->cred, mod)) {
      code = eErrBadId;
      ++stats_.policyRefusals;
      AppTrace(TRACE_WARN,
               "policy: uid %u (pid %d) may not take module id %u\n",
               static_cast<unsigned>(c->cred.uid),
               static_cast<int>(c->cred.pid), mod);
    } else {
      registry_.Bind(c, mod);
      if (hold) output_.Hold(c, now, now + opt_.quietTimeMs);
      AppTrace(TRACE_INFO, "module %u (%s) registered: pid %d uid %u\n", mod,
               getStringIpcModule(mod), static_cast<int>(c->cred.pid),
               static_cast<unsigned>(c->cred.uid));
      monitors_.Event("register id=%u pid=%d comm=%s", mod,
                      static_cast<int>(c->cred.pid), c->comm);
    }
  } else if (mod != c->reg.id) {
    code = eErrBadId;
  }

  if (code == 0) {
    about = group;
    if (group < 128 || group == 255) {
      code = eErrGroupNotFound;
    } else if (group != eGrpAllModules) {
      if (!policy_.AllowsGroup(c->cred, group)) {
        code = eErrBadId;
        ++stats_.policyRefusals;
        AppTrace(TRACE_WARN,
                 "policy: uid %u (module %u) may not join group %u\n",
                 static_cast<unsigned>(c->cred.uid), c->reg.id, group);
      } else if (!c->reg.InGroup(group)) {
        if (!registry_.Join(c, group)) {
          CloseConnection(c, CloseReason::kError, TRACE_ERR,
                          "out of memory for its groups");
          return;
        }
        AppTrace(TRACE_DBG, "module %u joined group %u (%s)\n", c->reg.id,
                 group, getStringIpcModule(group));
      }
    }
  }
  if (code != 0) {
    monitors_.Event("refused id=%u group=%u code=%d pid=%d", mod, group, code,
                    static_cast<int>(c->cred.pid));
  }
  SendReply(c, frame, code, about);
  if (c->output.holding) clock_.Schedule(c->output.quietUntil);
}

}  // namespace rareroz
