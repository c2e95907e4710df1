// The event descriptor for a module's event loop, and whether the link is up.
//
// An eventfd: every message queued adds one to its count (a pass of several
// messages adds them with one write), a failed link
// adds one and keeps adding at every clear, and corvane_event_clear reads
// the count back to 0. Readable while the count is not 0.
#include "peer/event_fd.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

Atomic<int> linkEventFd{-1};

namespace {

// 1 from a start until the link fails or is stopped.
Atomic<int> linkUp{0};
// 1 from a failure of the link until the next start or stop.
Atomic<int> linkDown{0};
// Serialises the creation of the descriptor.
pthread_mutex_t creationMutex = PTHREAD_MUTEX_INITIALIZER;

void DrainCount(int fd) {
  uint64_t count;
  // Non-blocking: an empty count fails with EAGAIN, which is what is wanted.
  ssize_t n = read(fd, &count, sizeof count);
  (void)n;
}

}  // namespace

void SignalLinkEvent(uint32_t count) {
  int fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd < 0) return;
  const uint64_t added = count;
  // Fails only with a count at its largest value, which is readable anyway.
  ssize_t n = write(fd, &added, sizeof added);
  (void)n;
}

void NoteMessagesQueued(uint32_t count) {
  if (count > 0 && linkEventFd.Load(MemoryOrder::kRelaxed) >= 0)
    SignalLinkEvent(count);
}

void RecheckAfterEmptyTake() {
  int counts = 0;
  if (sem_getvalue(&rxQueue.available, &counts) == 0 && counts > 0) {
    SignalLinkEvent();
  }
}

void NoteLinkFailed() {
  linkUp.Store(0, MemoryOrder::kSeqCst);
  linkDown.Store(1, MemoryOrder::kSeqCst);
  if (linkEventFd.Load(MemoryOrder::kSeqCst) >= 0) SignalLinkEvent();
}

void OpenLinkEvent() {
  linkDown.Store(0, MemoryOrder::kSeqCst);
  int fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd >= 0) {
    // What an earlier link signalled goes; the frames that registration
    // kept are this link's and stay signalled.
    DrainCount(fd);
    RecheckAfterEmptyTake();
  }
  linkUp.Store(1, MemoryOrder::kSeqCst);
}

void CloseLinkEvent() {
  linkUp.Store(0, MemoryOrder::kSeqCst);
  linkDown.Store(0, MemoryOrder::kSeqCst);
  int fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd >= 0) DrainCount(fd);
}

extern "C" int corvane_event_fd(void) {
  int fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd >= 0) return fd;
  pthread_mutex_lock(&creationMutex);
  fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd < 0) {
    fd = linkIo.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      AppTrace(TRACE_ERR, "Can't create the event descriptor\n");
      pthread_mutex_unlock(&creationMutex);
      errno = error;
      return -1;
    }
    // The puts look at the descriptor with peerMutex held (it lives as
    // long as the process): each one comes before this publication or sees
    // the descriptor.
    pthread_mutex_lock(&peerMutex);
    linkEventFd.Store(fd, MemoryOrder::kSeqCst);
    pthread_mutex_unlock(&peerMutex);
    // Readable once: for the messages queued before the publication, and
    // for a failure the loop has not yet been told of.
    SignalLinkEvent();
  }
  pthread_mutex_unlock(&creationMutex);
  return fd;
}

extern "C" void corvane_event_clear(void) {
  int fd = linkEventFd.Load(MemoryOrder::kAcquire);
  if (fd < 0) return;
  DrainCount(fd);
  // A failure signalled before the read is seen here and signalled again;
  // one after it has signalled by itself.
  if (linkDown.Load(MemoryOrder::kSeqCst) != 0) SignalLinkEvent();
}

extern "C" int corvane_link_up(void) {
  return linkUp.Load(MemoryOrder::kSeqCst);
}
