// Frames that rareroz routes to a module while it is still registering.
//
// rareroz holds such frames back only for a while; a module that stalls
// between two requests (at boot every daemon starts at once) receives one
// before the next reply. A frame is not taken for the reply when it comes
// from a module (src not 0) and begins neither with the success bytes
// 6F DE nor with eIpcErr: it is queued, in arrival order, ahead of
// everything read later, and the wait for the reply goes on. Every other
// frame is judged as the reply.
#include <poll.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::ExpectLinesInOrder;
using corvane_test::FakeRouter;
using corvane_test::TraceCapture;
using R = FakeRouter;

constexpr uint32_t kTraceAll = TRACE_ERR | TRACE_WARN | TRACE_INFO;
const std::vector<uint8_t> kGroups = {0x81, 0x82, 0x83};

Bytes Concat(const Bytes &a, const Bytes &b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Takes one message, waiting up to seconds: the block's 12 + msg_len
// bytes, empty when nothing came.
Bytes TakeFrame(int32_t seconds) {
  void *m = TimedGetMsgFromQueue(seconds);
  if (m == nullptr) return Bytes();
  const uint8_t *h = static_cast<const uint8_t *>(m);
  Bytes b(h, h + kHeaderSize + decode_be32(h + 4));
  free(m);
  return b;
}

const Bytes kRouted = R::Frame(5, 1, {eGet, 0x01, 0x02}, 40);
const Bytes kRoutedEmpty = R::Frame(5, 1, {}, 41);
const Bytes kRoutedSecond = R::Frame(6, 0x82, {eSet}, 42);

struct StallCase {
  const char *name;
  std::vector<R::Reply> replies;   // one per group, in order
  std::vector<uint8_t> joined;     // the groups whose success line comes
  std::vector<Bytes> delivered;    // what the module takes, in order
  std::vector<std::string> lines;  // further trace lines, in order
};

std::vector<StallCase> StallCases() {
  const Bytes ok = R::Success().bytes;
  return {
      {"a routed frame before the second reply",
       {R::Success(), R::Raw(Concat(kRouted, ok)), R::Success()},
       {0x81, 0x82, 0x83},
       {kRouted},
       {"Receive:  message 'eGet'"}},
      {"the same frame before the first reply",
       {R::Raw(Concat(kRouted, ok)), R::Success(), R::Success()},
       {0x81, 0x82, 0x83},
       {kRouted},
       {}},
      {"several routed frames, one of them empty, before one reply",
       {R::Success(),
        R::Raw(
            Concat(Concat(kRouted, kRoutedEmpty), Concat(kRoutedSecond, ok))),
        R::Success()},
       {0x81, 0x82, 0x83},
       {kRouted, kRoutedEmpty, kRoutedSecond},
       {}},
      {"routed frames before two replies keep their order",
       {R::Raw(Concat(kRouted, ok)), R::Raw(Concat(kRoutedSecond, ok)),
        R::Success()},
       {0x81, 0x82, 0x83},
       {kRouted, kRoutedSecond},
       {}},
      {"a reply-shaped frame from src 5 is the reply, and no success",
       {R::Success(), R::Raw(R::Frame(5, 1, {0x6F, 0xDE})), R::Success()},
       {0x81, 0x83},
       {},
       {}},
      {"an eIpcErr frame from src 5 is the reply, an error",
       {R::Success(), R::Raw(R::Frame(5, 1, {7, 0, 0xFC, 0x82})), R::Success()},
       {0x81, 0x83},
       {},
       {"Group 130 not found"}},
      {"a 6F without DE from src 5 is routed",
       {R::Success(), R::Raw(Concat(R::Frame(5, 1, {0x6F}), ok)), R::Success()},
       {0x81, 0x82, 0x83},
       {R::Frame(5, 1, {0x6F})},
       {}},
      {"anything from src 0 is the reply",
       {R::Success(), R::Raw(R::Frame(0, 1, {eGet})), R::Success()},
       {0x81, 0x83},
       {},
       {}},
  };
}

TEST(RegistrationStall, FramesRoutedDuringRegistrationAreQueuedNotJudged) {
  const std::string ok = "[INFO] Module 1 register in group ";
  for (const StallCase &c : StallCases()) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(kTraceAll);
    FakeRouter router;
    router.ScriptReplies(c.replies);
    InitLibParams(1, kGroups.data(), static_cast<int>(kGroups.size()),
                  router.path());
    ModulePeerStart();
    EXPECT_EQ(kGroups.size(), router.RegistrationRequests());

    for (uint8_t group : kGroups) {
      bool expected = false;
      for (uint8_t j : c.joined) expected = expected || j == group;
      EXPECT_EQ(expected ? 1 : 0, trace.Count(ok + std::to_string(group) +
                                              " complete successful"))
          << "group " << int(group);
    }
    for (const Bytes &frame : c.delivered) {
      EXPECT_EQ(frame, TakeFrame(5));
    }
    // Nothing else was queued ahead of what the router sends now: in
    // particular no reply, taken for a message from ipc-core.
    const Bytes marker = R::Frame(9, 1, {eNotify}, 77);
    ASSERT_TRUE(router.Send(marker));
    EXPECT_EQ(marker, TakeFrame(5));

    ExpectLinesInOrder(trace.Text(), c.lines);
    ModulePeerStop();
    FreeLibParams();
  }
}

// A frame kept while the module registers is a message in the queue like
// any other: the event descriptor, asked for before the start (as an event
// loop sets itself up), is readable once the start returns, and again after
// a restart that keeps another frame. A loop that drained the descriptor
// before the restart must be told of the new frame as well.
TEST(RegistrationStall, FramesKeptWhileRegisteringMakeTheEventFdReadable) {
  const int efd = corvane_event_fd();
  ASSERT_GE(efd, 0);
  const Bytes ok = R::Success().bytes;
  FakeRouter router;
  InitLibParams(1, kGroups.data(), static_cast<int>(kGroups.size()),
                router.path());
  for (const char *start : {"first start", "restart"}) {
    SCOPED_TRACE(start);
    corvane_event_clear();
    router.ScriptReplies(
        {R::Success(), R::Raw(Concat(kRouted, ok)), R::Success()});
    ModulePeerStart();
    struct pollfd p = {efd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 1500));
    EXPECT_EQ(1, CheckMsgQueue());
    corvane_event_clear();
    EXPECT_EQ(kRouted, TakeFrame(5));
  }
  ModulePeerStop();
  FreeLibParams();
}

}  // namespace
