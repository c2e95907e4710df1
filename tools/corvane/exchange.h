// What the tool sends on its link and the answers it waits for. The router
// answers the frames of one connection in order and copies a frame's seq
// into its error answer about it, so:
//   - an answer to a frame numbered S is the first frame from the module it
//     went to, addressed to the tool itself (broadcasts and group frames are
//     not answers), or the router's eIpcErr answer carrying seq S;
//   - a frame to 255, which no module or group can hold, sent after the
//     frame is a barrier: the router answers it with eIpcErr
//     (eErrModuleNotFound) carrying its seq, and that answer comes after
//     every answer about the earlier frame. Being no registration request,
//     it does not start the router's hold on frames for the tool again,
//     and it is neither logged nor routed (only its answer is seen by a
//     monitor, and counted in err_module_not_found).
#ifndef CORVANE_TOOL_EXCHANGE_H
#define CORVANE_TOOL_EXCHANGE_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "small_vector.h"

// A received message block: the 12-byte header, then the payload.
struct FrameView {
  int src;
  int dst;
  uint32_t seq;
  const uint8_t *payload;
  size_t payloadLength;
};
FrameView ViewFrame(const void *block);

// True for the router's eIpcErr answer about the frame numbered seq.
bool IsErrorAnswer(const FrameView &frame, uint32_t seq);

// Takes the next message within `seconds` (0: only what is there). Returns
// nullptr on time-out, a failed link or when *stop is set, which are looked
// at at least once a second.
void *TakeMessage(double seconds, const volatile sig_atomic_t *stop);

// Messages taken while waiting for something else, kept in arrival order
// for whoever reads the link next. Owns them.
class HeldMessages {
 public:
  HeldMessages() : items_(), next_(0) {}
  ~HeldMessages();
  HeldMessages(const HeldMessages &) = delete;
  HeldMessages &operator=(const HeldMessages &) = delete;

  // false (and the message freed) when it cannot be kept.
  bool Keep(void *message);
  // The oldest kept message, now the caller's; nullptr when none is left.
  void *Take();

 private:
  SmallVector<void *> items_;
  size_t next_;
};

enum class Routed {
  kDelivered,       // the barrier's answer came, no error before it
  kRefused,         // the router answered with an error about the frame
  kNoConfirmation,  // no answer to the barrier within the time
  kLinkClosed,
  kStopped,
  kSendFailed,  // the barrier could not be sent
  kNoMemory,    // a frame that came meanwhile could not be kept
};

// The id the barrier is sent to.
constexpr int kBarrierId = 255;

// After the frame numbered seq: sends the barrier and waits up to seconds
// for its answer. Frames that come meanwhile are kept in *held; the error
// answer, for kRefused, is handed over in *errorAnswer (freed by the
// caller).
Routed ConfirmRouted(uint32_t seq, double seconds, HeldMessages *held,
                     void **errorAnswer, const volatile sig_atomic_t *stop);

#endif  // CORVANE_TOOL_EXCHANGE_H
