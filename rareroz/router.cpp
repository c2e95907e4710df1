// The loop: start, run, accepting, signals, time-outs, freeing closed
// connections and stopping. See router.h for the units below it.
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

#include "corvane.h"
#include "listener.h"
#include "log_file.h"
#include "notify.h"
#include "peer_groups.h"
#include "router_io.h"
#include "text.h"

namespace rareroz {

namespace {

constexpr int kMaxEvents = 64;
constexpr int kAcceptsPerWake = 64;
// The send buffer of a module's connection (the kernel doubles it): a few
// large frames fit into the socket while the module is still reading the
// ones before, instead of leaving their rest in the output queue, which
// costs a copy and a wake-up more per socket drain. The kernel memory it
// can hold per connection stays well below the output queue's own bound.
constexpr int kBusSendBuffer = 256 * 1024;
constexpr uint32_t kMaxAdminClients = 16;
// How long an emptied queue keeps a buffer larger than it keeps idle.
constexpr int64_t kTrimAfterMs = 1000;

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

Router::Router(const Options &options)
    : opt_(options),
      output_(opt_, &flow_),
      monitors_(opt_, &stats_, &output_),
      routing_(RoutingParts{&opt_, &policy_, &stats_, &clock_, &connections_,
                            &registry_, &flow_, &output_, &monitors_}),
      admin_(AdminParts{&opt_, &stats_, &clock_, &connections_, &registry_,
                        &output_, &monitors_}),
      reader_(opt_, &clock_, &routing_, &output_) {}

Router::~Router() {
  Shutdown();
  adminPath_.Release();
}

bool Router::Start(ByteBuffer *error) {
  if (opt_.policyPath != nullptr && !policy_.Load(opt_.policyPath, error))
    return false;

  if (!reader_.Start() || !monitors_.Reserve(kMaxAdminClients) ||
      !registry_.Reserve()) {
    error->AppendString("out of memory");
    return false;
  }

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
  connections_.SetEpoll(epfd_);
  output_.SetEpoll(epfd_);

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
  clock_.now = clock_.start = MonotonicMs();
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
    if (clock_.next != 0) {
      int64_t wait = clock_.next - MonotonicMs();
      timeout = wait <= 0 ? 0 : static_cast<int>(wait < 60000 ? wait : 60000);
    }
    int n = epoll_wait(epfd_, events, kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      AppTrace(TRACE_ERR, "epoll_wait: %s\n", strerror(errno));
      break;
    }
    clock_.now = MonotonicMs();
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
    if (clock_.next != 0 && clock_.now >= clock_.next) ScanTimers();
    ProcessResumes();
    routing_.Flush();
    connections_.FreeClosed();
  }
  AppTrace(TRACE_INFO, "stopping\n");
  // What is queued goes out as far as each socket takes it now; the router
  // does not wait for slow readers.
  routing_.Flush();
  for (Connection *c = connections_.First(); c != nullptr;) {
    Connection *next = ConnectionSet::Next(c);
    if (c->kind == kBus) routing_.EndHolding(c);
    if (!c->dead && !c->output.out.empty()) {
      Outcome o = output_.WriteOut(c);
      if (!o.ok()) routing_.CloseConnection(c, o);
    }
    c = next;
  }
  // The modules first, so that the monitors get their disconnect events.
  for (Connection *c = connections_.First(); c != nullptr;) {
    Connection *next = ConnectionSet::Next(c);
    if (c->kind == kBus)
      routing_.CloseConnection(c, CloseReason::kShutdown, TRACE_DBG,
                               "router stops");
    c = next;
  }
  // A monitor whose write fails is closed by Shutdown like the others.
  for (Connection *m : monitors_.All()) {
    if (!m->output.out.empty()) output_.WriteOut(m);
  }
  Shutdown();
  return 0;
}

void Router::HandleSignal() {
  signalfd_siginfo si;
  while (read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGHUP) {
      // A rotated log file: the lines from now on go to the new one.
      if (!ReopenLog(opt_))
        AppTrace(TRACE_ERR, "cannot reopen the log file %s: %s\n", opt_.logFile,
                 strerror(errno));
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
  int shed = routerIo.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (shed >= 0) close(shed);
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Connection *Router::Accepted(int fd, int kind, const char *what) {
  bool watchFailed = false;
  Connection *c = connections_.Add(fd, kind, clock_.now, &watchFailed);
  if (c == nullptr) {
    if (watchFailed) {
      AppTrace(TRACE_ERR, "epoll_ctl: %s; %s closed\n", strerror(errno), what);
    } else {
      AppTrace(TRACE_ERR, "out of memory for %s, closed\n", what);
    }
    close(fd);
    return nullptr;
  }
  clock_.Schedule(clock_.now + opt_.registerTimeoutMs);
  return c;
}

void Router::AcceptBus() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = routerIo.accept4(busFd_, nullptr, nullptr,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        if (!busShedLogged_) {
          busShedLogged_ = true;
          AppTrace(TRACE_ERR,
                   "accept: %s; closing new connections until a descriptor "
                   "frees\n",
                   strerror(errno));
        }
        ShedPending(busFd_);
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        AppTrace(TRACE_ERR, "accept: %s\n", strerror(errno));
      }
      return;
    }
    busShedLogged_ = false;
    if (connections_.BusCount() >= opt_.maxConnections) {
      close(fd);
      ++stats_.refusedConnLimit;
      if (clock_.now - lastRefusalLog_ >= 1000) {
        lastRefusalLog_ = clock_.now;
        AppTrace(TRACE_WARN,
                 "connection refused: %u connections is the limit (%llu "
                 "refused so far)\n",
                 opt_.maxConnections,
                 static_cast<unsigned long long>(stats_.refusedConnLimit));
      }
      continue;
    }
    Connection *c = Accepted(fd, kBus, "a connection");
    if (c == nullptr) continue;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBusSendBuffer,
               sizeof kBusSendBuffer);
    ReadCredentials(c);
    AppTrace(TRACE_DBG, "connection from pid %d uid %u\n",
             static_cast<int>(c->cred.pid), static_cast<unsigned>(c->cred.uid));
    monitors_.Event("connect pid=%d uid=%u comm=%s",
                    static_cast<int>(c->cred.pid),
                    static_cast<unsigned>(c->cred.uid), c->comm);
  }
}

void Router::AcceptAdmin() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = routerIo.accept4(adminFd_, nullptr, nullptr,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    if (connections_.AdminCount() >= kMaxAdminClients) {
      close(fd);
      continue;
    }
    Connection *c = Accepted(fd, kAdminRequest, "an admin client");
    if (c == nullptr) continue;
    ReadCredentials(c);
  }
}

void Router::HandleEvent(Connection *c, uint32_t events) {
  if (c->dead) return;
  if ((events & EPOLLOUT) != 0) {
    Outcome o = output_.WriteOut(c);
    if (!o.ok()) {
      routing_.CloseConnection(c, o);
      return;
    }
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
  Outcome o = Outcome::Ok();
  if (c->kind != kBus) {
    o = admin_.Read(c);
  } else if (!c->flow.paused) {
    o = reader_.Read(c);
  } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    // Not read while paused; a peer that has gone is closed now, or its
    // hang-up would wake the loop for ever.
    o = Outcome::Close(CloseReason::kEof, TRACE_INFO, "hung up while paused");
  }
  if (!o.ok()) routing_.CloseConnection(c, o);
}

void Router::ProcessResumes() {
  while (Connection *c = flow_.NextResume()) {
    if (!c->dead) {
      Outcome o = reader_.Resume(c);
      if (!o.ok()) routing_.CloseConnection(c, o);
    }
    NoteSpareMemory(c);
  }
}

// ---------------------------------------------------------------------------
// Time-outs: registering, a half-sent frame, the pause limit, the end of
// holding, and giving back the memory of queues that stayed empty.

void Router::ScanTimers() {
  int64_t now = clock_.now;
  clock_.next = 0;
  for (Connection *c = connections_.First(); c != nullptr;) {
    Connection *next = ConnectionSet::Next(c);
    if (c->kind == kAdminRequest || (c->kind == kBus && c->reg.id == 0)) {
      int64_t end = c->acceptedAt + opt_.registerTimeoutMs;
      if (now >= end) {
        if (c->kind == kBus) ++stats_.closedRegTimeout;
        routing_.CloseConnection(c, CloseReason::kRegTimeout, TRACE_WARN,
                                 "did not register in time, closed");
        c = next;
        continue;
      }
      clock_.Schedule(end);
    }
    if (c->kind == kBus && c->input.partialSince != 0 && !c->flow.paused) {
      int64_t end = c->input.partialSince + opt_.partialTimeoutMs;
      if (now >= end) {
        ++stats_.closedPartialTimeout;
        routing_.CloseConnection(c, CloseReason::kPartialTimeout, TRACE_WARN,
                                 "half-sent frame timed out, closed");
        c = next;
        continue;
      }
      clock_.Schedule(end);
    }
    if (c->flow.paused && !flow_.ResumeQueued(c)) {
      int64_t end = c->flow.pausedSince + opt_.pauseLimitMs;
      if (now >= end) {
        Connection *dest = flow_.Expire(c);
        AppTrace(TRACE_WARN,
                 "module %u (%s) pid %d: paused for more than %u ms on module "
                 "%u; its frames for full queues are dropped until one finds "
                 "room\n",
                 c->reg.id, getStringIpcModule(c->reg.id),
                 static_cast<int>(c->cred.pid), opt_.pauseLimitMs,
                 dest != nullptr ? dest->reg.id : 0);
      } else {
        clock_.Schedule(end);
      }
    }
    if (c->output.holding) {
      if (now >= c->output.quietUntil) {
        routing_.EndHolding(c);
      } else {
        clock_.Schedule(c->output.quietUntil);
      }
    }
    if (c->trimAt != 0 && !c->dead) {
      if (now >= c->trimAt) {
        c->trimAt = 0;
        c->input.in.Trim();
        c->output.out.Trim();
        c->output.held.Trim();
      } else {
        clock_.Schedule(c->trimAt);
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
  if (!c->input.in.Spare() && !c->output.out.Spare() && !c->output.held.Spare())
    return;
  c->trimAt = clock_.now + kTrimAfterMs;
  clock_.Schedule(c->trimAt);
}

void Router::Shutdown() {
  monitors_.Clear();
  while (Connection *c = connections_.First())
    routing_.CloseConnection(c, CloseReason::kShutdown, TRACE_DBG,
                             "router stops");
  connections_.FreeClosed();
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
}

}  // namespace rareroz
