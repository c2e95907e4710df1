// The router: one thread, one epoll set, non-blocking sockets.
//
// Reading: a bus connection is read into one shared buffer, many frames per
// read; complete frames are routed straight from there and only the tail of
// a frame cut by the read is copied into the connection's own input queue.
// Writing: a frame for a connection whose output queue is empty is not
// copied; it is noted as a pending piece (pending_pieces.h, which also
// states the rule that keeps those pointers valid), and once the read's
// frames are routed each connection with pending pieces gets one sendmsg of
// all of them. What the socket does not take is copied into that
// connection's output queue, written as the socket drains (EPOLLOUT). So in
// the steady state a frame costs no allocation and a run of frames to one
// module costs one system call.
//
// One class, its members defined by concern:
//   router.cpp        start, the run loop, accepting and closing
//   reading.cpp       reading bus connections and cutting frames
//   registration.cpp  registration requests, replies, holding
//   routing.cpp       routing a frame, the error answers
//   writing.cpp       pending pieces, output queues, pausing and resuming
//   timeouts.cpp      the time-outs and giving back idle memory
//   admin.cpp         the admin socket's requests and the status answer
//   monitor.cpp       monitor records: frame copies and events
#ifndef RAREROZ_ROUTER_H
#define RAREROZ_ROUTER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "byte_buffer.h"
#include "byte_queue.h"
#include "connection.h"
#include "options.h"
#include "pending_pieces.h"
#include "policy.h"
#include "small_vector.h"

namespace rareroz {

// Monotonic milliseconds.
int64_t MonotonicMs();

// Router-wide counters, as the admin socket's status reports them.
struct RouterStats {
  uint64_t framesRouted = 0;  // frames delivered to at least one module
  uint64_t bytesRouted = 0;
  uint64_t deliveries = 0;  // copies queued, one per destination
  uint64_t dropUnregistered = 0;
  uint64_t dropSpoofed = 0;
  uint64_t dropCore = 0;
  uint64_t dropNoMember = 0;
  uint64_t dropToSelf = 0;
  uint64_t dropQueueFull = 0;
  uint64_t dropDisconnected = 0;
  uint64_t errModuleUnavailable = 0;
  uint64_t errModuleNotFound = 0;
  uint64_t closedBadMagic = 0;
  uint64_t closedTooLong = 0;
  uint64_t closedRegTimeout = 0;
  uint64_t closedPartialTimeout = 0;
  uint64_t closedQueueFull = 0;
  uint64_t refusedConnLimit = 0;
  uint64_t policyRefusals = 0;
  uint64_t registrations = 0;       // requests answered with success
  uint64_t registrationErrors = 0;  // requests answered with an error
  uint64_t pauses = 0;
  uint64_t monitorLost = 0;
  uint64_t pauseLimitDrops = 0;  // of dropQueueFull: senders paused too long
};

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
  enum class Step { kDone, kPaused };

  // Event sources.
  void AcceptBus();
  void AcceptAdmin();
  void HandleSignal();
  void HandleEvent(Connection *c, uint32_t events);

  // Reading and routing.
  void ReadBus(Connection *c);
  // Routes the complete frames at buf, then flushes (pending_pieces.h).
  // Returns the bytes used: up to a cut frame, a pause or a close.
  size_t ProcessFrames(Connection *c, const uint8_t *buf, size_t len);
  size_t RouteFrames(Connection *c, const uint8_t *buf, size_t len);
  Step HandleFrame(Connection *c, const uint8_t *frame, size_t len);
  bool DropFrame(Connection *c, const uint8_t *frame, size_t len,
                 bool complete);
  void SkipInput(Connection *c);
  void FinishRead(Connection *c, size_t used, size_t inRead, bool bigFrame,
                  bool hadPartial, bool progress);
  void Register(Connection *c, const uint8_t *frame);
  Step Route(Connection *c, const uint8_t *frame, size_t len);
  void SendError(Connection *c, const uint8_t *frame, int code, uint8_t id);
  void SendReply(Connection *c, const uint8_t *request, int code, uint8_t id);
  bool IdHolderGone(Connection *holder);
  void DrainGone(Connection *holder);

  // Queues and writing.
  size_t Queued(const Connection *c) const;
  bool Room(const Connection *c, size_t len) const;
  void Deliver(Connection *d, const uint8_t *frame, size_t len, bool reply);
  uint8_t *GeneratedFrame(size_t len);
  void DeliverGenerated(Connection *d, const uint8_t *frame, size_t len,
                        bool reply);
  void FlushConn(Connection *d);
  void FlushAll();
  void WriteOut(Connection *c);
  void UpdateEvents(Connection *c);
  void EndHolding(Connection *c);
  void Pause(Connection *sender, Connection *dest);
  void ExpirePause(Connection *sender);
  void QueueResume(Connection *sender);
  void CheckResume(Connection *dest);
  void WakeWaiters(Connection *dest);
  void ProcessResumes();
  void ResumeSender(Connection *c);

  // Admin socket.
  void ReadAdmin(Connection *c);
  void AnswerStatus(Connection *c);
  void StartMonitor(Connection *c, bool events);
  void MonitorCopy(const uint8_t *frame, size_t len);
  // One event for the monitors that asked for events: printf-style text,
  // "KIND key=value ...".
  void MonitorEvent(const char *format, ...)
      __attribute__((format(printf, 2, 3)));
  void AddMonitorRecord(Connection *m, char kind, const void *body,
                        size_t bodyLen, bool eventLength);

  // Life cycle of connections, time-outs.
  Connection *NewConnection(int fd, int kind);
  void FreeConnection(Connection *c);
  void ReadCredentials(Connection *c);
  void LeaveGroups(Connection *c);
  // Closes c at once and frees it at the end of the loop's pass; reason
  // is for the monitors' disconnect event, why for the log line.
  void CloseConnection(Connection *c, CloseReason reason, uint32_t traceType,
                       const char *why);
  void ShedPending(int listenFd);
  void Schedule(int64_t deadline);
  void ScanTimers();
  void NoteSpareMemory(Connection *c);
  // Bytes of buffer the connections' queues hold now, in use or kept.
  uint64_t QueueMemory() const;
  void Shutdown();

  Options opt_;
  ByteBuffer adminPath_ = {};
  Policy policy_;
  RouterStats stats_;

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

  int64_t now_ = 0;  // monotonic milliseconds, read once per wake-up
  int64_t startMs_ = 0;
  int64_t nextDeadline_ = 0;  // 0: no time-out pending
  int64_t lastRefusalLog_ = -1000000;
  bool adminShedLogged_ = false;  // once per run of EMFILE on the admin socket

  Connection *first_ = nullptr;  // every open connection
  uint32_t busCount_ = 0;
  uint32_t adminCount_ = 0;
  uint32_t moduleCount_ = 0;
  Connection *byId_[128] = {};
  SmallVector<Connection *> members_[126] = {};  // groups 128..253, join order
  // Reserved at the start for every admin client there may be, so adding
  // one cannot fail.
  SmallVector<Connection *> monitors_ = {};
  // Reserved at the start for every module there may be.
  SmallVector<Connection *> targets_ = {};
  // Senders to resume, in the order they were woken, via resumeNext.
  Connection *resumeFirst_ = nullptr;
  Connection *resumeLast_ = nullptr;
  // Closed connections, via next; freed after the loop's last flush.
  Connection *graveyard_ = nullptr;

  PendingPieces pending_ = {};
  bool monitorsDirty_ = false;
  uint32_t eventMonitors_ = 0;  // open monitors that asked for events

  uint8_t *readBuf_ = nullptr;
  size_t readCap_ = 0;
};

}  // namespace rareroz

#endif  // RAREROZ_ROUTER_H
