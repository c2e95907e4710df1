// Sending frames, and the message trace line of every frame.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "corvane.h"
#include "peer/cancel_guard.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

void MsgTrace(const void *frame, int sending) {
  if (frame == nullptr) return;
  const uint8_t *bytes = static_cast<const uint8_t *>(frame);
  uint32_t len = decode_be32(bytes + 4);
  // Payload byte 0 exists only when the payload is not empty.
  const char *command =
      getStringIpcCmd(len > 0 ? static_cast<int>(bytes[kHeaderSize]) : -1);
  AppTrace(TRACE_INFO, "%s message '%s' src '%s' dst '%s' msg_len: %d\n",
           sending ? "Send:   " : "Receive: ", command,
           getStringIpcModule(bytes[2]), getStringIpcModule(bytes[3]),
           static_cast<int>(len));
}

namespace {

// A sender waits for room on the link in slices, and looks at peerSock
// after each. A stop shuts the link down, but a wait for writability does
// not end on a shut-down socket whose buffer the router no longer drains;
// after the slice the sender sees the link gone (-1) or the next link.
constexpr int kWriteWaitSliceMs = 1000;

// Sends the numbered frame with one non-blocking send, with peerMutex held.
// The number is peeked, not taken: it is consumed only once the frame (or
// a part of it) has left or the link has failed, so that a socket that
// takes nothing right now (its buffer is full) leaves the counter as it was
// and the frame goes the waiting way. Returns 1 when the whole frame was
// written, -1 when it failed, 0 when nothing was written because the send
// would have had to wait.
int SendNow(int fd, uint8_t *frame, size_t frameSize) {
  uint32_t seq = seqCounter.Load(MemoryOrder::kRelaxed);
  encode_be32(frame + 8, seq);
  ssize_t n = linkIo.send(fd, frame, frameSize, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return 0;
  seqCounter.Store(seq + 1u, MemoryOrder::kRelaxed);
  if (n <= 0) return -1;
  size_t sent = static_cast<size_t>(n);
  if (sent == frameSize) return 1;
  // Part of the frame is on the link: the rest follows before anything
  // else, exactly as a whole write would have sent it.
  return WriteFull(fd, frame + sent, frameSize - sent) > 0 ? 1 : -1;
}

}  // namespace

extern "C" int MsgSend(const void *payload, int dst, int len) {
  // A negative length is refused with the empty payload's message, before
  // anything is allocated or copied.
  if (payload == nullptr || len <= 0) {
    AppTrace(TRACE_ERR, "Payload is empty\n");
    return -1;
  }
  // While the link is connecting (0) or stopped (-1) nothing can be sent:
  // a write to descriptor 0 would transfer nothing and look like success.
  if (peerSock.Load(MemoryOrder::kSeqCst) <= 0) return -1;

  // From the frame's allocation to its release: the mutex is held across
  // the write and the trace line, and a cancel in the wait would lose the
  // frame.
  CancelGuard noCancel;
  size_t frameSize = kHeaderSize + static_cast<size_t>(len);
  uint8_t *frame = static_cast<uint8_t *>(malloc(frameSize));
  if (frame == nullptr) {
    AppTrace(TRACE_ERR, "Can't allocate memory at %s:%d\n", "MsgSend", 500);
    return -1;
  }
  frame[0] = kMagic0;
  frame[1] = kMagic1;
  frame[2] = libParams.moduleId;
  frame[3] = static_cast<uint8_t>(dst);
  encode_be32(frame + 4, static_cast<uint32_t>(len));
  memcpy(frame + kHeaderSize, payload, static_cast<size_t>(len));

  // The link can almost always take a frame at once: then one send does it
  // and the wait for writability is not needed. Only when the socket's
  // buffer is full does the sender wait, without the mutex, so that the
  // reader can go on receiving meanwhile.
  pthread_mutex_lock(&peerMutex);
  int fd = peerSock.Load(MemoryOrder::kSeqCst);
  int outcome = -1;
  if (fd > 0) {
    outcome = SendNow(fd, frame, frameSize);
  } else {
    TakeSeqNum(frame + 8);  // a failed write consumes its number too
  }
  if (outcome == 0) {
    pthread_mutex_unlock(&peerMutex);
    for (;;) {
      fd = peerSock.Load(MemoryOrder::kSeqCst);
      if (fd <= 0) {
        free(frame);
        return -1;
      }
      if (WaitWritableFor(fd, kWriteWaitSliceMs)) break;
    }
    pthread_mutex_lock(&peerMutex);
    TakeSeqNum(frame + 8);
    fd = peerSock.Load(MemoryOrder::kSeqCst);
    outcome = fd > 0 && WriteFull(fd, frame, frameSize) >= 0 ? 1 : -1;
  }
  if (outcome < 0) {
    AppTrace(TRACE_ERR, "Cannot write to sock\n");
  } else if (logOpt.mask & TRACE_INFO) {
    MsgTrace(frame, 1);
  }
  pthread_mutex_unlock(&peerMutex);
  free(frame);
  return outcome < 0 ? -1 : 0;
}
