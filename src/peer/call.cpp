// corvane_call: a request and the wait for its answer (call.h says who gets
// which message while calls wait).
//
// A call is a record on the caller's stack, in a list of the calls that
// wait, oldest first. The caller joins the list and sends its frame with
// callMutex held, so that no take looks at the record before it holds the
// sequence number the frame took (an error answer can only come after the
// frame). It then takes from the receive queue in slices of kSliceMs: an
// answer that another thread took and handed to the record is seen at the
// end of the slice at the latest. Two calls to the same module at once get
// that module's frames in the order the calls began.
//
// State below is guarded by callMutex. Only the send takes another lock
// while it is held (peerMutex, which is never held while callMutex is
// taken); the allocator aside, to release a kept message the bound pushes
// out.
#include "peer/call.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "peer/event_fd.h"
#include "peer/peer_state.h"

Atomic<uint32_t> callTraffic{0};
Atomic<uint32_t> callKeptLost{0};

namespace {

constexpr int32_t kSliceMs = 10;
// The kept messages are bounded as the receive queue is: beyond either
// bound the oldest is released (and counted in callKeptLost).
constexpr uint32_t kKeptSlots = 256;
constexpr size_t kKeptBytes = kRxQueueByteBound;
constexpr int kCommandOverhead = 4;  // code, 16-bit length, closing 0

struct PendingCall {
  PendingCall *next;
  pthread_t thread;
  uint8_t dst;
  uint32_t seq;  // the number the call's frame took
  void *answer;  // the answer, once some take has found it
};

pthread_mutex_t callMutex = PTHREAD_MUTEX_INITIALIZER;
PendingCall *calls = nullptr;
uint32_t callCount = 0;
void *kept[kKeptSlots];
uint32_t keptFirst = 0;
uint32_t keptCount = 0;
size_t keptBytes = 0;

size_t BlockSize(const void *msg) {
  return kHeaderSize + decode_be32(static_cast<const uint8_t *>(msg) + 4);
}

void PublishTraffic() {
  callTraffic.Store(callCount << 16 | keptCount, MemoryOrder::kRelaxed);
}

bool IsRouterError(const uint8_t *m) {
  return m[2] == eModIpcCore && decode_be32(m + 4) >= 4 &&
         m[kHeaderSize] == eIpcErr;
}

bool Answers(const PendingCall *call, const uint8_t *m) {
  if (m[2] == call->dst) return m[3] == libParams.moduleId;
  return IsRouterError(m) && decode_be32(m + 8) == call->seq &&
         m[kHeaderSize + 3] == call->dst;
}

PendingCall *RecipientOf(const uint8_t *m) {
  for (PendingCall *c = calls; c != nullptr; c = c->next)
    if (c->answer == nullptr && Answers(c, m)) return c;
  return nullptr;
}

bool IsCaller(pthread_t self) {
  for (PendingCall *c = calls; c != nullptr; c = c->next)
    if (pthread_equal(c->thread, self)) return true;
  return false;
}

void *PopKept() {
  void *msg = kept[keptFirst];
  kept[keptFirst] = nullptr;
  keptFirst = (keptFirst + 1) % kKeptSlots;
  --keptCount;
  keptBytes -= BlockSize(msg);
  return msg;
}

void Keep(void *msg) {
  size_t size = BlockSize(msg);
  while (keptCount > 0 &&
         (keptCount == kKeptSlots || keptBytes + size > kKeptBytes)) {
    free(PopKept());
    callKeptLost.FetchAdd(1, MemoryOrder::kRelaxed);
  }
  kept[(keptFirst + keptCount) % kKeptSlots] = msg;
  ++keptCount;
  keptBytes += size;
}

// A kept message counts on the event descriptor again: the loop may have
// drained the queue while the message was on its way from a caller.
void SignalKept() {
  if (linkEventFd.Load(MemoryOrder::kRelaxed) >= 0) SignalLinkEvent();
}

// What the caller does with a message it took: the answer of some call
// goes to that call, anything else is kept.
void RouteFromCaller(void *msg) {
  pthread_mutex_lock(&callMutex);
  PendingCall *to = RecipientOf(static_cast<const uint8_t *>(msg));
  if (to != nullptr) {
    to->answer = msg;
  } else {
    Keep(msg);
    PublishTraffic();
  }
  pthread_mutex_unlock(&callMutex);
  if (to == nullptr) SignalKept();
}

// With callMutex held.
void Unlink(PendingCall *call) {
  for (PendingCall **p = &calls; *p != nullptr; p = &(*p)->next) {
    if (*p == call) {
      *p = call->next;
      break;
    }
  }
  --callCount;
  PublishTraffic();
}

void EndCall(void *arg) {
  pthread_mutex_lock(&callMutex);
  Unlink(static_cast<PendingCall *>(arg));
  pthread_mutex_unlock(&callMutex);
}

// Cancelled while it waits, a call leaves the list and drops its answer.
void EndCancelledCall(void *arg) {
  EndCall(arg);
  free(static_cast<PendingCall *>(arg)->answer);
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The answer, or NULL with errno set. The slices end when the answer is in
// the record, the link is down, or the time is over.
void *AwaitAnswer(PendingCall *call, int64_t deadline) {
  uint32_t late = 0;
  for (;;) {
    pthread_mutex_lock(&callMutex);
    void *answer = call->answer;
    pthread_mutex_unlock(&callMutex);
    if (answer != nullptr) return answer;
    if (!corvane_link_up()) {
      errno = ENOTCONN;
      return nullptr;
    }
    // Once the time is over, what has arrived is still looked at, without
    // waiting, until the queue is empty (a ring's worth at most, so that a
    // flood does not hold the call).
    int64_t left = deadline - NowMs();
    int32_t slice = 0;
    if (left > 0)
      slice = left < kSliceMs ? static_cast<int32_t>(left) : kSliceMs;
    void *msg = corvane_get_msg_ms(slice);
    if (msg != nullptr) RouteFromCaller(msg);
    if (left <= 0 && (msg == nullptr || ++late >= kKeptSlots)) {
      pthread_mutex_lock(&callMutex);
      answer = call->answer;
      pthread_mutex_unlock(&callMutex);
      if (answer == nullptr) errno = ETIMEDOUT;
      return answer;
    }
  }
}

// AwaitAnswer for a thread that may be cancelled in its takes: the clean-up
// takes the call off the list and drops an answer handed over meanwhile.
void *CancellableAwait(PendingCall *call, int64_t deadline) {
  void *answer = nullptr;
  pthread_cleanup_push(EndCancelledCall, call);
  answer = AwaitAnswer(call, deadline);
  pthread_cleanup_pop(0);
  return answer;
}

bool ValidCall(int dst, int cmd, const void *data, int len) {
  if (dst <= 0 || dst >= 128 || dst == libParams.moduleId) return false;
  if (len < 0 || (len > 0 && data == nullptr)) return false;
  if (cmd == CORVANE_CALL_RAW) return len > 0;
  return cmd >= 0 && cmd <= 255 && len <= 0xFFFF;
}

}  // namespace

void *OfferToCallsSlow(void *msg) {
  pthread_mutex_lock(&callMutex);
  if (!IsCaller(pthread_self())) {
    PendingCall *to = msg != nullptr
                          ? RecipientOf(static_cast<const uint8_t *>(msg))
                          : nullptr;
    if (to != nullptr) {
      to->answer = msg;
      msg = nullptr;
    }
    if (keptCount > 0) {
      if (msg != nullptr) Keep(msg);
      msg = PopKept();
      PublishTraffic();
    }
  }
  pthread_mutex_unlock(&callMutex);
  return msg;
}

void ReleaseKept() {
  pthread_mutex_lock(&callMutex);
  while (keptCount > 0) free(PopKept());
  PublishTraffic();
  pthread_mutex_unlock(&callMutex);
}

extern "C" void *corvane_call(int dst, int cmd, const void *data, int len,
                              int32_t ms) {
  if (!ValidCall(dst, cmd, data, len)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!corvane_link_up()) {
    errno = ENOTCONN;
    return nullptr;
  }
  int64_t deadline = NowMs() + (ms > 0 ? ms : 0);
  const void *payload = data;
  int payloadLen = len;
  uint8_t *command = nullptr;
  if (cmd != CORVANE_CALL_RAW) {
    payloadLen = len + kCommandOverhead;
    command = static_cast<uint8_t *>(malloc(static_cast<size_t>(payloadLen)));
    if (command == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    command[0] = static_cast<uint8_t>(cmd);
    command[1] = static_cast<uint8_t>(len >> 8);
    command[2] = static_cast<uint8_t>(len);
    if (len > 0) memcpy(command + 3, data, static_cast<size_t>(len));
    command[len + 3] = 0;
    payload = command;
  }

  // In the list, with its number, before any take can look at it: the send
  // runs with callMutex held (and with cancellation disabled), and the count
  // that sends takes to callMutex is up before the request leaves.
  PendingCall call = {nullptr, pthread_self(), static_cast<uint8_t>(dst), 0,
                      nullptr};
  pthread_mutex_lock(&callMutex);
  PendingCall **tail = &calls;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &call;
  ++callCount;
  PublishTraffic();
  int sent = SendNumbered(payload, dst, payloadLen, &call.seq);
  if (sent != 0) Unlink(&call);
  pthread_mutex_unlock(&callMutex);
  free(command);
  if (sent != 0) {
    errno = ENOTCONN;
    return nullptr;
  }

  void *answer = CancellableAwait(&call, deadline);
  EndCall(&call);
  // An answer handed over between the last look and the end of the call
  // still counts.
  if (answer == nullptr) answer = call.answer;
  if (answer != nullptr && IsRouterError(static_cast<uint8_t *>(answer))) {
    int8_t code = static_cast<int8_t>(static_cast<uint8_t *>(answer)[14]);
    free(answer);
    errno = code == eErrModuleUnavailable || code == eErrModuleNotFound
                ? EHOSTUNREACH
                : EPROTO;
    return nullptr;
  }
  return answer;
}
