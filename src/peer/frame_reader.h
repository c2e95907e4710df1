// Reading frames off the link: the read-ahead buffer and one frame's pass.
//
// Whoever reads the link (the reader thread, or a take that stands in for
// it, see link_lead.h) reads through the one read-ahead buffer of the
// process, linkReadAhead, with peerMutex held. Only the holder of the link's
// lead reads, so the buffered bytes are always simply the next bytes of the
// stream, whoever reads them next.
#ifndef CORVANE_PEER_FRAME_READER_H
#define CORVANE_PEER_FRAME_READER_H

#include <stddef.h>
#include <stdint.h>

#include "sync/atomic.h"

enum class Pass { kFrame, kReadFailed, kRejected };

// Bytes read from the link ahead of the frame being handed over. Each read
// asks for all the room left, so a burst of frames costs one read instead of
// two per frame, while every frame still becomes its own block of exactly
// 12 + msg_len bytes. 64 KiB: a stream of 4 KiB frames (parts of a
// configuration tree) is read sixteen frames at a time, and a larger buffer
// measured no better (bench/README.md). The buffer is static storage,
// resident only as far as reads have filled it.
constexpr size_t kReadAheadSize = 64 * 1024;

struct ReadAhead {
  int fd;      // the descriptor the buffered bytes came from
  size_t pos;  // first byte not yet consumed
  size_t end;  // one past the last byte read
  // The room rxQueue had left after the last put through this buffer, or 0
  // when not known: it spares a take's pass the look at the ring (see
  // LeadTake for why it is enough there).
  int32_t ringRoom;
  // The receive time-out that a take's wait (PeekWithin) set on fd, in ms;
  // 0 when none is set. A read that might block clears it first, so that
  // the reads of a frame's pass block as they always do. The wait sets it
  // without peerMutex, holding only the lead, so it is atomic.
  Atomic<int> timeoutMs;
  // 1: a wait has just seen a byte on fd, the next read returns at once.
  Atomic<int> byteWaiting;
  uint8_t bytes[kReadAheadSize];

  size_t buffered() const { return end - pos; }
};

// Guarded by peerMutex; touched only by the holder of the lead.
extern ReadAhead linkReadAhead;

// Forgets buffered bytes that came from another descriptor than fd: they
// are not this link's. Returns how many bytes are buffered for fd.
size_t BufferedFor(ReadAhead *ra, int fd);

// A take's wait for the link where takes wait in a peek (link_lead.cpp):
// sleeps until fd has a byte to read, for at most slice ms (> 0), in a peek
// at that byte under the socket's receive time-out, which is set only when
// it differs from the one set already. Returns recv's result: 1 when a byte
// waits, 0 at end of stream, -1 with errno EAGAIN when the slice passed;
// kNoPeekTimeOut, with nothing waited for, when fd takes no time-out (it is
// no socket). The peek consumes nothing, so a take cancelled in it leaves
// the stream whole, and the time-out it leaves is cleared by the first read
// that might block.
constexpr long kNoPeekTimeOut = -2;
long PeekWithin(int fd, ReadAhead *ra, int slice);

// Whether the next pass is decided without reading the link: a whole frame
// (header and payload) is buffered, or a header that the pass refuses (no
// magic, an untrusted length).
bool WholeFrameBuffered(const ReadAhead *ra);

// The most frames that one pass puts into rxQueue. glibc keeps a few freed
// blocks of each size for its thread (7), and takes them back without a
// lock or an atomic operation: a module that frees each message before it
// takes the next then makes every block of a pass from blocks freed since
// the pass before. A larger pass sent every block beyond those through the
// allocator's shared lists and cost a receiver more than the ring itself.
constexpr int kFramesPerPass = 7;

// One pass on fd, with peerMutex held: reads the next frame through
// linkReadAhead, then up to most - 1 more (most at most kFramesPerPass) of
// those wholly read ahead, while the ring's bound in bytes leaves room for
// them; makes each a block of its own, traces its "Receive:" line, and puts
// them into rxQueue together (a block the ring refuses is freed and counted
// in rxDroppedFrames). *queued tells how many frames were read. The result
// is that of the last frame's read: kFrame, or the failure that ended the
// pass after the frames read before it. A length above kMaxPayload, or one
// whose block cannot be allocated, ends the pass as a failed read; nothing
// more is read then. A failed read traces "rareroz is down", once per
// failure of the link (moduleLoop is 0 after it) and not for a stream that a
// stop shut down.
Pass ReadFramesIntoRing(int fd, int most, int *queued);

#endif  // CORVANE_PEER_FRAME_READER_H
