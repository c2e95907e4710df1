// One frame's pass through the read-ahead buffer.
#include "peer/frame_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/event_fd.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

// Zero at load, as static storage (64 KiB that the file need not carry):
// descriptor 0 is never the link's, so nothing counts as read ahead.
ReadAhead linkReadAhead = {};

namespace {

// Makes at least need bytes (need <= kReadAheadSize) available at ra->pos.
// The retry rule is ReadFull's: an EINTR or EAGAIN is retried once, a
// second one in a row fails; end of stream fails; descriptor 0 reads
// nothing and fails.
// Clears a receive time-out that a take's wait left on fd, before a read
// that might block: the reads of a pass block until their bytes come.
void ClearReadTimeOut(int fd, ReadAhead *ra) {
  if (ra->timeoutMs.Load(MemoryOrder::kSeqCst) == 0) return;
  const struct timeval none = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ra->timeoutMs.Store(0, MemoryOrder::kSeqCst);
}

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
    // The first read after a wait that saw a byte returns at once, under
    // the wait's time-out; any other may have to wait for its bytes.
    if (ra->byteWaiting.Exchange(0, MemoryOrder::kSeqCst) == 0)
      ClearReadTimeOut(fd, ra);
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

}  // namespace

size_t BufferedFor(ReadAhead *ra, int fd) {
  if (ra->fd != fd) {
    ra->fd = fd;
    ra->pos = ra->end = 0;
    ra->ringRoom = 0;
    ra->timeoutMs.Store(0, MemoryOrder::kSeqCst);
    ra->byteWaiting.Store(0, MemoryOrder::kSeqCst);
  }
  return ra->buffered();
}

long PeekWithin(int fd, ReadAhead *ra, int slice) {
  if (ra->timeoutMs.Load(MemoryOrder::kSeqCst) != slice) {
    const struct timeval limit = {slice / 1000, (slice % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
      return kNoPeekTimeOut;
    ra->timeoutMs.Store(slice, MemoryOrder::kSeqCst);
  }
  uint8_t next;
  ssize_t n = recv(fd, &next, 1, MSG_PEEK);
  ra->byteWaiting.Store(n > 0 ? 1 : 0, MemoryOrder::kSeqCst);
  return n;
}

bool WholeFrameBuffered(const ReadAhead *ra) {
  size_t have = ra->buffered();
  if (have < kHeaderSize) return false;
  const uint8_t *header = ra->bytes + ra->pos;
  if (CheckMsgHeader(header) != 0) return true;
  uint32_t len = decode_be32(header + 4);
  return len > kMaxPayload || have - kHeaderSize >= len;
}

namespace {

// Reads a frame and makes it a block of its own in *out, tracing its
// "Receive:" line.
Pass ReadFrame(int fd, ReadAhead *ra, uint8_t **out) {
  *out = nullptr;
  if (!FillAtLeast(fd, ra, kHeaderSize)) return Pass::kReadFailed;
  const uint8_t *header = ra->bytes + ra->pos;
  if (CheckMsgHeader(header) != 0) {
    ra->pos += kHeaderSize;  // 12 bytes gone
    return Pass::kRejected;
  }
  uint32_t len = decode_be32(header + 4);
  if (len > kMaxPayload) {
    ra->pos += kHeaderSize;
    return Pass::kReadFailed;
  }
  size_t size = kHeaderSize + len;
  // The ring's oldest blocks beyond its bound in bytes go before this one is
  // made, not only once it is put: the blocks held and the one being read
  // then never take more than the bound plus that one block.
  RingShedBytes(&rxQueue);
  uint8_t *block = static_cast<uint8_t *>(malloc(size));
  if (block == nullptr) {
    ra->pos += kHeaderSize;
    AppTrace(TRACE_ERR, "Can't create buff\n");
    rxDroppedFrames.FetchAdd(1, MemoryOrder::kRelaxed);
    return Pass::kReadFailed;
  }
  // The header and what is buffered of the payload in one copy, then the
  // rest. A rest that fits the buffer comes through it (reading ahead of the
  // next frames too); a large one is read straight into the block.
  size_t have = ra->buffered() < size ? ra->buffered() : size;
  memcpy(block, header, have);
  ra->pos += have;
  size_t rest = size - have;
  if (rest > 0) {
    bool ok;
    if (rest <= kReadAheadSize / 2) {
      ok = FillAtLeast(fd, ra, rest);
      if (ok) {
        memcpy(block + have, ra->bytes + ra->pos, rest);
        ra->pos += rest;
      }
    } else {
      ClearReadTimeOut(fd, ra);
      ok = ReadFull(fd, block + have, rest) > 0;
    }
    if (!ok) {
      free(block);
      return Pass::kReadFailed;
    }
  }
  // Traced before the block is handed on: once queued, it belongs to
  // whoever takes it and may already be freed.
  if (logOpt.mask & TRACE_INFO) MsgTrace(block, 0);
  *out = block;
  return Pass::kFrame;
}

}  // namespace

Pass ReadFramesIntoRing(int fd, int most, int *queued) {
  ReadAhead *ra = &linkReadAhead;
  void *blocks[kFramesPerPass];
  if (most > kFramesPerPass) most = kFramesPerPass;
  int n = 0;
  // The blocks of this pass count against the bound before they are put:
  // no frame after the first is read once the ring and the pass together
  // are beyond it, as none would be after a put that took the ring there.
  // So only the first frame's block can find the ring beyond its bound.
  size_t held = RingHeldBytes(&rxQueue);
  Pass pass = Pass::kFrame;
  while (n < most) {
    uint8_t *block = nullptr;
    size_t size = 0;
    if (n > 0) {
      if (held > kRxQueueByteBound) break;
      // A frame wholly read ahead with a header the pass accepts is copied
      // out in one piece here; a partial one waits for the next pass, and
      // a header to refuse goes to the full pass below.
      size_t have = ra->buffered();
      if (have < kHeaderSize) break;
      const uint8_t *header = ra->bytes + ra->pos;
      uint32_t len = decode_be32(header + 4);
      if (CheckMsgHeader(header) == 0 && len <= kMaxPayload) {
        if (have - kHeaderSize < len) break;
        size = kHeaderSize + len;
        block = static_cast<uint8_t *>(malloc(size));
        if (block != nullptr) {
          memcpy(block, header, size);
          ra->pos += size;
          if (logOpt.mask & TRACE_INFO) MsgTrace(block, 0);
        }
      }
    }
    if (block == nullptr) {
      pass = ReadFrame(fd, ra, &block);
      if (pass != Pass::kFrame) break;
      size = kHeaderSize + decode_be32(block + 4);
    }
    held += size;
    blocks[n++] = block;
  }
  if (n > 0) {
    ra->ringRoom = RingPutMany(&rxQueue, blocks, n);
    uint32_t put = 0;
    for (int i = 0; i < n; ++i) {
      if (blocks[i] == nullptr) {
        ++put;
      } else {
        free(blocks[i]);
        rxDroppedFrames.FetchAdd(1, MemoryOrder::kRelaxed);
      }
    }
    NoteMessagesQueued(put);
  }
  if (pass == Pass::kReadFailed && moduleLoop.Load(MemoryOrder::kSeqCst) != 0 &&
      readerStopRequested.Load(MemoryOrder::kSeqCst) == 0) {
    AppTrace(TRACE_WARN, "rareroz is down\n");
  }
  *queued = n;
  return pass;
}
