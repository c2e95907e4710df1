// Sending frames, and the message trace line of every frame.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "corvane.h"
#include "peer/call.h"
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

// The largest payload sent from a copy on the stack rather than gathered.
constexpr int kSmallPayload = 244;

// A frame leaves as its 12-byte header, built on the sender's stack, and
// the caller's payload, gathered by one sendmsg: the payload is never
// copied in user space and nothing is allocated. part[0] is the header,
// part[1] the payload.
//
// Sends with sendMutex held. The number is peeked, not taken: it is
// consumed only once the frame (or a part of it) has left or the link has
// failed, so that a non-blocking send (flags with MSG_DONTWAIT) that the
// socket refuses right now (its buffer is full) leaves the counter as it
// was and the frame goes the waiting way. Returns 1 when the whole frame
// was written, -1 when it failed, 0 when nothing was written because the
// send would have had to wait. Once part of it has left, the rest is sent
// blocking; an interrupted or refused send is tried once more, and a
// second one in a row, with no progress between, fails, as in WriteFull.
int SendFrame(int fd, iovec *part, int parts, int flags) {
  uint32_t seq = seqCounter.Load(MemoryOrder::kRelaxed);
  encode_be32(static_cast<uint8_t *>(part[0].iov_base) + 8, seq);
  msghdr msg{};
  msg.msg_iov = part;
  msg.msg_iovlen = static_cast<size_t>(parts);
  bool retried = false;
  for (;;) {
    ssize_t n = msg.msg_iovlen == 1
                    ? linkIo.send(fd, msg.msg_iov->iov_base,
                                  msg.msg_iov->iov_len, MSG_NOSIGNAL | flags)
                    : linkIo.sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
      if (flags != 0) return 0;  // nothing has left: the number stays free
      if (retried) break;
      retried = true;
      continue;
    }
    // Part of the frame is on the link: the rest follows, blocking, before
    // anything else, exactly as a whole write would have sent it.
    seqCounter.Store(seq + 1u, MemoryOrder::kRelaxed);
    flags = 0;
    retried = false;
    size_t sent = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && sent >= msg.msg_iov->iov_len) {
      sent -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen == 0) return 1;
    msg.msg_iov->iov_base =
        static_cast<uint8_t *>(msg.msg_iov->iov_base) + sent;
    msg.msg_iov->iov_len -= sent;
  }
  seqCounter.Store(seq + 1u, MemoryOrder::kRelaxed);
  return -1;
}

}  // namespace

int SendNumbered(const void *payload, int dst, int len, uint32_t *seq) {
  // A negative length is refused with the empty payload's message, before
  // anything is sent.
  if (payload == nullptr || len <= 0) {
    AppTrace(TRACE_ERR, "Payload is empty\n");
    return -1;
  }
  // While the link is connecting (0) or stopped (-1) nothing can be sent:
  // a write to descriptor 0 would transfer nothing and look like success.
  if (peerSock.Load(MemoryOrder::kSeqCst) <= 0) return -1;

  // From the first send to the trace line: sendMutex is held across the
  // write and the trace line, and a cancel in the wait would lose the
  // frame.
  CancelGuard noCancel;
  // The header, and behind it a copy of payload byte 0 for the trace line,
  // which names the command; only the header is sent from here.
  uint8_t frame[kHeaderSize + 1];
  frame[0] = kMagic0;
  frame[1] = kMagic1;
  frame[2] = libParams.moduleId;
  frame[3] = static_cast<uint8_t>(dst);
  encode_be32(frame + 4, static_cast<uint32_t>(len));
  frame[kHeaderSize] = *static_cast<const uint8_t *>(payload);
  iovec part[2] = {{frame, kHeaderSize},
                   {const_cast<void *>(payload), static_cast<size_t>(len)}};
  // A small frame leaves whole from the stack: the kernel takes one buffer
  // by send for about a tenth less than a gather of two by sendmsg (76
  // bytes), more than the copy costs.
  uint8_t small[kHeaderSize + kSmallPayload];
  int parts = 2;
  if (len <= kSmallPayload) {
    memcpy(small, frame, kHeaderSize);
    memcpy(small + kHeaderSize, payload, static_cast<size_t>(len));
    part[0] = {small, kHeaderSize + static_cast<size_t>(len)};
    parts = 1;
  }

  // The link can almost always take a frame at once: then one send does it
  // and the wait for writability is not needed. Only when the socket's
  // buffer is full does the sender wait, without the mutex, so that other
  // senders' frames can go meanwhile, and then send blocking. Receiving
  // never waits for any of it: it takes peerMutex, which no sender holds.
  int flags = MSG_DONTWAIT;
  int outcome;
  pthread_mutex_lock(&sendMutex);
  for (;;) {
    int fd = peerSock.Load(MemoryOrder::kSeqCst);
    if (fd <= 0) {
      TakeSeqNum(frame + 8);  // a failed write consumes its number too
      outcome = -1;
      break;
    }
    outcome = SendFrame(fd, part, parts, flags);
    if (outcome != 0) break;
    pthread_mutex_unlock(&sendMutex);
    for (;;) {
      fd = peerSock.Load(MemoryOrder::kSeqCst);
      if (fd <= 0) return -1;
      if (WaitWritableFor(fd, kWriteWaitSliceMs)) break;
    }
    flags = 0;
    pthread_mutex_lock(&sendMutex);
  }
  if (outcome < 0) {
    AppTrace(TRACE_ERR, "Cannot write to sock\n");
  } else if (logOpt.mask & TRACE_INFO) {
    MsgTrace(frame, 1);
  }
  // Still under the lock that numbers frames: the last number is this one.
  if (outcome > 0 && seq != nullptr)
    *seq = seqCounter.Load(MemoryOrder::kRelaxed) - 1u;
  pthread_mutex_unlock(&sendMutex);
  return outcome < 0 ? -1 : 0;
}

extern "C" int MsgSend(const void *payload, int dst, int len) {
  return SendNumbered(payload, dst, len, nullptr);
}
