#include "exchange.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"
#include "corvane_wire.h"

namespace {

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

FrameView ViewFrame(const void *block) {
  const uint8_t *b = static_cast<const uint8_t *>(block);
  return FrameView{b[CORVANE_WIRE_SRC], b[CORVANE_WIRE_DST],
                   corvane_get_be32(b + CORVANE_WIRE_SEQ),
                   b + CORVANE_WIRE_HEADER_SIZE,
                   corvane_get_be32(b + CORVANE_WIRE_MSG_LEN)};
}

bool IsErrorAnswer(const FrameView &frame, uint32_t seq) {
  return frame.src == eModIpcCore && frame.seq == seq &&
         frame.payloadLength >= 4 && frame.payload[0] == eIpcErr;
}

void *TakeMessage(double seconds, const volatile sig_atomic_t *stop) {
  double deadline = NowSeconds() + seconds;
  for (;;) {
    // The queue is looked at before the stop flag, the link and the deadline, so a message already
    // there is returned even with seconds 0.
    void *msg = GetMsgFromQueueNoWait();
    if (msg != nullptr) return msg;
    if ((stop != nullptr && *stop) || !GetModuleLoop()) return nullptr;
    double left = deadline - NowSeconds();
    if (left <= 0) return nullptr;
    // Whole seconds are waited on the queue itself, so a message is taken
    // as soon as it comes; only the last fraction is polled.
    if (left >= 1.0) {
      msg = TimedGetMsgFromQueue(1);
      if (msg != nullptr) return msg;
    } else {
      // The added microsecond keeps the sleep above zero: 0.0000004 s left would otherwise be cut
      // to 0.
      usleep(left > 0.005 ? 5000 : static_cast<useconds_t>(left * 1e6) + 1);
    }
  }
}

HeldMessages::~HeldMessages() {
  // Entries before next_ were handed out by Take and belong to their takers; starting at 0 would
  // free them twice.
  for (size_t i = next_; i < items_.Size(); ++i) free(items_[i]);
  items_.Release();
}

bool HeldMessages::Keep(void *message) {
  if (items_.Push(message)) return true;
  free(message);
  return false;
}

void *HeldMessages::Take() {
  if (next_ >= items_.Size()) return nullptr;
  return items_[next_++];
}

Routed ConfirmRouted(uint32_t seq, double seconds, HeldMessages *held,
                     void **errorAnswer, const volatile sig_atomic_t *stop) {
  // A command message without data, as `send` makes one.
  const uint8_t barrier[4] = {eGet, 0, 0, 0};
  if (MsgSend(barrier, kBarrierId, sizeof barrier) != 0)
    return Routed::kSendFailed;
  uint32_t barrierSeq = static_cast<uint32_t>(get_last_seq_num());
  double deadline = NowSeconds() + seconds;
  for (;;) {
    double left = deadline - NowSeconds();
    void *msg = TakeMessage(left > 0 ? left : 0, stop);
    if (msg == nullptr) {
      if (stop != nullptr && *stop) return Routed::kStopped;
      if (!GetModuleLoop()) return Routed::kLinkClosed;
      if (NowSeconds() >= deadline) return Routed::kNoConfirmation;
      continue;
    }
    FrameView f = ViewFrame(msg);
    if (IsErrorAnswer(f, seq)) {
      *errorAnswer = msg;
      return Routed::kRefused;
    }
    if (IsErrorAnswer(f, barrierSeq)) {
      free(msg);
      return Routed::kDelivered;
    }
    // A frame that cannot be kept is lost to whoever reads next.
    if (!held->Keep(msg)) return Routed::kNoMemory;
  }
}
