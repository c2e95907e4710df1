// The reader thread: the only consumer of the link while it runs.
//
// Each pass reads one frame with peerMutex held, from the header to the
// hand-off into rxQueue. A pass without success (end of stream, a failed
// read, a rejected header, an untrusted length) puts the link in the failed
// state for good: the stream can no longer be trusted to be in step, so the
// reader clears moduleLoop once and then delivers nothing more. It parks,
// using no processor time, until a stop asks it to end or it finds the
// descriptor at 0 or less.
//
// A stop (ModulePeerStop) sets readerStopRequested and shuts the socket
// down; that wakes the reader's wait or its blocked read, the pass ends and
// unlocks, and the reader leaves at the start of the next pass, where the
// stop joins it. The reader is never cancelled, so it never ends while it
// holds peerMutex or is inside the allocator.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane.h"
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

enum class Pass { kFrame, kReadFailed, kRejected };

// One pass on fd: reads a frame and hands it to rxQueue. Call with
// peerMutex held. A length above kMaxPayload, or one whose block cannot be
// allocated, ends the pass as a failed read; nothing is read then.
Pass ReadOneFrame(int fd) {
  uint8_t header[kHeaderSize];
  if (ReadFull(fd, header, sizeof header) <= 0) return Pass::kReadFailed;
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
  memcpy(block, header, sizeof header);
  if (len > 0 && ReadFull(fd, block + kHeaderSize, len) <= 0) {
    free(block);
    return Pass::kReadFailed;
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
  for (;;) {
    if (readerStopRequested.load() != 0) return nullptr;  // the stop joins

    int fd = sock->load();
    if (fd <= 0) {
      mqueue_close(&rxQueue, rxQueueElements);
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

    if (!WaitReadable(fd)) {
      lastPassOk = false;
      continue;
    }

    pthread_mutex_lock(&peerMutex);
    Pass pass = ReadOneFrame(fd);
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
