// Sending frames, and the message trace line of every frame.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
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

extern "C" int MsgSend(const void *payload, int dst, int len) {
  // A negative length is refused with the empty payload's message, before
  // anything is allocated or copied.
  if (payload == nullptr || len <= 0) {
    AppTrace(TRACE_ERR, "Payload is empty\n");
    return -1;
  }

  // While the link is connecting (0) or stopped (-1) nothing can be sent:
  // a write to descriptor 0 would transfer nothing and look like success.
  for (;;) {
    int fd = peerSock.load();
    if (fd <= 0) return -1;
    if (WaitWritable(fd)) break;
  }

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

  pthread_mutex_lock(&peerMutex);
  TakeSeqNum(frame + 8);
  int fd = peerSock.load();
  int written = fd > 0 ? WriteFull(fd, frame, frameSize) : -1;
  if (written < 0) {
    AppTrace(TRACE_ERR, "Cannot write to sock\n");
  } else if (logOpt.mask & TRACE_INFO) {
    MsgTrace(frame, 1);
  }
  pthread_mutex_unlock(&peerMutex);
  free(frame);
  return written < 0 ? -1 : 0;
}
