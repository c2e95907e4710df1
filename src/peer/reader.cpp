// The reader thread: reads the link whenever no take stands in for it.
//
// Each pass reads one frame with peerMutex held, from the header to the
// hand-off into rxQueue, through the read-ahead buffer (frame_reader.h),
// and with it up to kFramesPerPass - 1 more that the buffer holds whole.
// Who reads when, the reader or a take: link_lead.h. A pass without success
// (end of stream, a failed read, a rejected header, an untrusted length) puts
// the link in the failed state for good: the stream can no longer be trusted to
// be in step, so moduleLoop is cleared once and nothing more is delivered. The
// reader then parks, using no processor time, until a stop asks it to end or it
// finds the descriptor at 0 or less.
//
// A stop (ModulePeerStop) sets readerStopRequested and shuts the socket
// down; that wakes the reader's wait or its blocked read, the pass ends and
// unlocks, and the reader leaves at the start of the next pass, where the
// stop joins it. The reader is never cancelled, so it never ends while it
// holds peerMutex or is inside the allocator.
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "corvane.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "peer/event_fd.h"
#include "peer/frame_reader.h"
#include "peer/link_io.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

namespace {

static_assert(sizeof(Atomic<int>) == sizeof(int),
              "the reader's argument is the address of an int");

// How often a parked reader looks at the stop flag and the descriptor.
constexpr long kParkIntervalNs = 50L * 1000L * 1000L;

void ParkFailedReader(const Atomic<int> *sock) {
  const struct timespec interval = {0, kParkIntervalNs};
  while (readerStopRequested.Load(MemoryOrder::kSeqCst) == 0 &&
         sock->Load(MemoryOrder::kSeqCst) > 0) {
    nanosleep(&interval, nullptr);
  }
}

// A full receive ring: the module's taker has fallen a whole ring behind.
// Before reading more the reader gives it the chance to catch up, for as
// long as it keeps taking: a taker that was only held up for a moment (a
// burst read ahead faster than it takes, a short loss of its processor)
// then loses nothing, and the unread frames wait in the socket, where
// rareroz's queue policy sees them. A taker that takes nothing for
// kRoomGraceNs has stopped taking; then the reader goes on and the ring
// overwrites its oldest messages, as it always does when full. Once waiting,
// the reader resumes at half a ring of room, so that it does not sleep again
// at every frame; the take that makes that room wakes it. Returns the room
// the ring has then (0 when the taker has stopped taking).
constexpr long kRoomPollNs = 1000L * 1000L;
constexpr long kRoomGraceNs = 20L * 1000L * 1000L;

int32_t WaitForRoom(const Atomic<int> *sock) {
  int32_t room = RingRoom(&rxQueue);
  if (room > 0) return room;
  const int32_t wanted = rxQueue.capacity / 2;
  long idle = 0;
  while (idle < kRoomGraceNs &&
         readerStopRequested.Load(MemoryOrder::kSeqCst) == 0 &&
         sock->Load(MemoryOrder::kSeqCst) > 0) {
    int32_t now = RingWaitForRoom(&rxQueue, wanted, kRoomPollNs);
    if (now >= wanted) return now;
    idle = now > room ? 0 : idle + kRoomPollNs;
    room = now;
  }
  return room;
}

// The same grace for the ring's bound in bytes: beyond it, the next block
// the reader makes releases the oldest ones. A taker that keeps taking
// (large frames, each of them beyond the bound by itself) gets them all,
// and the reader stays about one frame ahead of it; one that takes nothing
// for kRoomGraceNs loses the oldest, as on a full ring.
void WaitForBytes(const Atomic<int> *sock) {
  size_t held = RingHeldBytes(&rxQueue);
  const struct timespec poll = {0, kRoomPollNs};
  long idle = 0;
  while (held > kRxQueueByteBound && idle < kRoomGraceNs &&
         readerStopRequested.Load(MemoryOrder::kSeqCst) == 0 &&
         sock->Load(MemoryOrder::kSeqCst) > 0) {
    nanosleep(&poll, nullptr);
    size_t now = RingHeldBytes(&rxQueue);
    idle = now < held ? 0 : idle + kRoomPollNs;
    held = now;
  }
}

// One pass on fd with the lead held: up to most frames (at least one) into
// rxQueue, those read ahead after the first only, or a failure. *handedOver
// tells whether the lead went to a take that asked for it.
//
// The lead goes over before the frame is put, not after: a take that asked
// for the link waits on the ring, and the put of this frame is what wakes
// it. Were the lead let go of only after the put, a take woken on the same
// processor would run before the reader got to let go, find the reader
// still leading, ask again and sleep on the ring, while the reader, having
// then let go, stood by with nobody reading: one frame per stand-by
// interval.
Pass ReadOnePass(int fd, int32_t most, bool *handedOver) {
  *handedOver = false;
  pthread_mutex_lock(&peerMutex);
  size_t buffered = BufferedFor(&linkReadAhead, fd);
  pthread_mutex_unlock(&peerMutex);
  // Buffered bytes are stream that the wait would find readable at once.
  if (buffered == 0 && !WaitReadable(fd)) return Pass::kRejected;

  pthread_mutex_lock(&peerMutex);
  *handedOver = ReaderHandsOver();
  int queued;
  Pass pass =
      ReadFramesIntoRing(fd, most > 1 ? static_cast<int>(most) : 1, &queued);
  pthread_mutex_unlock(&peerMutex);
  return pass;
}

}  // namespace

extern "C" void *ReadSock_thread(void *arg) {
  Atomic<int> *sock = static_cast<Atomic<int> *>(arg);
  // A module usually begins to take right after its start: the reader
  // stands by first, so that the first take already reads the link itself.
  bool lead = false;
  bool handedOver = false;
  for (;;) {
    // The stop joins.
    if (readerStopRequested.Load(MemoryOrder::kSeqCst) != 0) {
      if (lead) linkLead.Store(kLeadFree, MemoryOrder::kSeqCst);
      return nullptr;
    }
    if (!lead) {
      lead = ReaderStandBy(sock, handedOver);
      handedOver = false;
      continue;
    }

    int fd = sock->Load(MemoryOrder::kSeqCst);
    if (fd <= 0) {
      // Nothing is put into the ring from here on, by anyone.
      linkLead.Store(kLeadClosed, MemoryOrder::kSeqCst);
      RingDrain(&rxQueue);  // also what lies behind an overwritten slot
      NoteLinkFailed();
      int running = kReaderRunning;
      if (readerState.CompareExchange(&running, kReaderDetached,
                                      MemoryOrder::kSeqCst,
                                      MemoryOrder::kSeqCst)) {
        pthread_detach(pthread_self());
      }
      return nullptr;
    }

    if (linkFailed.Load(MemoryOrder::kSeqCst) != 0) {
      ParkFailedReader(sock);
      continue;
    }

    int32_t room = WaitForRoom(sock);
    WaitForBytes(sock);
    if (ReadOnePass(fd, room, &handedOver) != Pass::kFrame) RecordLinkFailure();
    lead = !handedOver;
  }
}
