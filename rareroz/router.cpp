// The router's event loop, routing and queues. See router.h for the design.
#include "router.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "connection.h"
#include "corvane.h"
#include "listener.h"
#include "peer_groups.h"

namespace rareroz {

namespace {

constexpr size_t kHeader = 12;
constexpr uint8_t kMagic0 = 0xDE;
constexpr uint8_t kMagic1 = 0x6F;
constexpr size_t kReadBufSize = 128 * 1024;
constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux
constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerWake = 64;
// How long an emptied queue keeps a buffer larger than it keeps idle.
constexpr int64_t kTrimAfterMs = 1000;
constexpr uint32_t kMaxAdminClients = 16;

uint32_t Be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Ids of the module table answer "unavailable", others "not found".
bool IsKnownModule(uint8_t id) {
  return strcmp(getStringIpcModule(id), getStringIpcModule(-1)) != 0;
}

}  // namespace

Router::Router(const Options &options) : opt_(options) {}

Router::~Router() {
  Shutdown();
}

bool Router::Start(std::string *error) {
  if (!opt_.policyPath.empty() && !policy_.Load(opt_.policyPath, error))
    return false;

  readBuf_ = static_cast<uint8_t *>(malloc(kReadBufSize));
  if (readBuf_ == nullptr) {
    *error = "out of memory";
    return false;
  }
  readCap_ = kReadBufSize;
  pieces_.reserve(kMaxPieces);
  dirty_.reserve(64);
  targets_.reserve(128);

  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    *error = std::string("epoll_create1: ") + strerror(errno);
    return false;
  }

  // Signals arrive as reads on a descriptor, between events, so a stop
  // never interrupts a half-done step.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigFd_ < 0) {
    *error = std::string("signalfd: ") + strerror(errno);
    return false;
  }

  std::string adminPath = opt_.AdminPath();
  if (adminPath == opt_.socketPath) {
    *error = "the admin socket cannot be the bus socket";
    return false;
  }
  busFd_ = OpenListener(opt_.socketPath, opt_.socketMode, opt_.socketGroup,
                        &busDev_, &busIno_, error);
  if (busFd_ < 0) return false;
  busBound_ = true;
  adminFd_ = OpenListener(adminPath, 0600, static_cast<gid_t>(-1), &adminDev_,
                          &adminIno_, error);
  if (adminFd_ < 0) return false;
  adminBound_ = true;

  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);

  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &busTag_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, busFd_, &ev);
  ev.data.ptr = &adminTag_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, adminFd_, &ev);
  ev.data.ptr = &sigTag_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, sigFd_, &ev);

  if (opt_.logSink == TRACE_OUT_SYSLOG) openlog("rareroz", LOG_PID, LOG_DAEMON);
  now_ = startMs_ = MonotonicMs();
  AppTrace(TRACE_INFO,
           "listening on %s (admin %s), policy %s, full queues: %s\n",
           opt_.socketPath.c_str(), adminPath.c_str(),
           opt_.policyPath.empty() ? "none" : opt_.policyPath.c_str(),
           PolicyName(opt_.fullQueue));
  return true;
}

int Router::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_) {
    int timeout = -1;
    if (nextDeadline_ != 0) {
      int64_t wait = nextDeadline_ - MonotonicMs();
      timeout =
          wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
    }
    int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      AppTrace(TRACE_ERR, "epoll_wait: %s\n", strerror(errno));
      break;
    }
    now_ = MonotonicMs();
    for (int i = 0; i < n; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &busTag_) {
        AcceptBus();
      } else if (tag == &adminTag_) {
        AcceptAdmin();
      } else if (tag == &sigTag_) {
        HandleSignal();
      } else {
        Connection *c = static_cast<Connection *>(tag);
        HandleEvent(c, events[i].events);
        NoteSpareMemory(c);
      }
    }
    if (nextDeadline_ != 0 && now_ >= nextDeadline_) ScanTimers();
    ProcessResumes();
    FlushAll();
    if (!graveyard_.empty()) {
      monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                     [](Connection *m) { return m->dead; }),
                      monitors_.end());
      for (Connection *c : graveyard_) delete c;
      graveyard_.clear();
    }
  }
  AppTrace(TRACE_INFO, "stopping\n");
  // What is queued goes out as far as each socket takes it now; the router
  // does not wait for slow readers.
  FlushAll();
  for (Connection *c = first_; c != nullptr;) {
    Connection *next = c->next;
    if (c->kind == kBus) EndHolding(c);
    if (!c->dead && !c->out.empty()) WriteOut(c);
    c = next;
  }
  Shutdown();
  return 0;
}

void Router::HandleSignal() {
  signalfd_siginfo si;
  while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGHUP) {
      if (opt_.policyPath.empty()) continue;
      std::string error;
      if (policy_.Load(opt_.policyPath, &error)) {
        AppTrace(TRACE_INFO, "policy %s reloaded\n", opt_.policyPath.c_str());
      } else {
        AppTrace(TRACE_ERR, "%s; keeping the previous policy\n", error.c_str());
      }
    } else {
      AppTrace(TRACE_INFO, "signal %u\n", si.ssi_signo);
      stop_ = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Connections

Connection *Router::NewConnection(int fd, int kind) {
  Connection *c = new Connection;
  c->fd = fd;
  c->kind = kind;
  c->acceptedAt = now_;
  c->next = first_;
  if (first_ != nullptr) first_->prev = c;
  first_ = c;
  c->events = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  Schedule(now_ + opt_.registerTimeoutMs);
  return c;
}

void Router::AcceptBus() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(busFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: shed one pending connection so that the
        // listener does not stay readable forever.
        AppTrace(TRACE_ERR, "accept: %s\n", strerror(errno));
        if (reserveFd_ >= 0) {
          close(reserveFd_);
          int shed = accept4(busFd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (shed >= 0) close(shed);
          reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        AppTrace(TRACE_ERR, "accept: %s\n", strerror(errno));
      }
      return;
    }
    if (busCount_ >= opt_.maxConnections) {
      close(fd);
      ++stats_.refusedConnLimit;
      if (now_ - lastRefusalLog_ >= 1000) {
        lastRefusalLog_ = now_;
        AppTrace(TRACE_WARN,
                 "connection refused: %u connections is the limit (%llu "
                 "refused so far)\n",
                 opt_.maxConnections,
                 static_cast<unsigned long long>(stats_.refusedConnLimit));
      }
      continue;
    }
    Connection *c = NewConnection(fd, kBus);
    ++busCount_;
    ucred uc{};
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) {
      c->cred.pid = uc.pid;
      c->cred.uid = uc.uid;
      c->cred.gid = uc.gid;
    }
    if (policy_.NeedsGroups()) {
      gid_t groups[64];
      int n = PeerGroups(fd, uc, groups, 64);
      if (n >= 0 && n <= 64) {
        c->cred.groups.assign(groups, groups + n);
      } else if (n > 64) {
        std::vector<gid_t> all(static_cast<size_t>(n));
        int m = PeerGroups(fd, uc, all.data(), n);
        if (m >= 0 && m <= n)
          c->cred.groups.assign(all.begin(), all.begin() + m);
      }
    }
    AppTrace(TRACE_DBG, "connection from pid %d uid %u\n",
             static_cast<int>(c->cred.pid), static_cast<unsigned>(c->cred.uid));
  }
}

void Router::AcceptAdmin() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(adminFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (adminCount_ >= kMaxAdminClients) {
      close(fd);
      continue;
    }
    NewConnection(fd, kAdminRequest);
    ++adminCount_;
  }
}

void Router::CloseConnection(Connection *c, uint32_t traceType,
                             const char *why) {
  if (c->dead) return;
  c->dead = true;
  if (c->kind == kBus) {
    if (c->id != 0) {
      AppTrace(traceType, "module %u (%s) pid %d: %s\n", c->id,
               getStringIpcModule(c->id), static_cast<int>(c->cred.pid), why);
    } else {
      AppTrace(traceType, "connection of pid %d: %s\n",
               static_cast<int>(c->cred.pid), why);
    }
    if (c->id != 0 && byId_[c->id] == c) {
      byId_[c->id] = nullptr;
      --moduleCount_;
    }
    for (int g = 128; g < 254; ++g) {
      if (!c->InGroup(static_cast<uint8_t>(g))) continue;
      std::vector<Connection *> &m = members_[g - 128];
      m.erase(std::remove(m.begin(), m.end(), c), m.end());
    }
    --busCount_;
  } else {
    --adminCount_;
  }
  // A sender waiting on this connection goes on: its frames for it now get
  // the answer for an absent module.
  WakeWaiters(c);
  if (c->pausedOn != nullptr) {
    Connection **link = &c->pausedOn->waitHead;
    while (*link != nullptr && *link != c) link = &(*link)->waitNext;
    if (*link == c) *link = c->waitNext;
    c->pausedOn = nullptr;
  }
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  c->fd = -1;
  // Its buffers live on until the graveyard is emptied, after the loop's
  // last flush: pending pieces for other modules may point into c->in.
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (first_ == c) first_ = c->next;
  c->prev = c->next = nullptr;
  // A closed monitor leaves monitors_ with the graveyard, so that loops
  // over monitors_ may close one.
  graveyard_.push_back(c);
}

void Router::HandleEvent(Connection *c, uint32_t events) {
  if (c->dead) return;
  if ((events & EPOLLOUT) != 0) {
    WriteOut(c);
    if (c->dead) return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
  if (c->kind == kBus) {
    if (c->paused) {
      // Not read while paused; a peer that has gone is closed now, or its
      // hang-up would wake the loop for ever.
      if ((events & (EPOLLHUP | EPOLLERR)) != 0)
        CloseConnection(c, TRACE_INFO, "hung up while paused");
      return;
    }
    ReadBus(c);
  } else {
    ReadAdmin(c);
  }
}

// ---------------------------------------------------------------------------
// Reading

void Router::ReadBus(Connection *c) {
  // The read buffer is about to be reused: nothing may still point into it.
  if (!pieces_.empty()) FlushAll();
  if (c->skipBytes > 0) {
    SkipInput(c);
    return;
  }
  size_t have = c->in.size();
  size_t pre = 0;      // bytes of c->in moved to the read buffer's start
  size_t bigNeed = 0;  // bytes read straight into c->in
  bool hadPartial = have > 0;
  if (have > 0) {
    size_t frameLen = have >= 8 ? kHeader + Be32(c->in.data() + 4) : 0;
    if (frameLen > readCap_ / 2) {
      bigNeed = frameLen - have;
      if (c->in.Reserve(bigNeed) == nullptr) {
        CloseConnection(c, TRACE_ERR, "out of memory for a frame");
        return;
      }
    } else {
      memcpy(readBuf_, c->in.data(), have);
      pre = have;
      c->in.Consume(have);
    }
  }

  ssize_t n;
  if (bigNeed > 0) {
    iovec iov[2];
    iov[0].iov_base = c->in.data() + c->in.size();
    iov[0].iov_len = bigNeed;
    iov[1].iov_base = readBuf_;
    iov[1].iov_len = readCap_;
    n = readv(c->fd, iov, 2);
  } else {
    n = read(c->fd, readBuf_ + pre, readCap_ - pre);
  }
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (pre > 0) c->in.Append(readBuf_, pre);
      return;
    }
    char why[96];
    if (n == 0) {
      snprintf(why, sizeof why, "disconnected%s",
               hadPartial ? ", half-sent frame discarded" : "");
    } else {
      snprintf(why, sizeof why, "read failed: %s", strerror(errno));
    }
    CloseConnection(c, TRACE_INFO, why);
    return;
  }

  size_t got = static_cast<size_t>(n);
  size_t inRead = 0;  // bytes of readBuf_ to route
  bool progress = false;
  if (bigNeed > 0) {
    if (got < bigNeed) {
      c->in.Commit(got);
      return;
    }
    c->in.Commit(bigNeed);
    inRead = got - bigNeed;
    size_t used = ProcessFrames(c, c->in.data(), c->in.size());
    if (c->dead) return;
    if (used == 0) {
      // Paused on the large frame: everything read waits behind it.
      FlushAll();
      if (!c->in.Append(readBuf_, inRead))
        CloseConnection(c, TRACE_ERR, "out of memory");
      return;
    }
    progress = true;
  } else {
    inRead = pre + got;
  }

  size_t used = ProcessFrames(c, readBuf_, inRead);
  if (c->dead) return;
  if (used > 0) progress = true;
  FinishRead(c, used, inRead, bigNeed > 0, hadPartial, progress);
}

// Reads and discards the rest of a frame that is dropped, then goes on
// with what follows it in the same read.
void Router::SkipInput(Connection *c) {
  ssize_t n = read(c->fd, readBuf_, readCap_);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    CloseConnection(c, TRACE_INFO,
                    n == 0 ? "disconnected in the middle of a dropped frame"
                           : "read failed");
    return;
  }
  size_t got = static_cast<size_t>(n);
  size_t skip = got < c->skipBytes ? got : c->skipBytes;
  c->skipBytes -= skip;
  if (c->skipBytes > 0) {
    c->partialSince = c->partialSince != 0 ? c->partialSince : now_;
    Schedule(c->partialSince + opt_.partialTimeoutMs);
    return;
  }
  size_t inRead = got - skip;
  memmove(readBuf_, readBuf_ + skip, inRead);
  size_t used = ProcessFrames(c, readBuf_, inRead);
  if (c->dead) return;
  FinishRead(c, used, inRead, false, false, true);
}

// Writes what the read's frames produced and keeps what is left of the
// read buffer (a cut frame, or frames a pause stopped) in c->in.
void Router::FinishRead(Connection *c, size_t used, size_t inRead,
                        bool bigFrame, bool hadPartial, bool progress) {
  // Every piece pointing into c->in or the read buffer is written (or
  // copied) before either is touched again.
  FlushAll();
  if (c->dead) return;
  if (bigFrame) c->in.Consume(c->in.size());
  if (c->skipBytes > 0) {
    if (c->partialSince == 0 || progress) c->partialSince = now_;
    Schedule(c->partialSince + opt_.partialTimeoutMs);
  } else if (used < inRead) {
    if (!c->in.Append(readBuf_ + used, inRead - used)) {
      CloseConnection(c, TRACE_ERR, "out of memory");
      return;
    }
    if (!c->paused && (!hadPartial || progress)) {
      c->partialSince = now_;
      Schedule(now_ + opt_.partialTimeoutMs);
    }
  } else {
    c->partialSince = 0;
  }
}

size_t Router::ProcessFrames(Connection *c, const uint8_t *buf, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    const uint8_t *h = buf + pos;
    size_t rem = len - pos;
    if (h[0] != kMagic0 || (rem >= 2 && h[1] != kMagic1)) {
      ++stats_.closedBadMagic;
      CloseConnection(c, TRACE_WARN, "wrong magic, connection closed");
      return pos;
    }
    if (rem < 8) break;
    uint32_t msgLen = Be32(h + 4);
    if (msgLen > opt_.maxMsgLen) {
      ++stats_.closedTooLong;
      char why[96];
      snprintf(why, sizeof why, "msg_len %u above the limit %u, closed", msgLen,
               opt_.maxMsgLen);
      CloseConnection(c, TRACE_WARN, why);
      return pos;
    }
    size_t frameLen = kHeader + msgLen;
    if (rem < frameLen) {
      if (rem >= kHeader && DropFrame(c, h, frameLen, false)) {
        if (c->dead) return pos;
        ++c->framesIn;
        c->bytesIn += frameLen;
        c->skipBytes = frameLen - rem;
        return len;
      }
      break;
    }
    if (HandleFrame(c, h, frameLen) == Step::kPaused) return pos;
    if (c->dead) return pos;
    ++c->framesIn;
    c->bytesIn += frameLen;
    pos += frameLen;
  }
  return pos;
}

// Applies the rules that drop a frame on its header alone, counting it.
// complete is false while only the header has arrived: a frame that would
// be dropped is then skipped as it comes in, never buffered.
bool Router::DropFrame(Connection *c, const uint8_t *frame, size_t len,
                       bool complete) {
  uint8_t src = frame[2];
  if (frame[3] == eModIpcCore) {
    if (len == kHeader + 2 && (!complete || frame[12] == 0)) return false;
    EndHolding(c);
    ++stats_.dropCore;
    ++c->dropCore;
    AppTrace(TRACE_DBG, "frame to the router from %u dropped\n", src);
    return true;
  }
  if (c->id == 0) {
    ++stats_.dropUnregistered;
    return true;
  }
  EndHolding(c);
  if (src != c->id) {
    ++stats_.dropSpoofed;
    ++c->dropSpoofed;
    AppTrace(TRACE_DBG, "module %u sent a frame as %u: dropped\n", c->id, src);
    return true;
  }
  return false;
}

Router::Step Router::HandleFrame(Connection *c, const uint8_t *frame,
                                 size_t len) {
  if (DropFrame(c, frame, len, true) || c->dead) return Step::kDone;
  if (frame[3] == eModIpcCore) {
    Register(c, frame);
    return Step::kDone;
  }
  return Route(c, frame, len);
}

Router::Step Router::Route(Connection *c, const uint8_t *frame, size_t len) {
  uint8_t dst = frame[3];
  targets_.clear();
  if (dst < 128) {
    Connection *d = byId_[dst];
    if (d == nullptr) {
      bool known = IsKnownModule(dst);
      if (known) {
        ++stats_.errModuleUnavailable;
      } else {
        ++stats_.errModuleNotFound;
      }
      SendError(c, frame, known ? eErrModuleUnavailable : eErrModuleNotFound,
                dst);
      return Step::kDone;
    }
    if (d == c) {
      ++stats_.dropToSelf;
      ++c->dropToSelf;
      return Step::kDone;
    }
    targets_.push_back(d);
  } else if (dst == eGrpAllModules) {
    for (int id = 1; id < 128; ++id) {
      Connection *d = byId_[id];
      if (d != nullptr && d != c) targets_.push_back(d);
    }
  } else if (dst == 255) {
    ++stats_.errModuleNotFound;
    SendError(c, frame, eErrModuleNotFound, dst);
    return Step::kDone;
  } else {
    for (Connection *d : members_[dst - 128])
      if (d != c) targets_.push_back(d);
  }
  if (targets_.empty()) {
    ++stats_.dropNoMember;
    ++c->dropNoMember;
    return Step::kDone;
  }

  if (opt_.fullQueue == FullQueuePolicy::kPause) {
    for (Connection *d : targets_) {
      if (!Room(d, len)) {
        Pause(c, d);
        return Step::kPaused;
      }
    }
  }
  bool delivered = false;
  for (Connection *d : targets_) {
    if (d->dead) continue;
    if (!Room(d, len)) {
      if (opt_.fullQueue == FullQueuePolicy::kDisconnect) {
        ++stats_.dropDisconnected;
        ++d->dropDisconnected;
        ++stats_.closedQueueFull;
        CloseConnection(d, TRACE_WARN, "output queue full, cut off");
      } else {
        ++stats_.dropQueueFull;
        ++d->dropQueueFull;
      }
      continue;
    }
    Deliver(d, frame, len, false);
    ++stats_.deliveries;
    delivered = true;
  }
  if (delivered) {
    ++stats_.framesRouted;
    stats_.bytesRouted += len;
    MonitorCopy(frame, len);
  }
  return Step::kDone;
}

// ---------------------------------------------------------------------------
// Registration

bool Router::IdHolderGone(Connection *holder) {
  // The holder's process may have ended without the router having read
  // the end of its stream yet; poll tells even when data is still unread.
  pollfd p{};
  p.fd = holder->fd;
  p.events = POLLRDHUP;
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  DrainGone(holder);
  CloseConnection(holder, TRACE_INFO, "gone; its id is taken over");
  return true;
}

// Routes what a connection whose peer has gone sent before it went, so that
// a module restarted at once loses none of its predecessor's frames. The
// stream has ended, so what is left is finite; it is read (at most one
// largest frame and one read buffer) and routed from the connection's own
// queue.
void Router::DrainGone(Connection *h) {
  if (h->paused || h->dead) return;
  FlushAll();  // nothing may point into buffers that change below
  const size_t cap = size_t{opt_.maxMsgLen} + kHeader + readCap_;
  uint8_t buf[16384];
  while (h->in.size() < cap) {
    ssize_t n = read(h->fd, buf, sizeof buf);
    if (n <= 0) break;
    const uint8_t *p = buf;
    size_t k = static_cast<size_t>(n);
    size_t skip = k < h->skipBytes ? k : h->skipBytes;
    h->skipBytes -= skip;
    p += skip;
    k -= skip;
    if (k > 0 && !h->in.Append(p, k)) break;
  }
  if (!h->in.empty()) {
    ProcessFrames(h, h->in.data(), h->in.size());
    FlushAll();
  }
}

void Router::SendReply(Connection *c, const uint8_t *request, int code,
                       uint8_t id) {
  size_t len = code == 0 ? kHeader + 2 : kHeader + 4;
  uint8_t *f = GeneratedFrame(len);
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
  MonitorCopy(f, len);
  DeliverGenerated(c, f, len, true);
}

void Router::Register(Connection *c, const uint8_t *frame) {
  uint8_t mod = frame[2];
  uint8_t group = frame[13];
  MonitorCopy(frame, kHeader + 2);
  if (c->id != 0) c->holding = opt_.quietTimeMs > 0;

  int code = 0;
  uint8_t about = mod;
  if (mod == 0 || mod >= 128) {
    code = eErrBadId;
  } else if (c->id == 0) {
    Connection *holder = byId_[mod];
    if (holder != nullptr && !IdHolderGone(holder)) {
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
      c->id = mod;
      byId_[mod] = c;
      ++moduleCount_;
      c->holding = opt_.quietTimeMs > 0;
      AppTrace(TRACE_INFO, "module %u (%s) registered: pid %d uid %u\n", mod,
               getStringIpcModule(mod), static_cast<int>(c->cred.pid),
               static_cast<unsigned>(c->cred.uid));
    }
  } else if (mod != c->id) {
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
                 static_cast<unsigned>(c->cred.uid), c->id, group);
      } else if (!c->InGroup(group)) {
        c->groupBits[(group - 128) / 32] |= 1u << ((group - 128) % 32);
        members_[group - 128].push_back(c);
        AppTrace(TRACE_DBG, "module %u joined group %u (%s)\n", c->id, group,
                 getStringIpcModule(group));
      }
    }
  }
  SendReply(c, frame, code, about);
  if (c->holding) {
    c->quietUntil = now_ + opt_.quietTimeMs;
    Schedule(c->quietUntil);
  }
}

void Router::SendError(Connection *c, const uint8_t *frame, int code,
                       uint8_t id) {
  uint8_t *f = GeneratedFrame(kHeader + 4);
  f[0] = kMagic0;
  f[1] = kMagic1;
  f[2] = eModIpcCore;
  f[3] = c->id;
  PutBe32(f + 4, 4);
  memcpy(f + 8, frame + 8, 4);
  f[12] = eIpcErr;
  f[13] = 0;
  f[14] = static_cast<uint8_t>(static_cast<int8_t>(code));
  f[15] = id;
  ++c->errAnswers;
  MonitorCopy(f, kHeader + 4);
  DeliverGenerated(c, f, kHeader + 4, false);
}

// ---------------------------------------------------------------------------
// Queues

size_t Router::Queued(const Connection *c) const {
  return c->out.size() + c->pieceBytes + c->held.size();
}

// A frame fits when the queue stays within its bound, and always into an
// empty queue, so that a frame larger than the bound still goes through.
bool Router::Room(const Connection *c, size_t len) const {
  size_t q = Queued(c);
  return q == 0 || q + len <= opt_.queueLimit;
}

uint8_t *Router::GeneratedFrame(size_t len) {
  if (generatedUsed_ + len > sizeof generated_) {
    FlushAll();
    generatedUsed_ = 0;
  }
  uint8_t *f = generated_ + generatedUsed_;
  generatedUsed_ += len;
  return f;
}

void Router::DeliverGenerated(Connection *d, const uint8_t *frame, size_t len,
                              bool reply) {
  if (!Room(d, len)) {
    if (reply) {
      // A module that asks and asks without reading its replies.
      ++stats_.closedQueueFull;
      CloseConnection(d, TRACE_WARN, "reads no replies; output queue full");
    } else {
      ++stats_.dropQueueFull;
      ++d->dropQueueFull;
    }
    return;
  }
  Deliver(d, frame, len, reply);
}

void Router::Deliver(Connection *d, const uint8_t *frame, size_t len,
                     bool reply) {
  ++d->framesOut;
  d->bytesOut += len;
  if (d->holding && !reply) {
    if (!d->held.Append(frame, len))
      CloseConnection(d, TRACE_ERR, "out of memory for held frames");
    return;
  }
  if (!d->out.empty()) {
    if (!d->out.Append(frame, len))
      CloseConnection(d, TRACE_ERR, "out of memory for its queue");
    return;
  }
  // Frames that follow each other in the buffer they were read into (a run
  // of one read to the same destination) go out as one piece.
  if (d->pieceTail >= 0) {
    Piece &tail = pieces_[d->pieceTail];
    if (tail.data + tail.len == frame) {
      tail.len += len;
      d->pieceBytes += len;
      return;
    }
  }
  if (pieces_.size() >= kMaxPieces) FlushAll();
  int index = static_cast<int>(pieces_.size());
  pieces_.push_back(Piece{frame, len, -1});
  if (d->pieceTail >= 0) {
    pieces_[d->pieceTail].next = index;
  } else {
    d->pieceHead = index;
  }
  d->pieceTail = index;
  d->pieceBytes += len;
  if (!d->dirty) {
    d->dirty = true;
    dirty_.push_back(d);
  }
}

void Router::FlushConn(Connection *d) {
  if (d->pieceHead < 0) return;
  iovec iov[kMaxPieces];
  int count = 0;
  for (int i = d->pieceHead; i >= 0; i = pieces_[i].next) {
    iov[count].iov_base = const_cast<uint8_t *>(pieces_[i].data);
    iov[count].iov_len = pieces_[i].len;
    ++count;
  }
  d->pieceHead = d->pieceTail = -1;
  d->pieceBytes = 0;

  size_t written = 0;
  if (d->out.empty()) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(d->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        char why[96];
        snprintf(why, sizeof why, "write failed: %s", strerror(errno));
        CloseConnection(d, TRACE_INFO, why);
        return;
      }
    } else {
      written = static_cast<size_t>(n);
    }
  }
  // What the socket did not take is copied; the pieces point into buffers
  // that are about to be reused.
  for (int i = 0; i < count; ++i) {
    size_t l = iov[i].iov_len;
    if (written >= l) {
      written -= l;
      continue;
    }
    if (!d->out.Append(static_cast<uint8_t *>(iov[i].iov_base) + written,
                       l - written)) {
      CloseConnection(d, TRACE_ERR, "out of memory for its queue");
      return;
    }
    written = 0;
  }
  if (!d->out.empty()) UpdateEvents(d);
  CheckResume(d);
}

void Router::FlushAll() {
  for (size_t i = 0; i < dirty_.size(); ++i) {
    Connection *d = dirty_[i];
    d->dirty = false;
    if (!d->dead) FlushConn(d);
  }
  dirty_.clear();
  pieces_.clear();
  if (monitorsDirty_) {
    monitorsDirty_ = false;
    for (size_t i = 0; i < monitors_.size(); ++i) {
      Connection *m = monitors_[i];
      if (!m->dead && !m->out.empty() && (m->events & EPOLLOUT) == 0)
        WriteOut(m);
    }
  }
}

void Router::WriteOut(Connection *c) {
  if (!c->out.empty()) {
    ssize_t n =
        send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        char why[96];
        snprintf(why, sizeof why, "write failed: %s", strerror(errno));
        CloseConnection(c, TRACE_INFO, why);
        return;
      }
    } else {
      c->out.Consume(static_cast<size_t>(n));
    }
  }
  if (c->out.empty() && c->closeAfterFlush) {
    CloseConnection(c, TRACE_DBG, "answered");
    return;
  }
  UpdateEvents(c);
  CheckResume(c);
}

void Router::UpdateEvents(Connection *c) {
  if (c->dead) return;
  uint32_t want = 0;
  if (!c->paused && c->kind != kAdminStatus) want |= EPOLLIN;
  if (!c->out.empty()) want |= EPOLLOUT;
  if (want == c->events) return;
  c->events = want;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, c->fd, &ev);
}

// Registration is over: the frames held for the module follow its replies.
void Router::EndHolding(Connection *c) {
  if (!c->holding) return;
  c->holding = false;
  c->quietUntil = 0;
  if (c->held.empty()) return;
  FlushConn(c);  // replies still pending go first
  if (c->dead) return;
  if (c->out.empty()) {
    c->out.Swap(c->held);
  } else if (!c->out.Append(c->held.data(), c->held.size())) {
    CloseConnection(c, TRACE_ERR, "out of memory for its queue");
    return;
  }
  c->held.Clear();
  WriteOut(c);
}

void Router::Pause(Connection *sender, Connection *dest) {
  ++stats_.pauses;
  sender->paused = true;
  sender->partialSince = 0;
  sender->pausedOn = dest;
  sender->waitNext = dest->waitHead;
  dest->waitHead = sender;
  UpdateEvents(sender);
}

void Router::CheckResume(Connection *dest) {
  if (dest->waitHead == nullptr || Queued(dest) > opt_.queueLimit / 2) return;
  WakeWaiters(dest);
}

// Every sender paused on dest is queued to resume reading.
void Router::WakeWaiters(Connection *dest) {
  for (Connection *w = dest->waitHead; w != nullptr;) {
    Connection *next = w->waitNext;
    w->waitNext = nullptr;
    w->pausedOn = nullptr;
    if (!w->resumeQueued) {
      w->resumeQueued = true;
      resume_.push_back(w);
    }
    w = next;
  }
  dest->waitHead = nullptr;
}

void Router::ProcessResumes() {
  while (!resume_.empty()) {
    resumeBatch_.swap(resume_);
    for (Connection *c : resumeBatch_) {
      c->resumeQueued = false;
      if (!c->dead) ResumeSender(c);
      NoteSpareMemory(c);
    }
    resumeBatch_.clear();
  }
}

// Routes the frames a pause stopped, from the connection's own queue.
void Router::ResumeSender(Connection *c) {
  c->paused = false;
  size_t used = ProcessFrames(c, c->in.data(), c->in.size());
  if (c->dead) return;
  FlushAll();
  if (c->dead) return;
  c->in.Consume(used);
  // The time a half frame may wait starts afresh: the pause was the
  // router's doing, not the sender's.
  if (!c->paused) {
    if (!c->in.empty() || c->skipBytes > 0) {
      c->partialSince = now_;
      Schedule(now_ + opt_.partialTimeoutMs);
    } else {
      c->partialSince = 0;
    }
  }
  UpdateEvents(c);
}

// ---------------------------------------------------------------------------
// Time-outs

void Router::Schedule(int64_t deadline) {
  if (nextDeadline_ == 0 || deadline < nextDeadline_) nextDeadline_ = deadline;
}

void Router::ScanTimers() {
  nextDeadline_ = 0;
  for (Connection *c = first_; c != nullptr;) {
    Connection *next = c->next;
    if (c->kind == kAdminRequest || (c->kind == kBus && c->id == 0)) {
      int64_t end = c->acceptedAt + opt_.registerTimeoutMs;
      if (now_ >= end) {
        if (c->kind == kBus) ++stats_.closedRegTimeout;
        CloseConnection(c, TRACE_WARN, "did not register in time, closed");
        c = next;
        continue;
      }
      Schedule(end);
    }
    if (c->kind == kBus && c->partialSince != 0 && !c->paused) {
      int64_t end = c->partialSince + opt_.partialTimeoutMs;
      if (now_ >= end) {
        ++stats_.closedPartialTimeout;
        CloseConnection(c, TRACE_WARN, "half-sent frame timed out, closed");
        c = next;
        continue;
      }
      Schedule(end);
    }
    if (c->holding) {
      if (now_ >= c->quietUntil) {
        EndHolding(c);
      } else {
        Schedule(c->quietUntil);
      }
    }
    if (c->trimAt != 0) {
      if (now_ >= c->trimAt) {
        c->trimAt = 0;
        c->in.Trim();
        c->out.Trim();
        c->held.Trim();
      } else {
        Schedule(c->trimAt);
      }
    }
    c = next;
  }
}

// A queue that emptied keeps its buffer, so that the next burst needs no
// allocation; one larger than a queue keeps idle is given back a second
// later if it is still empty then.
void Router::NoteSpareMemory(Connection *c) {
  if (c->dead || c->trimAt != 0) return;
  if (!c->in.Spare() && !c->out.Spare() && !c->held.Spare()) return;
  c->trimAt = now_ + kTrimAfterMs;
  Schedule(c->trimAt);
}

void Router::Shutdown() {
  monitors_.clear();
  while (first_ != nullptr) CloseConnection(first_, TRACE_DBG, "router stops");
  for (Connection *c : graveyard_) delete c;
  graveyard_.clear();
  if (busFd_ >= 0) close(busFd_);
  if (adminFd_ >= 0) close(adminFd_);
  busFd_ = adminFd_ = -1;
  if (busBound_) RemoveListener(opt_.socketPath, busDev_, busIno_);
  if (adminBound_) RemoveListener(opt_.AdminPath(), adminDev_, adminIno_);
  busBound_ = adminBound_ = false;
  if (sigFd_ >= 0) close(sigFd_);
  if (epfd_ >= 0) close(epfd_);
  if (reserveFd_ >= 0) close(reserveFd_);
  sigFd_ = epfd_ = reserveFd_ = -1;
  free(readBuf_);
  readBuf_ = nullptr;
}

}  // namespace rareroz
