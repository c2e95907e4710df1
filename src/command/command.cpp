// Command messages: a command code followed by a block of data.
//
// Payload, length + 4 bytes:
//   0            command code (low 8 bits)
//   1, 2         data length modulo 65536, big-endian
//   3 .. 3+len   the data, unchanged
//   3 + len      0
//
// Sits above the link: it builds the payload and hands it to MsgSend, and
// nothing below depends on it. Each call works on its own block, so any
// thread may call it at any time.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "peer/cancel_guard.h"

namespace {

constexpr int kCommandOverhead = 4;  // code, length field, closing byte

}  // namespace

extern "C" int sendIpcMsg(int src, int dst, int cmd, const void *data,
                          int len) {
  if (data == nullptr) {
    AppTrace(TRACE_ERR, "%s(): null pointer to data", "sendIpcMsg");
    return -1;
  }
  if (len == 0) {
    AppTrace(TRACE_ERR, "%s(): data length is zero\n", "sendIpcMsg");
    return -1;
  }
  // The frame's length is an int: length + 4 must be one.
  if (len < 0 || len > INT_MAX - kCommandOverhead) {
    AppTrace(TRACE_ERR, "%s(): data length %d is out of range\n", "sendIpcMsg",
             len);
    return -1;
  }

  // The payload is released only after the send: a cancel inside it would
  // lose the payload, and the send itself must not be cancelled anyway.
  CancelGuard noCancel;
  size_t size = static_cast<size_t>(len) + kCommandOverhead;
  uint8_t *payload = static_cast<uint8_t *>(calloc(1, size));
  if (payload == nullptr) {
    AppTrace(TRACE_ERR, "%s(): memory for buffer is not allocated\n",
             "sendIpcMsg");
    return -1;
  }
  payload[0] = static_cast<uint8_t>(cmd);
  payload[1] = static_cast<uint8_t>(len >> 8);
  payload[2] = static_cast<uint8_t>(len);
  memcpy(payload + 3, data, static_cast<size_t>(len));

  int total = len + kCommandOverhead;
  int rc = MsgSend(payload, dst & 0xFF, total);
  if (rc != 0) {
    AppTrace(TRACE_ERR, "%s(): %s-[%s]-%s send msg(%d) ERROR\n", "sendIpcMsg",
             getStringIpcModule(src), getStringIpcCmd(cmd),
             getStringIpcModule(dst), total);
  }
  free(payload);
  return rc == 0 ? 0 : -1;
}
