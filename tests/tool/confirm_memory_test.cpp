// The confirmation of a sent frame keeps the frames that come while it
// waits, for whoever reads the link next; one it cannot keep for want of
// memory fails the confirmation instead of vanishing. The module runs in a
// child (the allocation-failure seam and the link are process-wide) against
// a live rareroz, with frames from another module queued ahead of the
// barrier's reply.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "corvane.h"
#include "exchange.h"
#include "rareroz/router_harness.h"
#include "support/child_process.h"

namespace {

using rztest::AdminRequest;
using rztest::Frame;
using rztest::RawClient;
using rztest::RouterProcess;
using rztest::StatusValue;
using rztest::TempDir;

constexpr uint8_t kModule = 20;
constexpr uint8_t kSender = 21;
constexpr int kFrames = 5;

TEST(ToolOutOfMemory, AFrameThatCannotBeKeptFailsTheConfirmation) {
  TempDir dir;
  RouterProcess router(dir);
  // No quiet time: frames for the module are written at once, not held
  // behind the barrier's reply.
  ASSERT_TRUE(router.Start({"--quiet-time", "0"})) << router.Log();
  RawClient sender(router.socket());
  ASSERT_FALSE(sender.Register(kSender, 254).empty());
  const std::string socket = router.socket();
  const std::string admin = router.admin();
  ChildResult r = RunInChild([&] {
    uint8_t group = 254;
    InitLibParams(kModule, &group, 1, socket.c_str());
    ModulePeerStart();
    for (int i = 1; i <= kFrames; ++i)
      if (!sender.Send(Frame(kSender, kModule, {0x05, 0x00, 0x01, 0x41, 0x00},
                             static_cast<uint32_t>(i))))
        return 10;
    // The router has written them all to the module once it counts them
    // (after the reply to its registration).
    const std::string line = "module id=" + std::to_string(kModule) + " ";
    bool written = false;
    for (int i = 0; i < 2500 && !written; ++i) {
      written = StatusValue(AdminRequest(admin, "status"), line,
                            "frames_out") == kFrames + 1;
      if (!written) usleep(2000);
    }
    if (!written) return 11;
    HeldMessages held;
    void *answer = nullptr;
    // The first allocation of the tool's own code from here is the first
    // frame's place among the kept ones.
    alloc_fail::FailAfter(0);
    Routed routed = ConfirmRouted(0xFFFFFFFFu, 10, &held, &answer, nullptr);
    alloc_fail::Disarm();
    int kept = 0;
    for (void *m = held.Take(); m != nullptr; m = held.Take()) {
      free(m);
      ++kept;
    }
    if (!alloc_fail::Injected()) return 12;
    if (routed == Routed::kNoMemory) return 0;
    // Confirmed: then every frame that came must have been kept.
    return routed == Routed::kDelivered && kept == kFrames ? 0 : 20 + kept;
  });
  EXPECT_EQ(r.status, 0) << r.err << router.Log();
}

}  // namespace
