// Starting and stopping the link.
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/call.h"
#include "peer/cancel_guard.h"
#include "peer/event_fd.h"
#include "peer/link_io.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

namespace {

constexpr unsigned kConnectRetrySeconds = 5;
constexpr int32_t kRxQueueSlots = 256;

pthread_once_t rxQueueOnce = PTHREAD_ONCE_INIT;
// Written once, by the set-up; a stop reads it on the controlling thread.
bool rxQueueSetUp = false;

// A received message is one block of its header and its payload.
size_t RxBlockSize(const void *block) {
  return kHeaderSize + decode_be32(static_cast<const uint8_t *>(block) + 4);
}

void SetUpRxQueueOnce() {
  mqueue_init(&rxQueue, rxQueueElements, kRxQueueSlots);
  RingBindBytes(&rxQueue, kRxQueueByteBound, RxBlockSize);
  rxQueueSetUp = true;
}

}  // namespace

void SetUpRxQueue() {
  pthread_once(&rxQueueOnce, SetUpRxQueueOnce);
}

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
  // ModulePeerStart without a stop) is stopped first. The module's other
  // threads may go on sending and taking meanwhile: the link's locks and
  // the receive ring are never re-created, a send finds no link (-1) until the
  // new one is connected, and a take waits on the ring throughout.
  if (readerState.Load(MemoryOrder::kSeqCst) != kReaderNone || ownedSock > 0 ||
      linkStarted) {
    ModulePeerStop();
  }

  peerSock.Store(0, MemoryOrder::kSeqCst);
  linkStarted = true;
  // Before registration: frames that rareroz routes to the module while it
  // registers go into the ring as they arrive.
  SetUpRxQueue();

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
  int rc =
      linkIo.pthread_create(&readerThread, &attr, ReadSock_thread, &peerSock);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    AppTrace(TRACE_ERR, "Can't create thread to read from sock\n");
    exit(-1);
  }
  AppTrace(TRACE_INFO, "Module peer start\n");
}

extern "C" void ModulePeerStop(void) {
  // A stop runs to its end: cancelled half-way, it would leave the reader
  // unjoined or the descriptor open, and it holds sendMutex across close().
  CancelGuard noCancel;
  StopReaderThread();
  // Only the descriptor the link connected is shut down and closed; a link
  // that never started owns none (and never descriptor 0). The shut-down
  // wakes every thread that waits on the link or writes to it; the
  // descriptor is closed, and peerSock taken away, with sendMutex held, so
  // that no sender that read peerSock under the lock writes to the number
  // after it was closed (and perhaps given to the next link). Nobody reads
  // the link any more: the reader has ended, and the closed lead lets no
  // take stand in for it.
  if (ownedSock > 0) {
    shutdown(ownedSock, SHUT_RDWR);
    pthread_mutex_lock(&sendMutex);
    peerSock.Store(-1, MemoryOrder::kSeqCst);
    close(ownedSock);
    ownedSock = -1;
    pthread_mutex_unlock(&sendMutex);
  }
  peerSock.Store(-1, MemoryOrder::kSeqCst);
  linkStarted = false;
  if (rxQueueSetUp) {
    // Not a close, which drains as a flush does and stops at an empty slot
    // left by overwriting; what lies behind it would be handed to the takes
    // of the next link. The stop releases every queued message.
    RingDrain(&rxQueue);
  }
  ReleaseKept();
  CloseLinkEvent();
  AppTrace(TRACE_INFO, "Module peer stop\n");
}
