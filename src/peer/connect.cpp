// Connecting to rareroz, registering in the module's groups, and the error
// replies of registration.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "corvane.h"
#include "peer/cancel_guard.h"
#include "peer/event_fd.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

constexpr size_t kRequestSize = kHeaderSize + 2;
constexpr uint8_t kRequestCode = 0;  // a code without a name

// Traces the message of an eIpcErr payload of len bytes. A payload too short
// to hold an error code and the id it concerns is itself bad protocol data,
// and nothing past its end is read.
void ViewErrorBytes(const uint8_t *payload, size_t len) {
  if (payload == nullptr) return;
  if (len < 4) {
    AppTrace(TRACE_ERR, "Error protocol data\n");
    return;
  }
  int code = static_cast<int8_t>(payload[2]);
  unsigned id = payload[3];
  switch (code) {
    case eErrBadId:
      AppTrace(TRACE_ERR, "You id = %d is incorrect\n", id);
      break;
    case eErrGroupNotFound:
      AppTrace(TRACE_ERR, "Group %d not found\n", id);
      break;
    case eErrModuleNotFound:
      AppTrace(TRACE_ERR, "Module %d not found\n", id);
      break;
    case eErrModuleUnavailable:
      AppTrace(TRACE_ERR, "Module %d is unavailable now\n", id);
      break;
    case eErrProtocolData:
      AppTrace(TRACE_ERR, "Error protocol data\n");
      break;
    default:
      AppTrace(TRACE_ERR, "Unknown error code = %d\n", code);
      break;
  }
}

int OpenStreamSocket() {
  return linkIo.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Reads one frame from fd into a block of its own, with peerMutex held:
// NULL when the read failed or met the end of the stream, the header was
// rejected, or the length is not trusted or cannot be held, all of which
// end the exchange.
uint8_t *ReadFrameWhole(int fd) {
  uint8_t header[kHeaderSize];
  if (ReadFull(fd, header, sizeof header) <= 0 || CheckMsgHeader(header) != 0)
    return nullptr;
  uint32_t len = decode_be32(header + 4);
  uint8_t *frame = len <= kMaxPayload
                       ? static_cast<uint8_t *>(malloc(kHeaderSize + len))
                       : nullptr;
  if (frame == nullptr) return nullptr;
  memcpy(frame, header, sizeof header);
  if (len > 0 && ReadFull(fd, frame + kHeaderSize, len) <= 0) {
    free(frame);
    return nullptr;
  }
  return frame;
}

// Whether a frame read while a reply is awaited is a frame routed to the
// module rather than the reply: rareroz (src 0) sends the replies, and
// nothing else begins with the success bytes 6F DE or with eIpcErr. Any
// other frame is judged as the reply.
bool IsRoutedFrame(const uint8_t *frame) {
  if (frame[2] == eModIpcCore) return false;
  uint32_t len = decode_be32(frame + 4);
  const uint8_t *payload = frame + kHeaderSize;
  if (len >= 2 && payload[0] == kMagic1 && payload[1] == kMagic0) return false;
  return len == 0 || payload[0] != eIpcErr;
}

// One registration exchange on fd for group, with sendMutex taken for the
// request and peerMutex for the reply. Returns false when the link itself
// failed (the exchange ends), else true with *joined telling the outcome.
bool RegisterInGroup(int fd, uint8_t group, bool *joined) {
  *joined = false;
  uint8_t request[kRequestSize];
  request[0] = kMagic0;
  request[1] = kMagic1;
  request[2] = libParams.moduleId;
  request[3] = eModIpcCore;
  encode_be32(request + 4, 2);
  request[12] = kRequestCode;
  request[13] = group;

  pthread_mutex_lock(&sendMutex);
  TakeSeqNum(request + 8);
  if (WriteFull(fd, request, sizeof request) < 0) {
    AppTrace(TRACE_ERR, "Cannot write to sock\n");
    pthread_mutex_unlock(&sendMutex);
    return false;
  }
  if (logOpt.mask & TRACE_INFO) MsgTrace(request, 1);
  pthread_mutex_unlock(&sendMutex);

  // Frames that rareroz routes to the module while it waits for the reply
  // are not the reply: they go to the receive ring, in the order they came,
  // and the wait goes on.
  pthread_mutex_lock(&peerMutex);
  uint8_t *reply;
  while ((reply = ReadFrameWhole(fd)) != nullptr && IsRoutedFrame(reply)) {
    if (logOpt.mask & TRACE_INFO) MsgTrace(reply, 0);
    if (mqueue_put(&rxQueue, reply) < 0) {
      free(reply);
      rxDroppedFrames.FetchAdd(1, MemoryOrder::kRelaxed);
    } else {
      NoteMessagesQueued(1);  // no message sits in the ring unsignalled
    }
  }
  if (reply == nullptr) {
    pthread_mutex_unlock(&peerMutex);
    return false;
  }
  uint32_t len = decode_be32(reply + 4);
  const uint8_t *payload = reply + kHeaderSize;
  if (len > 0) {
    if (payload[0] == eIpcErr) ViewErrorBytes(payload, len);
  } else {
    AppTrace(TRACE_ERR, "Module %d register in group %d is failed\n",
             libParams.moduleId, group);
  }
  if (logOpt.mask & TRACE_INFO) MsgTrace(reply, 0);
  pthread_mutex_unlock(&peerMutex);

  if (reply[2] == eModIpcCore && len >= 2 && payload[0] == kMagic1 &&
      payload[1] == kMagic0) {
    AppTrace(TRACE_INFO, "Module %d register in group %d complete successful\n",
             libParams.moduleId, group);
    *joined = true;
  }
  free(reply);
  return true;
}

}  // namespace

extern "C" int Initialize(void) {
  // A path that does not fit the address's path field is refused as a
  // failed connection, and never copied past the field.
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const char *path = libParams.socketPath;
  size_t pathLen = path != nullptr ? strlen(path) : 0;
  bool addressOk = path != nullptr && pathLen <= sizeof addr.sun_path;
  if (addressOk) memcpy(addr.sun_path, path, pathLen);

  int fd = OpenStreamSocket();
  if (fd == 0) {
    // Standard input was closed. Descriptor 0 means "no link" everywhere
    // else, so the link takes another one and leaves 0 closed.
    fd = OpenStreamSocket();
    close(0);
  }
  if (fd < 0) {
    AppTrace(TRACE_ERR, "Error of socket creation\n");
    return -1;
  }

  int sndbuf = 65536;
  int rcvbuf = 131072;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  socklen_t addrLen =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + pathLen);
  if (!addressOk ||
      linkIo.connect(fd, reinterpret_cast<struct sockaddr *>(&addr), addrLen) !=
          0) {
    AppTrace(TRACE_ERR, "Can't connect to msgcore: connection refused\n");
    close(fd);
    return -1;
  }
  return fd;
}

extern "C" int Register(int fd) {
  const uint8_t *groups = libParams.groupList;
  if (groups == nullptr || groups[0] == 0) return -1;
  SetUpRxQueue();  // for the frames routed to the module meanwhile
  // Each exchange holds sendMutex across its write and peerMutex across its
  // reads, each with its trace lines.
  CancelGuard noCancel;
  bool anyJoined = false;
  for (const uint8_t *g = groups; *g != 0; ++g) {
    bool joined = false;
    if (!RegisterInGroup(fd, *g, &joined)) break;
    anyJoined = anyJoined || joined;
  }
  return anyJoined ? 0 : -1;
}

extern "C" void ViewError(const void *payload) {
  // The caller vouches for the four bytes of an error payload.
  ViewErrorBytes(static_cast<const uint8_t *>(payload), 4);
}
