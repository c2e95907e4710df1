// The router: one thread, one epoll set, non-blocking sockets. Its units
// call one way, down this list; no unit includes one above it:
//
//   router.cpp        the loop: start, run, accepting, signals, time-outs,
//                     freeing closed connections, stopping
//   reading.h         reading bus connections into the shared buffer
//   admin.h           the admin socket's requests and the status answer
//   routing.h         cutting frames, registering (registration.cpp),
//                     routing, error answers, closing
//   monitor.h         monitor records: frame copies and events
//   output.h          pending pieces, output queues, held frames, epoll
//   flow.h            pausing a sender, the pause limit, resuming
//   registry.h        module ids, groups, the targets of a destination
//   connection_set.h  the open connections and the closed ones
//   connection.h      a connection's parts, each owned by one unit above,
//                     and the outcome a lower unit returns
//
// Only routing and the loop close a connection (Routing::CloseConnection); the
// units below return outcomes. router_io.h is the seam of the system calls.
#ifndef RAREROZ_ROUTER_H
#define RAREROZ_ROUTER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "admin.h"
#include "byte_buffer.h"
#include "connection.h"
#include "connection_set.h"
#include "flow.h"
#include "monitor.h"
#include "options.h"
#include "output.h"
#include "policy.h"
#include "reading.h"
#include "registry.h"
#include "routing.h"
#include "stats.h"

namespace rareroz {

class Router {
 public:
  explicit Router(const Options &options);
  ~Router();
  Router(const Router &) = delete;
  Router &operator=(const Router &) = delete;

  // Loads the policy, opens both sockets and the signal descriptor. On
  // failure error holds one line for the operator and nothing is left
  // behind.
  bool Start(ByteBuffer *error);
  // Before Start: listening sockets a service manager passed (-1: none).
  // Start uses them instead of binding; they are closed at the end but
  // their files never removed.
  void AdoptListeners(int bus, int admin) {
    busFd_ = bus;
    adminFd_ = admin;
  }
  // After Start: the admin socket's path.
  const char *AdminPath() const { return adminPath_.String(); }
  // Routes until SIGTERM or SIGINT; then closes every connection and
  // removes the socket files. Returns the process's exit status.
  int Run();

 private:
  void AcceptBus();
  void AcceptAdmin();
  // A connection accepted on fd, or nullptr (fd closed, logged).
  Connection *Accepted(int fd, int kind, const char *what);
  void HandleSignal();
  void HandleEvent(Connection *c, uint32_t events);
  void ReadCredentials(Connection *c);
  void ShedPending(int listenFd);
  void ProcessResumes();
  void ScanTimers();
  void NoteSpareMemory(Connection *c);
  void Shutdown();

  Options opt_;
  ByteBuffer adminPath_ = {};
  Policy policy_;
  RouterStats stats_;
  Clock clock_;

  ConnectionSet connections_;
  Registry registry_;
  Flow flow_;
  Output output_;
  Monitors monitors_;
  Routing routing_;
  Admin admin_;
  Reader reader_;

  int epfd_ = -1;
  int busFd_ = -1;
  int adminFd_ = -1;
  int sigFd_ = -1;
  int reserveFd_ = -1;  // given up to accept and shed a connection at EMFILE
  dev_t busDev_ = 0, adminDev_ = 0;
  ino_t busIno_ = 0, adminIno_ = 0;
  bool busBound_ = false, adminBound_ = false;
  bool stop_ = false;
  char busTag_ = 0, adminTag_ = 0, sigTag_ = 0;  // epoll tags by address

  int64_t lastRefusalLog_ = -1000000;
  // Once per run of EMFILE on each listening socket.
  bool busShedLogged_ = false;
  bool adminShedLogged_ = false;
};

}  // namespace rareroz

#endif  // RAREROZ_ROUTER_H
