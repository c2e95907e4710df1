// The router's start, run loop, accepting and closing. See router.h for the
// design and for where the rest lives.
#include "router.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "connection.h"
#include "corvane.h"
#include "listener.h"
#include "notify.h"
#include "peer_groups.h"
#include "text.h"

namespace rareroz {

namespace {

constexpr size_t kReadBufSize = 128 * 1024;
constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerWake = 64;
// The send buffer of a module's connection (the kernel doubles it): a few
// large frames fit into the socket while the module is still reading the
// ones before, instead of leaving their rest in the output queue, which
// costs a copy and a wake-up more per socket drain. The kernel memory it
// can hold per connection stays well below the output queue's own bound.
constexpr int kBusSendBuffer = 256 * 1024;
constexpr uint32_t kMaxAdminClients = 16;

const char *const kReasonNames[] = {
    "eof",         "error",           "bad_magic",  "too_long",
    "reg_timeout", "partial_timeout", "queue_full", "replaced",
    "shutdown",    "admin",
};
static_assert(sizeof kReasonNames / sizeof kReasonNames[0] ==
                  static_cast<size_t>(CloseReason::kAdmin) + 1,
              "a name for every reason");

// The process name of pid as status and the monitor's events show it.
void ReadComm(pid_t pid, char *comm, size_t size) {
  comm[0] = '-';
  comm[1] = '\0';
  if (pid <= 0) return;
  char path[32];
  FormatInto(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, comm, size - 1);
  close(fd);
  if (n <= 0) {
    comm[0] = '-';
    comm[1] = '\0';
    return;
  }
  size_t length = static_cast<size_t>(n);
  if (comm[length - 1] == '\n') --length;
  if (length == 0) {
    comm[0] = '-';
    comm[1] = '\0';
    return;
  }
  comm[length] = '\0';
  for (size_t i = 0; i < length; ++i) {
    unsigned char b = static_cast<unsigned char>(comm[i]);
    if (b <= ' ' || b >= 0x7F || b == '=') comm[i] = '_';
  }
}

}  // namespace

const char *ReasonName(CloseReason reason) {
  return kReasonNames[static_cast<size_t>(reason)];
}

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

Router::Router(const Options &options) : opt_(options) {}

Router::~Router() {
  Shutdown();
  for (SmallVector<Connection *> &m : members_) m.Release();
  monitors_.Release();
  targets_.Release();
  adminPath_.Release();
}

bool Router::Start(ByteBuffer *error) {
  if (opt_.policyPath != nullptr && !policy_.Load(opt_.policyPath, error))
    return false;

  readBuf_ = static_cast<uint8_t *>(malloc(kReadBufSize));
  if (readBuf_ == nullptr || !monitors_.Reserve(kMaxAdminClients) ||
      !targets_.Reserve(128)) {
    error->AppendString("out of memory");
    return false;
  }
  readCap_ = kReadBufSize;

  if (opt_.adminPath != nullptr) {
    adminPath_.AppendString(opt_.adminPath);
  } else {
    adminPath_.AppendFormat("%s.admin", opt_.socketPath);
  }
  if (adminPath_.length == 0) {
    error->AppendString("out of memory");
    return false;
  }

  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    error->AppendFormat("epoll_create1: %s", strerror(errno));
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
    error->AppendFormat("signalfd: %s", strerror(errno));
    return false;
  }

  const char *adminPath = adminPath_.String();
  if (TextEqual(adminPath, opt_.socketPath)) {
    error->AppendString("the admin socket cannot be the bus socket");
    return false;
  }
  if (busFd_ < 0) {
    busFd_ = OpenListener(opt_.socketPath, opt_.socketMode, opt_.socketGroup,
                          &busDev_, &busIno_, error);
    if (busFd_ < 0) return false;
    busBound_ = true;
  }
  if (adminFd_ < 0) {
    adminFd_ = OpenListener(adminPath, opt_.adminMode, opt_.adminGroup,
                            &adminDev_, &adminIno_, error);
    if (adminFd_ < 0) return false;
    adminBound_ = true;
  }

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
           opt_.socketPath, adminPath,
           opt_.policyPath == nullptr ? "none" : opt_.policyPath,
           PolicyName(opt_.fullQueue));
  NotifyReady();
  return true;
}

int Router::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_) {
    int timeout = -1;
    if (nextDeadline_ != 0) {
      int64_t wait = nextDeadline_ - MonotonicMs();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait < 60000 ? wait : 60000);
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
    if (graveyard_ != nullptr) {
      for (size_t i = monitors_.Size(); i-- > 0;) {
        if (monitors_[i]->dead) monitors_.Erase(i);
      }
      while (graveyard_ != nullptr) {
        Connection *c = graveyard_;
        graveyard_ = c->next;
        FreeConnection(c);
      }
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
  // The modules first, so that the monitors get their disconnect events.
  for (Connection *c = first_; c != nullptr;) {
    Connection *next = c->next;
    if (c->kind == kBus)
      CloseConnection(c, CloseReason::kShutdown, TRACE_DBG, "router stops");
    c = next;
  }
  for (Connection *m : monitors_) {
    if (!m->dead && !m->out.empty()) WriteOut(m);
  }
  Shutdown();
  return 0;
}

void Router::HandleSignal() {
  signalfd_siginfo si;
  while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGHUP) {
      if (opt_.policyPath == nullptr) continue;
      ByteBuffer error = {};
      if (policy_.Load(opt_.policyPath, &error)) {
        AppTrace(TRACE_INFO, "policy %s reloaded\n", opt_.policyPath);
      } else {
        AppTrace(TRACE_ERR, "%s; keeping the previous policy\n",
                 error.String());
      }
      error.Release();
    } else {
      AppTrace(TRACE_INFO, "signal %u\n", si.ssi_signo);
      stop_ = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Connections

Connection *Router::NewConnection(int fd, int kind) {
  Connection *c = static_cast<Connection *>(calloc(1, sizeof(Connection)));
  if (c == nullptr) return nullptr;
  c->fd = fd;
  c->kind = kind;
  c->cred.uid = static_cast<uid_t>(-1);
  c->cred.gid = static_cast<gid_t>(-1);
  c->pieceHead = c->pieceTail = -1;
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

void Router::FreeConnection(Connection *c) {
  c->in.Clear();
  c->out.Clear();
  c->held.Clear();
  c->cred.groups.Release();
  free(c);
}

void Router::ReadCredentials(Connection *c) {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) {
    c->cred.pid = uc.pid;
    c->cred.uid = uc.uid;
    c->cred.gid = uc.gid;
  }
  ReadComm(c->cred.pid, c->comm, sizeof c->comm);
  if (c->kind != kBus || !policy_.NeedsGroups()) return;
  // Most processes have few groups; a larger count asks once more with room
  // for all of them.
  SmallVector<gid_t> &groups = c->cred.groups;
  int want = 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!groups.Reserve(static_cast<size_t>(want))) return;
    int max = static_cast<int>(groups.capacity);
    int n = PeerGroups(c->fd, uc, groups.items, max);
    if (n < 0) return;
    if (n <= max) {
      groups.count = static_cast<size_t>(n);
      return;
    }
    want = n;
  }
}

// Out of descriptors: the spare one is given up to accept and close one
// pending connection, so that a level-triggered listener does not stay
// readable for ever.
void Router::ShedPending(int listenFd) {
  if (reserveFd_ < 0) return;
  close(reserveFd_);
  int shed = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (shed >= 0) close(shed);
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Router::AcceptBus() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(busFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        AppTrace(TRACE_ERR, "accept: %s\n", strerror(errno));
        ShedPending(busFd_);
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
    if (c == nullptr) {
      AppTrace(TRACE_ERR, "out of memory for a connection, closed\n");
      close(fd);
      continue;
    }
    ++busCount_;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBusSendBuffer,
               sizeof kBusSendBuffer);
    ReadCredentials(c);
    AppTrace(TRACE_DBG, "connection from pid %d uid %u\n",
             static_cast<int>(c->cred.pid), static_cast<unsigned>(c->cred.uid));
    MonitorEvent("connect pid=%d uid=%u comm=%s", static_cast<int>(c->cred.pid),
                 static_cast<unsigned>(c->cred.uid), c->comm);
  }
}

void Router::AcceptAdmin() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = accept4(adminFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        if (!adminShedLogged_) {
          adminShedLogged_ = true;
          AppTrace(TRACE_ERR,
                   "admin socket: accept: %s; closing admin clients until a "
                   "descriptor frees\n",
                   strerror(errno));
        }
        ShedPending(adminFd_);
      }
      return;
    }
    adminShedLogged_ = false;
    if (adminCount_ >= kMaxAdminClients) {
      close(fd);
      continue;
    }
    Connection *c = NewConnection(fd, kAdminRequest);
    if (c == nullptr) {
      AppTrace(TRACE_ERR, "out of memory for an admin client, closed\n");
      close(fd);
      continue;
    }
    ++adminCount_;
    ReadCredentials(c);
  }
}

void Router::LeaveGroups(Connection *c) {
  for (int g = 128; g < 254; ++g) {
    if (!c->InGroup(static_cast<uint8_t>(g))) continue;
    SmallVector<Connection *> &m = members_[g - 128];
    for (size_t i = 0; i < m.Size(); ++i) {
      if (m[i] == c) {
        m.Erase(i);
        break;
      }
    }
  }
}

void Router::CloseConnection(Connection *c, CloseReason reason,
                             uint32_t traceType, const char *why) {
  if (c->dead) return;
  c->dead = true;
  if (c->kind == kMonitor && c->wantsEvents) --eventMonitors_;
  if (c->kind == kBus) {
    MonitorEvent("disconnect id=%u pid=%d reason=%s", c->id,
                 static_cast<int>(c->cred.pid), ReasonName(reason));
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
    LeaveGroups(c);
    --busCount_;
  } else {
    --adminCount_;
  }
  // A sender waiting on this connection goes on: its frames for it now get
  // the answer for an absent module.
  WakeWaiters(c);
  if (c->resumeQueued) {
    // Off the list of senders to resume: the graveyard may free it first.
    Connection *before = nullptr;
    for (Connection *r = resumeFirst_; r != nullptr && r != c;
         r = r->resumeNext)
      before = r;
    if (before != nullptr) {
      before->resumeNext = c->resumeNext;
    } else {
      resumeFirst_ = c->resumeNext;
    }
    if (resumeLast_ == c) resumeLast_ = before;
    c->resumeNext = nullptr;
    c->resumeQueued = false;
  }
  if (c->pausedOn != nullptr) {
    Connection **link = &c->pausedOn->waitHead;
    while (*link != nullptr && *link != c) link = &(*link)->waitNext;
    if (*link == c) *link = c->waitNext;
    c->pausedOn = nullptr;
  }
  epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  c->fd = -1;
  // Its memory lives on until the graveyard is emptied, after the loop's
  // last flush: the list of pending writes may still name it, and a pass
  // over its input may still be under way.
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (first_ == c) first_ = c->next;
  c->prev = nullptr;
  // A closed monitor leaves monitors_ with the graveyard, so that loops
  // over monitors_ may close one.
  c->next = graveyard_;
  graveyard_ = c;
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
        CloseConnection(c, CloseReason::kEof, TRACE_INFO,
                        "hung up while paused");
      return;
    }
    ReadBus(c);
  } else {
    ReadAdmin(c);
  }
}

void Router::Shutdown() {
  monitors_.Clear();
  while (first_ != nullptr)
    CloseConnection(first_, CloseReason::kShutdown, TRACE_DBG, "router stops");
  while (graveyard_ != nullptr) {
    Connection *c = graveyard_;
    graveyard_ = c->next;
    FreeConnection(c);
  }
  if (busFd_ >= 0) close(busFd_);
  if (adminFd_ >= 0) close(adminFd_);
  busFd_ = adminFd_ = -1;
  if (busBound_) RemoveListener(opt_.socketPath, busDev_, busIno_);
  if (adminBound_) RemoveListener(adminPath_.String(), adminDev_, adminIno_);
  busBound_ = adminBound_ = false;
  if (sigFd_ >= 0) close(sigFd_);
  if (epfd_ >= 0) close(epfd_);
  if (reserveFd_ >= 0) close(reserveFd_);
  sigFd_ = epfd_ = reserveFd_ = -1;
  free(readBuf_);
  readBuf_ = nullptr;
}

}  // namespace rareroz
