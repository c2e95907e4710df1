// Starting and stopping the link.
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/event_fd.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

namespace {

constexpr unsigned kConnectRetrySeconds = 5;
constexpr int32_t kRxQueueSlots = 256;

}  // namespace

void StopReaderThread() {
  int running = kReaderRunning;
  if (readerState.CompareExchange(&running, kReaderStopping,
                                  MemoryOrder::kSeqCst, MemoryOrder::kSeqCst)) {
    readerStopRequested.Store(1, MemoryOrder::kSeqCst);
    if (ownedSock > 0) shutdown(ownedSock, SHUT_RDWR);
    WakeReader();  // one that stands by while a take reads the link
    pthread_join(readerThread, nullptr);
    CloseLinkLead();
  }
  readerState.Store(kReaderNone, MemoryOrder::kSeqCst);
  readerStopRequested.Store(0, MemoryOrder::kSeqCst);
}

extern "C" void ModulePeerStart(void) {
  // A link that still runs (or whose link failed: modules loop on
  // ModulePeerStart without a stop) is stopped first; re-initialising
  // peerMutex under a live reader would corrupt it.
  if (readerState.Load(MemoryOrder::kSeqCst) != kReaderNone || ownedSock > 0 ||
      peerMutexReady) {
    ModulePeerStop();
  }

  peerSock.Store(0, MemoryOrder::kSeqCst);
  pthread_mutex_init(&peerMutex, nullptr);
  peerMutexReady = true;

  while (peerSock.Load(MemoryOrder::kSeqCst) <= 0) {
    int fd = Initialize();
    if (fd > 0) {
      ownedSock = fd;
      peerSock.Store(fd, MemoryOrder::kSeqCst);
    } else {
      sleep(kConnectRetrySeconds);
    }
  }

  if (Register(peerSock.Load(MemoryOrder::kSeqCst)) != 0) {
    AppTrace(TRACE_ERR, "Registration is failed\n");
    exit(-1);
  }

  mqueue_init(&rxQueue, rxQueueElements, kRxQueueSlots);
  rxQueueReady = true;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, readerStackSize);
  readerStopRequested.Store(0, MemoryOrder::kSeqCst);
  OpenLinkLead();
  readerState.Store(kReaderRunning, MemoryOrder::kSeqCst);
  // Set before the reader exists, so that a link failing at once is never
  // hidden: the reader's clearing of the flag always comes after this.
  moduleLoop.Store(1, MemoryOrder::kSeqCst);
  OpenLinkEvent();
  int rc = pthread_create(&readerThread, &attr, ReadSock_thread, &peerSock);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    AppTrace(TRACE_ERR, "Can't create thread to read from sock\n");
    exit(-1);
  }
  AppTrace(TRACE_INFO, "Module peer start\n");
}

extern "C" void ModulePeerStop(void) {
  StopReaderThread();
  // Only the descriptor the link connected is shut down and closed; a link
  // that never started owns none (and never descriptor 0).
  if (ownedSock > 0) {
    shutdown(ownedSock, SHUT_RDWR);
    close(ownedSock);
    ownedSock = -1;
  }
  peerSock.Store(-1, MemoryOrder::kSeqCst);
  if (rxQueueReady) {
    // The close drains as a flush does, which stops at an empty slot left by
    // overwriting; what lies behind it would be forgotten by the next start's
    // mqueue_init. Release it too: the stop releases every queued message.
    mqueue_close(&rxQueue, rxQueueElements);
    RingDrain(&rxQueue);
  }
  if (peerMutexReady) {
    pthread_mutex_destroy(&peerMutex);
    peerMutexReady = false;
  }
  CloseLinkEvent();
  AppTrace(TRACE_INFO, "Module peer stop\n");
}
