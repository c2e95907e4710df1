// The reader thread: the only consumer of the link while it runs.
//
// Each pass reads one frame with peerMutex held, from the header to the
// hand-off into rxQueue. The bytes come through a read-ahead buffer, so
// that a burst of frames costs one read (see ReadAhead). A pass without success
// (end of stream, a failed read, a rejected header, an untrusted length) puts
// the link in the failed state for good: the stream can no longer be trusted to
// be in step, so the reader clears moduleLoop once and then delivers nothing
// more. It parks, using no processor time, until a stop asks it to end or it
// finds the descriptor at 0 or less.
//
// A stop (ModulePeerStop) sets readerStopRequested and shuts the socket
// down; that wakes the reader's wait or its blocked read, the pass ends and
// unlocks, and the reader leaves at the start of the next pass, where the
// stop joins it. The reader is never cancelled, so it never ends while it
// holds peerMutex or is inside the allocator.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/mqueue_stats.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int),
              "the reader's argument is the address of an int");

// How often a parked reader looks at the stop flag and the descriptor.
constexpr long kParkIntervalNs = 50L * 1000L * 1000L;

void ParkFailedReader(const std::atomic<int> *sock) {
  const struct timespec interval = {0, kParkIntervalNs};
  while (readerStopRequested.load() == 0 && sock->load() > 0) {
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
// at every frame; the take that makes that room wakes it.
constexpr long kRoomPollNs = 1000L * 1000L;
constexpr long kRoomGraceNs = 20L * 1000L * 1000L;

void WaitForRoom(const std::atomic<int> *sock) {
  int32_t room = RingRoom(&rxQueue);
  if (room > 0) return;
  const int32_t wanted = rxQueue.capacity / 2;
  long idle = 0;
  while (idle < kRoomGraceNs && readerStopRequested.load() == 0 &&
         sock->load() > 0) {
    int32_t now = RingWaitForRoom(&rxQueue, wanted, kRoomPollNs);
    if (now >= wanted) return;
    idle = now > room ? 0 : idle + kRoomPollNs;
    room = now;
  }
}

enum class Pass { kFrame, kReadFailed, kRejected };

// Bytes read from the link ahead of the frame being handed over. Each read
// asks for all the room left, so a burst of frames costs one read instead of
// two per frame, while every frame still becomes its own block of exactly
// 12 + msg_len bytes. The buffered bytes are simply the next bytes of the
// stream: a pass consumes from them exactly what it would have read from
// the socket. Lives on the reader's stack; only the reader touches it.
constexpr size_t kReadAheadSize = 16 * 1024;

struct ReadAhead {
  int fd;      // the descriptor the buffered bytes came from
  size_t pos;  // first byte not yet consumed
  size_t end;  // one past the last byte read
  uint8_t bytes[kReadAheadSize];

  size_t buffered() const { return end - pos; }
};

// Makes at least need bytes (need <= kReadAheadSize) available at ra->pos.
// The retry rule is ReadFull's: an EINTR or EAGAIN is retried once, a
// second one in a row fails; end of stream fails; descriptor 0 reads
// nothing and fails.
bool FillAtLeast(int fd, ReadAhead *ra, size_t need) {
  if (ra->buffered() >= need) return true;
  if (fd == 0) return false;
  if (ra->pos > 0) {
    memmove(ra->bytes, ra->bytes + ra->pos, ra->buffered());
    ra->end -= ra->pos;
    ra->pos = 0;
  }
  bool retried = false;
  while (ra->end < need) {
    ssize_t n = linkIo.read(fd, ra->bytes + ra->end, kReadAheadSize - ra->end);
    if (n > 0) {
      ra->end += static_cast<size_t>(n);
      retried = false;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && !retried) {
      retried = true;
      continue;
    }
    return false;
  }
  return true;
}

// One pass on fd: reads a frame and hands it to rxQueue. Call with
// peerMutex held. A length above kMaxPayload, or one whose block cannot be
// allocated, ends the pass as a failed read; nothing more is read then.
Pass ReadOneFrame(int fd, ReadAhead *ra) {
  if (!FillAtLeast(fd, ra, kHeaderSize)) return Pass::kReadFailed;
  const uint8_t *header = ra->bytes + ra->pos;
  ra->pos += kHeaderSize;
  if (CheckMsgHeader(header) != 0) return Pass::kRejected;  // 12 bytes gone

  uint32_t len = decode_be32(header + 4);
  if (len > kMaxPayload) return Pass::kReadFailed;
  size_t size = kHeaderSize + len;
  uint8_t *block = static_cast<uint8_t *>(malloc(size));
  if (block == nullptr) {
    AppTrace(TRACE_ERR, "Can't create buff\n");
    rxDroppedFrames.fetch_add(1, std::memory_order_relaxed);
    return Pass::kReadFailed;
  }
  memcpy(block, header, kHeaderSize);
  // The payload: what is buffered, then the rest. A rest that fits the
  // buffer comes through it (reading ahead of the next frames too); a large
  // one is read straight into the block.
  size_t have = ra->buffered() < len ? ra->buffered() : len;
  memcpy(block + kHeaderSize, ra->bytes + ra->pos, have);
  ra->pos += have;
  size_t rest = len - have;
  if (rest > 0) {
    bool ok;
    if (rest <= kReadAheadSize / 2) {
      ok = FillAtLeast(fd, ra, rest);
      if (ok) {
        memcpy(block + kHeaderSize + have, ra->bytes + ra->pos, rest);
        ra->pos += rest;
      }
    } else {
      ok = ReadFull(fd, block + kHeaderSize + have, rest) > 0;
    }
    if (!ok) {
      free(block);
      return Pass::kReadFailed;
    }
  }
  // Traced before the put: once queued, the block belongs to whoever takes
  // it and may already be freed.
  if (logOpt.mask & TRACE_INFO) MsgTrace(block, 0);
  if (mqueue_put(&rxQueue, block) < 0) {
    free(block);
    rxDroppedFrames.fetch_add(1, std::memory_order_relaxed);
  }
  return Pass::kFrame;
}

}  // namespace

extern "C" void *ReadSock_thread(void *arg) {
  std::atomic<int> *sock = static_cast<std::atomic<int> *>(arg);
  bool lastPassOk = true;
  ReadAhead ra;
  ra.fd = -1;
  ra.pos = ra.end = 0;
  for (;;) {
    if (readerStopRequested.load() != 0) return nullptr;  // the stop joins

    int fd = sock->load();
    if (fd <= 0) {
      mqueue_close(&rxQueue, rxQueueElements);
      RingDrain(&rxQueue);  // also what lies behind an overwritten slot
      int running = kReaderRunning;
      if (readerState.compare_exchange_strong(running, kReaderDetached)) {
        pthread_detach(pthread_self());
      }
      return nullptr;
    }

    if (!lastPassOk) {
      moduleLoop.store(0);
      ParkFailedReader(sock);
      continue;
    }

    WaitForRoom(sock);

    // Bytes read ahead from another descriptor are not this link's.
    if (ra.fd != fd) {
      ra.fd = fd;
      ra.pos = ra.end = 0;
    }
    // Buffered bytes are stream that the wait would find readable at once.
    if (ra.buffered() == 0 && !WaitReadable(fd)) {
      lastPassOk = false;
      continue;
    }

    pthread_mutex_lock(&peerMutex);
    Pass pass = ReadOneFrame(fd, &ra);
    // One failure of the link gives one line: after it moduleLoop is 0. A
    // stream shut down by a stop is no failure of rareroz.
    if (pass == Pass::kReadFailed && moduleLoop.load() != 0 &&
        readerStopRequested.load() == 0) {
      AppTrace(TRACE_WARN, "rareroz is down\n");
    }
    pthread_mutex_unlock(&peerMutex);
    lastPassOk = pass == Pass::kFrame;
  }
}
