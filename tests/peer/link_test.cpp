// The link against a scripted router: wire bytes, registration, the reader
// thread, the receive queue and the life cycle.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "mqueue/ring_internal.h"
#include "peer/link_io.h"
#include "peer/link_lead.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::ExpectLinesInOrder;
using corvane_test::FakeRouter;
using corvane_test::NowMs;
using corvane_test::QueuedMessages;
using corvane_test::RunInChild;
using corvane_test::TraceCapture;
using corvane_test::WaitUntil;

constexpr uint32_t kTraceAll = TRACE_ERR | TRACE_WARN | TRACE_INFO;

Bytes Block(void *msg, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(msg);
  return Bytes(p, p + size);
}

// Takes one message, waiting up to seconds, and returns the block's bytes
// (12 + msg_len of them); empty when nothing came.
Bytes TakeFrame(int32_t seconds = 5) {
  void *m = TimedGetMsgFromQueue(seconds);
  if (m == nullptr) return Bytes();
  const uint8_t *h = static_cast<const uint8_t *>(m);
  Bytes b = Block(m, kHeaderSize + decode_be32(h + 4));
  free(m);
  return b;
}

void StartModule(const FakeRouter &router, int moduleId,
                 std::vector<uint8_t> groups = {0x80}) {
  InitLibParams(moduleId, groups.data(), static_cast<int>(groups.size()),
                router.path());
  ModulePeerStart();
}

uint32_t SeqOf(const Bytes &frame, size_t offset = 0) {
  return decode_be32(frame.data() + offset + 8);
}

// A link started against the fake router with one group, stopped at the end.
class Link : public ::testing::Test {
 protected:
  void SetUp() override { StartModule(router_, 1); }
  void TearDown() override {
    ModulePeerStop();
    FreeLibParams();
  }
  // Set up before the reader starts, as the trace settings must be.
  TraceCapture trace_{kTraceAll};
  FakeRouter router_;
};

// --- Wire bytes -----------------------------------------------------------

TEST(Wire, RegistrationRequestAndFirstFrameOfAProcess) {
  EXPECT_EQ(
      0, RunInChild([] {
        seqCounter.Store(0, MemoryOrder::kSeqCst);  // as in a fresh process,
                                                    // whatever ran before
        TraceCapture trace(kTraceAll);
        FakeRouter router;
        StartModule(router, 1, {0x80});
        const Bytes request = {0xDE, 0x6F, 0x01, 0x00, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80};
        ASSERT_TRUE(router.WaitForBytes(14));
        EXPECT_EQ(request, router.Received());

        const uint8_t payload[] = {1, 2, 3};
        EXPECT_EQ(0, MsgSend(payload, 0x80, 3));
        EXPECT_EQ(1, get_last_seq_num());
        const Bytes frame = {0xDE, 0x6F, 0x01, 0x80, 0x00, 0x00, 0x00, 0x03,
                             0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03};
        ASSERT_TRUE(router.WaitForBytes(14 + 15));
        const Bytes wire = router.Received();
        EXPECT_EQ(frame, Bytes(wire.begin() + 14, wire.end()));

        EXPECT_EQ(0, MsgSend(payload, 0x1FF, 1));
        ASSERT_TRUE(router.WaitForBytes(14 + 15 + 13));
        EXPECT_EQ(0xFF, router.Received()[14 + 15 + 3])
            << "dst is the low byte";

        EXPECT_EQ(1,
                  trace.Count("[INFO] Module 1 register in group 128 complete "
                              "successful"));
        EXPECT_EQ(1,
                  trace.Count("[INFO] Send:    message 'eGet' src 'voip' dst "
                              "'voip group' msg_len: 3"));
        EXPECT_EQ(1, trace.Count("[INFO] Module peer start"));
        ModulePeerStop();
      }));
}

TEST_F(Link, RefusedSendsLeaveTheCounterAlone) {
  int last = get_last_seq_num();
  const uint8_t payload[] = {1};
  EXPECT_EQ(-1, MsgSend(nullptr, 0x80, 1));
  EXPECT_EQ(-1, MsgSend(payload, 0x80, 0));
  EXPECT_EQ(-1, MsgSend(payload, 0x80, -1));
  EXPECT_EQ(3, trace_.Count("[ERR ] Payload is empty"));
  EXPECT_EQ(last, get_last_seq_num());
}

TEST(WireNoLink, SendWithoutALinkFailsSilently) {
  TraceCapture trace(kTraceAll);
  const uint8_t payload[] = {1};
  int last = get_last_seq_num();
  for (int sock : {0, -1}) {  // connecting, stopped
    peerSock.Store(sock, MemoryOrder::kSeqCst);
    EXPECT_EQ(-1, MsgSend(payload, 0x80, 1));
  }
  EXPECT_EQ(last, get_last_seq_num());
  EXPECT_EQ("", trace.Text());
}

// The router vanishes while the module sends: each write fails and is
// reported, the numbers stay consumed, and a module that kept the default
// broken-pipe disposition lives on.
TEST(WireRouterGone, FailedWritesAreReportedAndTheModuleSurvives) {
  EXPECT_EQ(0, RunInChild([] {
              signal(SIGPIPE, SIG_DFL);
              TraceCapture trace(kTraceAll);
              FakeRouter router;
              StartModule(router, 1);
              std::vector<uint8_t> payload(4000, eNotify);
              router.CloseClient();
              int failures = 0;
              int last = get_last_seq_num();
              for (int i = 0; i < 50; ++i) {
                if (MsgSend(payload.data(), 0x80, 4000) == -1) ++failures;
              }
              EXPECT_GT(failures, 0);
              EXPECT_EQ(failures, trace.Count("[ERR ] Cannot write to sock"));
              EXPECT_EQ(last + 50, get_last_seq_num());
              ModulePeerStop();
            }));
}

// Senders on several threads while the reader receives: frames never
// interleave on the link, and every number is used exactly once.
TEST_F(Link, ConcurrentSendersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  uint32_t first = static_cast<uint32_t>(get_last_seq_num() + 1);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      std::vector<uint8_t> payload(100 + 50 * t, static_cast<uint8_t>(t));
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(
            0, MsgSend(payload.data(), 0x80, static_cast<int>(payload.size())));
      }
    });
  }
  Bytes frame = FakeRouter::Frame(0, 1, {eGet});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(router_.Send(frame));
  for (std::thread &s : senders) s.join();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(frame, TakeFrame());

  size_t total = 14;
  for (int t = 0; t < kThreads; ++t) total += (12 + 100 + 50 * t) * kPerThread;
  ASSERT_TRUE(router_.WaitForBytes(total));
  std::vector<Bytes> frames = router_.ReceivedFrames(0);
  ASSERT_EQ(1u + kThreads * kPerThread, frames.size());
  std::vector<int> seen(kThreads * kPerThread);
  for (size_t i = 1; i < frames.size(); ++i) {
    const Bytes &f = frames[i];
    ASSERT_EQ(0xDE, f[0]);
    ASSERT_EQ(0x6F, f[1]);
    uint8_t t = f[12];
    EXPECT_EQ(12u + 100 + 50 * t, f.size());
    for (size_t k = 12; k < f.size(); ++k) ASSERT_EQ(t, f[k]);
    uint32_t index = SeqOf(f) - first;
    ASSERT_LT(index, seen.size());
    ++seen[index];
  }
  for (int n : seen) EXPECT_EQ(1, n);
}

// A frame far larger than the socket's buffer leaves in many pieces while
// the router reads: header and payload arrive whole, in order and unchanged
// (an odd length, a pattern that shows a piece sent twice or skipped), and
// the frame after it follows it directly.
TEST_F(Link, FrameLargerThanTheSocketBufferArrivesWhole) {
  std::vector<uint8_t> big((1u << 20) + 7);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 31 + i / 251);
  const uint8_t small[] = {eGet};
  uint32_t first = static_cast<uint32_t>(get_last_seq_num() + 1);
  ASSERT_EQ(0, MsgSend(big.data(), 0x80, static_cast<int>(big.size())));
  ASSERT_EQ(0, MsgSend(small, 0x81, 1));

  ASSERT_TRUE(router_.WaitForBytes(14 + 12 + big.size() + 12 + 1, 20000));
  std::vector<Bytes> frames = router_.ReceivedFrames(0);
  ASSERT_EQ(3u, frames.size());
  Bytes header(frames[1].begin(), frames[1].begin() + 12);
  EXPECT_EQ(Bytes({0xDE, 0x6F, 1, 0x80, 0x00, 0x10, 0x00, 0x07}),
            Bytes(header.begin(), header.begin() + 8));
  EXPECT_EQ(first, SeqOf(frames[1]));
  EXPECT_TRUE(std::equal(big.begin(), big.end(), frames[1].begin() + 12,
                         frames[1].end()));
  EXPECT_EQ(FakeRouter::Frame(1, 0x81, {eGet}, first + 1), frames[2]);
}

// --- Registration ---------------------------------------------------------

struct RegistrationCase {
  const char *name;
  std::vector<uint8_t> groups;
  std::vector<FakeRouter::Reply> replies;
  int result;
  size_t requests;
  std::vector<std::string> lines;  // traced in this order, among others
};

std::vector<RegistrationCase> RegistrationCases() {
  using R = FakeRouter;
  const std::string ok = "[INFO] Module 1 register in group ";
  return {
      {"both accepted",
       {0x81, 0x82},
       {R::Success(), R::Success()},
       0,
       2,
       {ok + "129 complete successful", ok + "130 complete successful"}},
      {"second answered with eIpcErr",
       {0x81, 0x82},
       {R::Success(), R::IpcErrReply(0xFC, 0x85)},
       0,
       2,
       {ok + "129 complete successful", "[ERR ] Group 133 not found"}},
      {"first refused, second accepted",
       {0x81, 0x82},
       {R::EmptyReply(), R::Success()},
       0,
       2,
       {"[ERR ] Module 1 register in group 129 is failed",
        ok + "130 complete successful"}},
      {"every group refused",
       {0x81, 0x82},
       {R::EmptyReply(), R::EmptyReply()},
       -1,
       2,
       {"[ERR ] Module 1 register in group 129 is failed",
        "[ERR ] Module 1 register in group 130 is failed"}},
      {"6F DE from a module is no success",
       {0x81},
       {R::Raw(R::Frame(5, 1, {0x6F, 0xDE}))},
       -1,
       1,
       {}},
      {"one byte 6F is no success",
       {0x81},
       {R::Raw(R::Frame(0, 1, {0x6F}))},
       -1,
       1,
       {}},
      {"wrong magic ends the exchange",
       {0x81, 0x82},
       {R::BadMagicReply(), R::Success()},
       -1,
       1,
       {}},
      {"wrong magic after a success",
       {0x81, 0x82, 0x83},
       {R::Success(), R::BadMagicReply(), R::Success()},
       0,
       2,
       {ok + "129 complete successful"}},
      {"eIpcErr too short to hold its code",
       {0x81},
       {R::Raw(R::Frame(0, 1, {eIpcErr, 0}))},
       -1,
       1,
       {"[ERR ] Error protocol data"}},
      {"untrusted 4 GiB reply length",
       {0x81, 0x82},
       {R::Raw({0xDE, 0x6F, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
       -1,
       1,
       {}},
      {"stream ends instead of a reply",
       {0x81, 0x82},
       {R::Raw({}, true)},
       -1,
       1,
       {}},
      {"a zero among the ids ends the list",
       {0x81, 0x00, 0x82},
       {},
       0,
       1,
       {ok + "129 complete successful"}},
  };
}

TEST(Registration, OutcomesOfScriptedReplies) {
  for (const RegistrationCase &c : RegistrationCases()) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(kTraceAll);
    FakeRouter router;
    router.ScriptReplies(c.replies);
    InitLibParams(1, c.groups.data(), static_cast<int>(c.groups.size()),
                  router.path());
    pthread_mutex_init(&peerMutex, nullptr);
    int fd = Initialize();
    ASSERT_GT(fd, 0);
    uint32_t first = static_cast<uint32_t>(get_last_seq_num() + 1);
    EXPECT_EQ(c.result, Register(fd));
    close(fd);
    pthread_mutex_destroy(&peerMutex);

    EXPECT_EQ(c.requests, router.RegistrationRequests());
    Bytes sent = router.Received();
    ASSERT_EQ(14 * c.requests, sent.size());
    for (size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(first + i, SeqOf(sent, 14 * i)) << "request " << i;
      EXPECT_EQ(c.groups[i], sent[14 * i + 13]);
    }
    ExpectLinesInOrder(trace.Text(), c.lines);
    FreeLibParams();
  }
}

TEST(Registration, EmptyGroupListSendsNothing) {
  FakeRouter router;
  InitLibParams(1, nullptr, 0, router.path());
  int fd = Initialize();
  ASSERT_GT(fd, 0);
  EXPECT_EQ(-1, Register(fd));
  close(fd);
  ASSERT_TRUE(router.WaitForPeerClose(0));
  EXPECT_TRUE(router.Received().empty());
  FreeLibParams();
}

TEST(Registration, FailedRegistrationEndsTheProcessWithStatus255) {
  TraceCapture trace(kTraceAll);
  int status = RunInChild([] {
    FakeRouter router;
    router.ScriptReplies({FakeRouter::EmptyReply()});
    router.RemoveAtExit();
    StartModule(router, 1, {0x81});
    ADD_FAILURE() << "ModulePeerStart returned";
  });
  EXPECT_EQ(255, status);
  EXPECT_EQ(1, trace.Count("[ERR ] Registration is failed"));
}

TEST(Connection, OverLongSocketPathIsAFailedConnection) {
  TraceCapture trace(kTraceAll);
  std::string path = "/tmp/" + std::string(200, 'p');
  InitLibParams(1, nullptr, 0, path.c_str());
  EXPECT_EQ(-1, Initialize());
  EXPECT_EQ(1, trace.Count("[ERR ] Can't connect to msgcore: connection "
                           "refused"));
  FreeLibParams();
}

std::atomic<int> connects{0};
int CountedConnect(int fd, const struct sockaddr *addr, socklen_t len) {
  ++connects;
  return connect(fd, addr, len);
}

// The address field holds a path of its whole size, without a closing
// zero: such a path reaches its listener, one byte more is refused before
// anything is copied.
TEST(Connection, SocketPathUpToTheAddressFieldsSize) {
  TraceCapture trace(kTraceAll);
  FakeRouter folder(false);
  const size_t field = sizeof(sockaddr_un::sun_path);
  struct Case {
    size_t length;
    bool connects;
  };
  const Case cases[] = {
      {field - 1, true}, {field, true}, {field + 1, false}, {field + 2, false}};
  int refusals = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    std::string path = folder.dir() + "/";
    path += std::string(c.length - path.size(), 's');
    ASSERT_EQ(c.length, path.size());
    int listener = -1;
    if (c.connects) {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      memcpy(addr.sun_path, path.data(), path.size());
      ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               path.size())));
      ASSERT_EQ(0, listen(listener, 1));
    }
    InitLibParams(1, nullptr, 0, path.c_str());
    const LinkIo saved = linkIo;
    linkIo.connect = CountedConnect;
    connects = 0;
    int fd = Initialize();
    linkIo = saved;
    // A path beyond the field never reaches connect, whatever the kernel
    // would have answered for the address it was copied into.
    EXPECT_EQ(c.connects ? 1 : 0, connects.load());
    if (c.connects) {
      EXPECT_GT(fd, 0);
      if (fd > 0) close(fd);
      close(listener);
      unlink(path.c_str());
    } else {
      EXPECT_EQ(-1, fd);
      ++refusals;
    }
    FreeLibParams();
  }
  EXPECT_EQ(refusals, trace.Count("[ERR ] Can't connect to msgcore: "
                                  "connection refused"));
}

// Nothing accepts here (a listening socket takes connections into its
// backlog), so no descriptor of the test itself can land on 0.
TEST(Connection, ClosedStandardInputIsNeverTheLink) {
  EXPECT_EQ(0, RunInChild([] {
              FakeRouter folder(false);
              int listener = socket(AF_UNIX, SOCK_STREAM, 0);
              struct sockaddr_un addr = {};
              addr.sun_family = AF_UNIX;
              snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                       folder.path());
              ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&addr),
                                sizeof addr));
              ASSERT_EQ(0, listen(listener, 4));
              close(0);
              InitLibParams(1, nullptr, 0, folder.path());
              int fd = Initialize();
              EXPECT_GT(fd, 0);
              EXPECT_EQ(-1, fcntl(0, F_GETFD)) << "descriptor 0 stays closed";
              close(fd);
              close(listener);
              unlink(folder.path());
            }));
}

// --- The reader thread ----------------------------------------------------

TEST_F(Link, SplitFramesAreQueuedWholeAndOnce) {
  Bytes frame = FakeRouter::Frame(0, 1, {eSet, 'a', 'b', 'c', 'd', 'e'});
  ASSERT_TRUE(router_.Send(frame, {5, 7, 1, 2}, 30));
  EXPECT_EQ(frame, TakeFrame());
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  EXPECT_EQ(1, trace_.Count("[INFO] Receive:  message 'eSet' src 'ipc-core' "
                            "dst 'voip' msg_len: 6"));
  EXPECT_EQ(1, GetModuleLoop());
}

TEST_F(Link, EmptyPayloadComesAsAHeaderOnlyBlock) {
  Bytes frame = FakeRouter::Frame(3, 1, {}, 77);
  ASSERT_TRUE(router_.Send(frame));
  EXPECT_EQ(frame, TakeFrame());
  EXPECT_EQ(1, trace_.Count("[INFO] Receive:  message 'unknown ipc command' "
                            "src 'snmp' dst 'voip' msg_len: 0"));
}

struct FailureCase {
  const char *name;
  Bytes bytes;  // sent, then the stream ends when closeAfter
  bool closeAfter;
  int downLines;  // "rareroz is down"
};

// Each failure of the link: nothing more is delivered (not even a valid
// frame sent behind it), moduleLoop falls to 0, and the down line appears
// at most once. Other senders are never held up by the failed reader.
TEST(ReaderFailure, LinkFailsOnceAndDeliversNothingMore) {
  const Bytes valid = FakeRouter::Frame(0, 1, {eGet});
  const std::vector<FailureCase> cases = {
      {"wrong magic", FakeRouter::Frame(0, 1, {eGet}, 0, 0xDE, 0x00), false, 0},
      {"end of stream", {}, true, 1},
      {"end of stream in the payload",
       {0xDE, 0x6F, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0, eGet, 1, 2},
       true,
       1},
      {"untrusted 4 GiB length",
       {0xDE, 0x6F, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, eGet},
       false,
       1},
  };
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(kTraceAll);
    FakeRouter router;
    StartModule(router, 1);
    ASSERT_TRUE(router.Send(c.bytes));
    if (c.closeAfter) {
      router.CloseClient();
    } else {
      ASSERT_TRUE(router.Send(valid));
    }
    EXPECT_TRUE(WaitUntil(3000, [] { return GetModuleLoop() == 0; }));
    EXPECT_EQ(nullptr, TimedGetMsgFromQueue(0));
    usleep(200 * 1000);
    EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
    EXPECT_EQ(c.downLines, trace.Count("[WARN] rareroz is down"));
    if (!c.closeAfter) {
      const uint8_t payload[] = {eNotify};
      double start = NowMs();
      EXPECT_EQ(0, MsgSend(payload, 0x80, 1)) << "peerMutex is free";
      EXPECT_LT(NowMs() - start, 1000.0);
    }
    ModulePeerStop();
    FreeLibParams();
  }
}

// The router accepts the group and goes away at once: the reader's clearing
// of moduleLoop must win over the start's setting it, or the module would
// loop on a dead link.
TEST(ReaderFailure, LinkLostRightAfterRegistrationIsNoticed) {
  for (int round = 0; round < 20; ++round) {
    FakeRouter router;
    FakeRouter::Reply reply = FakeRouter::Success();
    reply.closeAfter = true;
    router.ScriptReplies({reply});
    StartModule(router, 1);
    EXPECT_TRUE(WaitUntil(3000, [] { return GetModuleLoop() == 0; }))
        << "round " << round;
    ModulePeerStop();
    FreeLibParams();
  }
}

TEST_F(Link, EndOfStreamWithTheLoopAlreadyClearedIsSilent) {
  SetModuleLoop(0);
  router_.CloseClient();
  usleep(300 * 1000);
  EXPECT_EQ(0, trace_.Count("[WARN] rareroz is down"));
}

// 256 untaken messages fill the queue with its positions equal; a 257th
// frees the oldest and comes out first.
TEST_F(Link, FullQueueOverwritesTheOldest) {
  auto pending = [] {
    int n = 0;
    sem_getvalue(&rxQueue.available, &n);
    return n;
  };
  Bytes burst;
  for (uint32_t i = 0; i < 256; ++i) {
    Bytes f = FakeRouter::Frame(0, 1, {eNotify}, i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(router_.Send(burst));
  ASSERT_TRUE(WaitUntil(3000, [&] { return pending() == 256; }));
  EXPECT_EQ(0, CheckMsgQueue());
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eNotify}, 256)));
  ASSERT_TRUE(WaitUntil(3000, [&] { return pending() == 257; }));
  EXPECT_EQ(lost + 1, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
  EXPECT_EQ(256u, SeqOf(TakeFrame()));
  EXPECT_EQ(1u, SeqOf(TakeFrame()));
}

// After overwriting and takes, a message can sit behind an emptied slot,
// where a flush stops. The stop still releases it (the leak check sees it
// otherwise, once the next start re-initialises the queue).
TEST_F(Link, StopReleasesMessagesBehindAnOverwrittenSlot) {
  auto pending = [] {
    int n = 0;
    sem_getvalue(&rxQueue.available, &n);
    return n;
  };
  Bytes burst;
  for (uint32_t i = 0; i < 257; ++i) {
    Bytes f = FakeRouter::Frame(0, 1, {eNotify}, i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(router_.Send(burst));
  ASSERT_TRUE(WaitUntil(3000, [&] { return pending() == 257; }));
  for (int i = 0; i < 256; ++i) free(GetMsgFromQueueNoWait());
  ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eNotify}, 999)));
  ASSERT_TRUE(WaitUntil(3000, [&] { return pending() == 2; }));
  ModulePeerStop();
  for (void *slot : rxQueueElements) EXPECT_EQ(nullptr, slot);
  StartModule(router_, 1);
}

TEST_F(Link, CloseQueueDiscardsPendingMessages) {
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  EXPECT_EQ(nullptr, TimedGetMsgFromQueue(0));
  Bytes burst;
  for (uint32_t i = 0; i < 10; ++i) {
    Bytes f = FakeRouter::Frame(0, 1, {eNotify}, i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(router_.Send(burst));
  ASSERT_TRUE(WaitUntil(3000, [] {
    int n = 0;
    sem_getvalue(&rxQueue.available, &n);
    return n == 10;
  }));
  CloseQueue();
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  EXPECT_EQ(0, CheckMsgQueue());
  CloseQueue();
  Bytes next = FakeRouter::Frame(0, 1, {eGet}, 99);
  ASSERT_TRUE(router_.Send(next));
  EXPECT_EQ(next, TakeFrame());
}

// --- Stop and start -------------------------------------------------------

// The reader blocked in the middle of a payload holds peerMutex; a stop
// ends it within a second, with the mutex free and no false alarm.
TEST_F(Link, StopInTheMiddleOfAFrame) {
  ASSERT_TRUE(router_.Send({0xDE, 0x6F, 0, 1, 0, 0, 0, 100, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(WaitUntil(3000, [] {
    if (pthread_mutex_trylock(&peerMutex) != 0) return true;
    pthread_mutex_unlock(&peerMutex);
    return false;
  })) << "the reader holds the mutex while it waits for the payload";
  double start = NowMs();
  StopReaderThread();
  EXPECT_LT(NowMs() - start, 1000.0);
  EXPECT_EQ(0, pthread_mutex_trylock(&peerMutex));
  pthread_mutex_unlock(&peerMutex);
  EXPECT_EQ(1, GetModuleLoop()) << "a stop is no failure of the link";
  EXPECT_EQ(0, trace_.Count("[WARN] rareroz is down"));
}

TEST_F(Link, StopReleasesQueuedMessagesAndRestartContinuesTheNumbers) {
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eNotify}, i)));
  }
  ASSERT_TRUE(WaitUntil(3000, [] { return QueuedMessages() == 3; }));
  const uint8_t payload[] = {eNotify};
  ASSERT_EQ(0, MsgSend(payload, 0x80, 1));
  uint32_t sent = static_cast<uint32_t>(get_last_seq_num());

  ModulePeerStop();
  EXPECT_EQ(-1, peerSock.Load(MemoryOrder::kSeqCst));
  for (void *slot : rxQueueElements) EXPECT_EQ(nullptr, slot);
  EXPECT_EQ(-1, MsgSend(payload, 0x80, 1));
  EXPECT_EQ(1, trace_.Count("[INFO] Module peer stop"));
  ASSERT_TRUE(router_.WaitForPeerClose(0));

  StartModule(router_, 1);
  ASSERT_TRUE(router_.WaitForBytes(1, 14, 3000));
  EXPECT_EQ(sent + 1, SeqOf(router_.Received(1)));
  ASSERT_EQ(0, MsgSend(payload, 0x80, 1));
  ASSERT_TRUE(router_.WaitForBytes(1, 14 + 13, 3000));
  EXPECT_EQ(sent + 2, SeqOf(router_.Received(1), 14));
  EXPECT_EQ(2, trace_.Count("[INFO] Module peer start"));
}

// Modules loop on ModulePeerStart without a stop, also after the link
// failed: the old link is stopped first and the new one works.
TEST_F(Link, SecondStartWithoutStopReplacesTheLink) {
  router_.CloseClient();
  ASSERT_TRUE(WaitUntil(3000, [] { return GetModuleLoop() == 0; }));
  StartModule(router_, 1);
  EXPECT_EQ(1, GetModuleLoop());
  StartModule(router_, 1);  // and once more while this one runs
  ASSERT_TRUE(router_.WaitForConnections(3));
  EXPECT_TRUE(router_.WaitForPeerClose(1)) << "the running link was closed";
  Bytes frame = FakeRouter::Frame(0, 1, {eGet}, 5);
  ASSERT_TRUE(router_.Send(frame));
  EXPECT_EQ(frame, TakeFrame());
  EXPECT_EQ(2, trace_.Count("[INFO] Module peer stop"));
}

TEST(Lifecycle, StopWithoutALinkTouchesNothingItDoesNotOwn) {
  EXPECT_EQ(0, RunInChild([] {
              TraceCapture trace(kTraceAll);
              int devnull = open("/dev/null", O_RDONLY);
              ASSERT_EQ(0, dup2(devnull, 0));
              ModulePeerStop();
              ModulePeerStop();
              EXPECT_EQ(0, fcntl(0, F_GETFD) == -1 ? -1 : 0)
                  << "descriptor 0 kept";
              EXPECT_EQ(2, trace.Count("[INFO] Module peer stop"));
            }));
}

// When the descriptor is found at 0 or less, the reader drains the queue,
// detaches and ends; the stop that follows does not wait for it.
TEST_F(Link, ReaderEndsByItselfWhenTheDescriptorIsGone) {
  ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eNotify}, 1)));
  ASSERT_TRUE(WaitUntil(3000, [] { return CheckMsgQueue() == 1; }));
  peerSock.Store(0, MemoryOrder::kSeqCst);
  ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eNotify}, 2)));
  ASSERT_TRUE(WaitUntil(3000, [] {
    return readerState.Load(MemoryOrder::kSeqCst) == kReaderDetached;
  }));
  EXPECT_TRUE(WaitUntil(3000, [] { return CheckMsgQueue() == 0; }));
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  double start = NowMs();
  ModulePeerStop();
  EXPECT_LT(NowMs() - start, 1000.0);
  EXPECT_TRUE(router_.WaitForPeerClose(0)) << "the owned link is closed";
}

// --- Takes that read the link themselves ---------------------------------

Bytes Burst(uint32_t first, uint32_t count) {
  Bytes burst;
  for (uint32_t i = first; i < first + count; ++i) {
    Bytes f = FakeRouter::Frame(0, 1, {eNotify, static_cast<uint8_t>(i)}, i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

// Sends primer frames while the reader thread holds the link, until a take
// waiting in another thread holds it (the take drops them); false if that
// does not happen within 10 seconds.
constexpr uint32_t kPrimerSeq = 0xFFFF0000u;

bool PrimeUntilATakeLeads(FakeRouter &router) {
  for (uint32_t i = 0;
       i < 500 && linkLead.Load(MemoryOrder::kSeqCst) != kLeadTaker; ++i) {
    if (linkLead.Load(MemoryOrder::kSeqCst) == kLeadReader) {
      router.Send(FakeRouter::Frame(0, 1, {eNotify}, kPrimerSeq + i));
    }
    usleep(20 * 1000);
  }
  return linkLead.Load(MemoryOrder::kSeqCst) == kLeadTaker;
}

// A take in another thread that reads the link itself. While the reader
// thread holds the link (it does once nobody has taken for a while), a take
// waits on the ring;
// the reader hands the link over once it has delivered a frame to such a
// take. So primer frames go out until the take holds the link; the take
// drops them and asks again. result() is what the first other take gave.
class LeadingTake {
 public:
  LeadingTake(FakeRouter &router, int32_t seconds) {
    thread_ = std::thread([this, seconds] {
      double start = NowMs();
      for (;;) {
        void *m =
            seconds > 0 ? TimedGetMsgFromQueue(seconds) : GetMsgFromQueue();
        if (m != nullptr &&
            decode_be32(static_cast<uint8_t *>(m) + 8) >= kPrimerSeq) {
          free(m);
          start = NowMs();
          continue;
        }
        took_ = NowMs() - start;
        result_ = m;
        return;
      }
    });
    leads_ = PrimeUntilATakeLeads(router);
  }
  ~LeadingTake() {
    if (thread_.joinable()) thread_.join();
  }
  bool leads() const { return leads_; }
  void *result() {
    thread_.join();
    return result_;
  }
  double took() const { return took_; }

 private:
  std::thread thread_;
  bool leads_ = false;
  void *result_ = nullptr;
  double took_ = 0;
};

// A take that reads the link gets more frames in one read than it returns,
// and more than the ring holds: those go into the ring while it has room and
// the rest wait read ahead. All come out once, in order, none overwritten.
TEST_F(Link, FramesReadWithATakeComeOutInOrderAndNoneIsOverwritten) {
  LeadingTake take(router_, 5);
  ASSERT_TRUE(take.leads());
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  const char *line =
      "[INFO] Receive:  message 'eNotify' src 'ipc-core' dst 'voip' "
      "msg_len: 2";
  int primed = trace_.Count(line);
  ASSERT_TRUE(router_.Send(Burst(0, 1000)));
  void *first = take.result();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0u, decode_be32(static_cast<uint8_t *>(first) + 8));
  free(first);
  for (uint32_t i = 1; i < 1000; ++i) {
    Bytes f = TakeFrame();
    ASSERT_EQ(14u, f.size()) << "frame " << i;
    ASSERT_EQ(i, SeqOf(f));
  }
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
  EXPECT_EQ(primed + 1000, trace_.Count(line));
}

// A take waits for the socket in a peek under a receive time-out of its
// slice where the module runs on at most two processors, and in poll where
// it runs on more: each test runs both ways, the process pinned to two of
// its processors for the first (every thread started after the pinning
// inherits it). Machines of one or two processors run the peek both times.
class TakeWaits : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sched_getaffinity(0, sizeof all_, &all_));
    if (GetParam()) {
      cpu_set_t two;
      CPU_ZERO(&two);
      for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all_)) {
          CPU_SET(cpu, &two);
          ++n;
        }
      }
      ASSERT_EQ(0, sched_setaffinity(0, sizeof two, &two));
    }
    StartModule(router_, 1);
  }
  void TearDown() override {
    ModulePeerStop();
    FreeLibParams();
    sched_setaffinity(0, sizeof all_, &all_);
  }
  cpu_set_t all_;
  TraceCapture trace_{kTraceAll};
  FakeRouter router_;
};

INSTANTIATE_TEST_SUITE_P(TwoProcessorsOrAll, TakeWaits, ::testing::Bool());

// The peek's receive time-out (the slice, a second) must not reach the
// reads of the frame's pass: a frame whose rest comes more than two slices
// after its first bytes still arrives whole, and the link stays up.
TEST_P(TakeWaits, AFrameSplitAcrossATakesWaitSlicesArrivesWhole) {
  LeadingTake take(router_, 8);
  ASSERT_TRUE(take.leads());
  Bytes frame = FakeRouter::Frame(0, 1, {eSet, 'a', 'b', 'c', 'd', 'e'});
  ASSERT_TRUE(router_.Send(frame, {kHeaderSize + 2}, 2500));
  void *m = take.result();
  ASSERT_NE(nullptr, m) << "the pass's reads timed out";
  EXPECT_EQ(frame, Block(m, frame.size()));
  free(m);
  EXPECT_EQ(1, GetModuleLoop());
  EXPECT_EQ(0, trace_.Count("[WARN] rareroz is down"));
}

// Once takes stop reading the link, the reader takes it back: frames still
// reach the ring for a module that only looks with takes that do not wait.
TEST_F(Link, ReaderTakesTheLinkBackWhenTakesStop) {
  ASSERT_TRUE(router_.Send(FakeRouter::Frame(0, 1, {eGet}, 1)));
  EXPECT_EQ(1u, SeqOf(TakeFrame()));
  ASSERT_TRUE(router_.Send(Burst(2, 3)));
  ASSERT_TRUE(WaitUntil(3000, [] { return QueuedMessages() == 3; }));
  for (uint32_t seq = 2; seq < 5; ++seq) {
    void *m = GetMsgFromQueueNoWait();
    ASSERT_NE(nullptr, m) << "seq " << seq;
    EXPECT_EQ(seq, decode_be32(static_cast<uint8_t *>(m) + 8));
    free(m);
  }
}

// A take that reads a burst puts a few of its frames into the ring and
// leaves the rest read ahead. When the module then only looks with takes
// that do not wait, the reader takes the link back and delivers those from
// the read-ahead buffer, in order, none lost.
TEST_F(Link, FramesATakeLeftReadAheadReachTheRingOnceTakesStop) {
  constexpr uint32_t kFrames = 200;  // 2800 bytes: one read takes them all
  LeadingTake take(router_, 5);
  ASSERT_TRUE(take.leads());
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  ASSERT_TRUE(router_.Send(Burst(0, kFrames)));
  void *first = take.result();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(0u, decode_be32(static_cast<uint8_t *>(first) + 8));
  free(first);
  std::vector<uint32_t> seqs;
  EXPECT_TRUE(
      WaitUntil(10000,
                [&] {
                  for (void *m; (m = GetMsgFromQueueNoWait()) != nullptr;) {
                    seqs.push_back(decode_be32(static_cast<uint8_t *>(m) + 8));
                    free(m);
                  }
                  return seqs.size() >= kFrames - 1;
                }))
      << seqs.size() << " of " << kFrames - 1 << " frames came";
  for (uint32_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(i + 1, seqs[i]);
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
  EXPECT_EQ(1, GetModuleLoop());
}

// The reader hands the link over as its pass begins and then still reads
// and puts that pass's frame. A take that claims the free link meanwhile
// waits for peerMutex until the frame is in the ring: it gets the frame
// from there, instead of waiting on a socket that has nothing more to say.
std::atomic<int> slowNextRead{0};
std::atomic<int> inSlowRead{0};

ssize_t SlowOnceRead(int fd, void *buf, size_t count) {
  if (slowNextRead.exchange(0) != 0) {
    inSlowRead.store(1);
    usleep(200 * 1000);
  }
  return read(fd, buf, count);
}

TEST(LinkHandOver, ATakeThatClaimsTheLinkDuringTheReadersLastPassGetsItsFrame) {
  FakeRouter router;
  const LinkIo saved = linkIo;
  linkIo.read = SlowOnceRead;  // set while no link runs
  StartModule(router, 1);
  ASSERT_TRUE(WaitUntil(
      3000, [] { return linkLead.Load(MemoryOrder::kSeqCst) == kLeadReader; }));
  // A take finds the reader holding the link, asks for it and gives up;
  // the request stands for the reader's next pass.
  EXPECT_EQ(nullptr, TimedGetMsgFromQueue(1));
  slowNextRead.store(1);
  const Bytes frame = FakeRouter::Frame(0, 1, {eNotify}, 7);
  ASSERT_TRUE(router.Send(frame));
  ASSERT_TRUE(WaitUntil(3000, [] { return inSlowRead.load() == 1; }));
  EXPECT_EQ(kLeadFree,
            linkLead.Load(MemoryOrder::kSeqCst));  // handed over, still reading
  EXPECT_EQ(frame, TakeFrame(3));
  ModulePeerStop();
  FreeLibParams();
  linkIo = saved;
}

// The sequence numbers each taker saw: every one of 0..frames-1 exactly once
// over all takers, and each taker's in the order they came.
void ExpectEachFrameOnceInOrder(const std::vector<std::vector<uint32_t>> &seen,
                                uint32_t frames) {
  std::vector<uint32_t> all;
  for (const auto &mine : seen) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()))
        << "one taker sees the frames in the order they came";
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(frames, all.size());
  for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(i, all[i]);
}

// Several threads take at once, while the router sends in bursts: each
// frame reaches exactly one taker, and none is lost or overwritten.
TEST_F(Link, ConcurrentTakersGetEveryFrameOnce) {
  constexpr uint32_t kFrames = 4000;
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  std::atomic<uint32_t> taken{0};
  std::vector<std::vector<uint32_t>> seen(4);
  std::vector<std::thread> takers;
  for (auto &mine : seen) {
    takers.emplace_back([&] {
      while (taken.load() < kFrames) {
        void *m = GetMsgFromQueue();
        if (m == nullptr) continue;
        mine.push_back(decode_be32(static_cast<uint8_t *>(m) + 8));
        free(m);
        taken.fetch_add(1);
      }
    });
  }
  for (uint32_t first = 0; first < kFrames; first += 100) {
    ASSERT_TRUE(router_.Send(Burst(first, 100)));
    if (first % 1000 == 0) usleep(5000);
  }
  for (std::thread &t : takers) t.join();
  ASSERT_NO_FATAL_FAILURE(ExpectEachFrameOnceInOrder(seen, kFrames));
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
}

// The room a pass remembers comes from the last put, also one the reader
// made into a full ring that it then overwrote. Once the module has taken
// all of that (the overwritten slots as null takes), takes that read the
// link themselves overwrite nothing more.
TEST_F(Link, TakesAfterTheRingWasOverwrittenOverwriteNothing) {
  constexpr uint32_t kSlots = 256, kOver = 10, kAfter = 300;
  ASSERT_TRUE(router_.Send(Burst(0, kSlots + kOver)));
  ASSERT_TRUE(WaitUntil(5000, [] {
    return QueuedMessages() == static_cast<int>(kSlots + kOver);
  }));
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  for (uint32_t i = 0; i < kSlots + kOver; ++i) free(GetMsgFromQueueNoWait());
  ASSERT_EQ(0, QueuedMessages());

  std::vector<uint32_t> seqs;
  std::thread taker([&] {
    while (seqs.size() < kAfter) {
      void *m = TimedGetMsgFromQueue(5);
      if (m == nullptr) break;
      seqs.push_back(decode_be32(static_cast<uint8_t *>(m) + 8));
      free(m);
    }
  });
  for (uint32_t first = 1000; first < 1000 + kAfter; first += 50) {
    ASSERT_TRUE(router_.Send(Burst(first, 50)));
  }
  taker.join();
  ASSERT_EQ(kAfter, seqs.size());
  for (uint32_t i = 0; i < kAfter; ++i) ASSERT_EQ(1000 + i, seqs[i]);
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
}

// The same with frames of mixed sizes, sent in pieces that cut frames
// across reads: some frames are longer than the read-ahead buffer (read
// straight into their blocks), most fit it several to a read, so that the
// takes' passes leave frames read ahead for one another. Each frame reaches
// one taker, whole, and each taker sees them in the order they came.
Bytes MixedFrame(uint32_t seq) {
  static const size_t kSizes[] = {1, 2000, 9000, 14,   20000, 3,    16384,
                                  7, 500,  0,    8180, 40000, 70000};
  size_t size = kSizes[seq % (sizeof kSizes / sizeof *kSizes)];
  Bytes payload(size);
  for (size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<uint8_t>(seq * 13u + i);
  }
  return FakeRouter::Frame(0, 1, payload, seq);
}

TEST_F(Link, ConcurrentTakersGetMixedFramesWholeAndOnce) {
  constexpr uint32_t kFrames = 600;
  constexpr uint32_t kPerBurst = 40;
  uint32_t lost = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  uint32_t dropped = rxDroppedFrames.Load(MemoryOrder::kSeqCst);
  std::atomic<uint32_t> taken{0};
  std::atomic<uint32_t> broken{0};
  std::vector<std::vector<uint32_t>> seen(4);
  std::vector<std::thread> takers;
  for (auto &mine : seen) {
    takers.emplace_back([&] {
      while (taken.load() < kFrames) {
        void *m = GetMsgFromQueue();
        if (m == nullptr) continue;
        const uint8_t *b = static_cast<uint8_t *>(m);
        uint32_t seq = decode_be32(b + 8);
        if (Block(m, kHeaderSize + decode_be32(b + 4)) != MixedFrame(seq))
          broken.fetch_add(1);
        mine.push_back(seq);
        free(m);
        taken.fetch_add(1);
      }
    });
  }
  for (uint32_t first = 0; first < kFrames; first += kPerBurst) {
    Bytes burst;
    for (uint32_t seq = first; seq < first + kPerBurst; ++seq) {
      Bytes f = MixedFrame(seq);
      burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(router_.Send(burst, {5, 3001, 7, 11000, 13}, 1));
  }
  for (std::thread &t : takers) t.join();
  EXPECT_EQ(0u, broken.load()) << "frames not whole";
  ASSERT_NO_FATAL_FAILURE(ExpectEachFrameOnceInOrder(seen, kFrames));
  EXPECT_EQ(lost, ringOverwriteCount.Load(MemoryOrder::kSeqCst));
  EXPECT_EQ(dropped, rxDroppedFrames.Load(MemoryOrder::kSeqCst));
}

// A stop does not wait for a take that waits on the link: the take lets
// the link go at once and waits out its time on the ring. A stop is no
// failure of the link.
TEST_F(Link, StopDoesNotWaitForATakeThatReadsTheLink) {
  LeadingTake take(router_, 3);
  ASSERT_TRUE(take.leads());
  double start = NowMs();
  ModulePeerStop();
  EXPECT_LT(NowMs() - start, 2000.0);
  EXPECT_EQ(nullptr, take.result());
  EXPECT_EQ(kLeadClosed, linkLead.Load(MemoryOrder::kSeqCst));
  EXPECT_EQ(1, GetModuleLoop());
  EXPECT_EQ(0, trace_.Count("[WARN] rareroz is down"));
  StartModule(router_, 1);
  Bytes frame = FakeRouter::Frame(0, 1, {eGet}, 9);
  ASSERT_TRUE(router_.Send(frame));
  EXPECT_EQ(frame, TakeFrame());
}

// The link fails under a take that reads it: the failure is noticed once,
// the take waits out its time on the ring, and nothing more is read.
TEST_F(Link, LinkFailingUnderATakeIsNoticedOnce) {
  LeadingTake take(router_, 0);
  ASSERT_TRUE(take.leads());
  router_.CloseClient();
  EXPECT_EQ(nullptr, take.result());
  EXPECT_GE(take.took(), 2500.0);
  EXPECT_LE(take.took(), 6000.0);
  EXPECT_EQ(0, GetModuleLoop());
  EXPECT_EQ(1, trace_.Count("[WARN] rareroz is down"));
  EXPECT_EQ(nullptr, TimedGetMsgFromQueue(1));
  EXPECT_EQ(1, trace_.Count("[WARN] rareroz is down"));
}

// A module may cancel a thread that waits in a take. One that waits on the
// link lets it go: the thread ends at once, later takes read the link, and
// a stop does not wait. (A plain thread of C code, as modules have.)
void *TakeUntilCancelled(void *) {
  for (;;) free(TimedGetMsgFromQueue(30));
  return nullptr;
}

// Cancels and joins the thread when the test ends early.
struct Cancelling {
  pthread_t thread;
  bool joined = false;
  ~Cancelling() {
    if (joined) return;
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
  }
};

TEST_F(Link, ACancelledTakeLetsTheLinkGo) {
#if defined(__SANITIZE_ADDRESS__)
  // The C library's cancellation jumps from its unwinder straight to the
  // clean-up, by a jump AddressSanitizer does not see; the frames jumped
  // over stay poisoned and its own stack check then fails. The plain and
  // the ThreadSanitizer runs have the test.
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's jump";
#endif
  Cancelling taker;
  ASSERT_EQ(
      0, pthread_create(&taker.thread, nullptr, TakeUntilCancelled, nullptr));
  ASSERT_TRUE(PrimeUntilATakeLeads(router_)) << "the take reads the link";
  double start = NowMs();
  taker.joined = true;
  ASSERT_EQ(0, pthread_cancel(taker.thread));
  ASSERT_EQ(0, pthread_join(taker.thread, nullptr));
  EXPECT_LT(NowMs() - start, 2000.0);
  EXPECT_NE(kLeadTaker, linkLead.Load(MemoryOrder::kSeqCst));
  Bytes frame = FakeRouter::Frame(0, 1, {eGet}, 7);
  ASSERT_TRUE(router_.Send(frame));
  EXPECT_EQ(frame, TakeFrame());
  start = NowMs();
  ModulePeerStop();
  EXPECT_LT(NowMs() - start, 2000.0);
  StartModule(router_, 1);
}

// A take cancelled while it waits for the socket leaves no receive time-out
// behind: the reader, taking the link back, still reads a frame whose rest
// comes more than two seconds after its first bytes.
TEST_P(TakeWaits, ACancelledTakeLeavesNoTimeOutOnTheLink) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's jump";
#endif
  Cancelling taker;
  ASSERT_EQ(
      0, pthread_create(&taker.thread, nullptr, TakeUntilCancelled, nullptr));
  ASSERT_TRUE(PrimeUntilATakeLeads(router_)) << "the take reads the link";
  taker.joined = true;
  ASSERT_EQ(0, pthread_cancel(taker.thread));
  ASSERT_EQ(0, pthread_join(taker.thread, nullptr));
  ASSERT_TRUE(WaitUntil(
      3000, [] { return linkLead.Load(MemoryOrder::kSeqCst) == kLeadReader; }));
  Bytes frame = FakeRouter::Frame(0, 1, {eSet, 'a', 'b', 'c'}, 5);
  ASSERT_TRUE(router_.Send(frame, {kHeaderSize + 1}, 2500));
  EXPECT_EQ(frame, TakeFrame(8));
  EXPECT_EQ(1, GetModuleLoop());
}

// A take that waited in vain leaves its wait's receive time-out on the
// link; the reader that takes the link back still reads a frame whose
// pieces are seconds apart, as one frame, without a failure.
TEST_P(TakeWaits, TheReaderReadsASplitFrameAfterATakeTimedOut) {
  EXPECT_EQ(nullptr, TimedGetMsgFromQueue(1));
  ASSERT_TRUE(WaitUntil(
      3000, [] { return linkLead.Load(MemoryOrder::kSeqCst) == kLeadReader; }));
  Bytes frame = FakeRouter::Frame(0, 1, {eSet, 'x', 'y', 'z'}, 6);
  ASSERT_TRUE(router_.Send(frame, {kHeaderSize + 1}, 2500));
  ASSERT_TRUE(WaitUntil(3000, [] { return QueuedMessages() == 1; }));
  void *m = GetMsgFromQueueNoWait();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(frame, Block(m, frame.size()));
  free(m);
  EXPECT_EQ(1, GetModuleLoop());
  EXPECT_EQ(0, trace_.Count("[WARN] rareroz is down"));
}

// Descriptors beyond what a select() set holds: the link still connects,
// sends, receives and stops.
TEST(HighDescriptors, LinkAbove1024Works) {
  constexpr int kNoRoom = 77;
  int status = RunInChild([] {
    // Raise the soft limit first; a hard limit below 1200 leaves no room.
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < 1200) {
      if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) _exit(kNoRoom);
      lim.rlim_cur = 1200;
      ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    }
    int devnull = open("/dev/null", O_RDONLY);
    for (int fd; (fd = dup(devnull)) < 1040;) ASSERT_GE(fd, 0);
    FakeRouter router;
    StartModule(router, 1);
    EXPECT_GE(peerSock.Load(MemoryOrder::kSeqCst), 1024);
    const uint8_t payload[] = {eNotify};
    EXPECT_EQ(0, MsgSend(payload, 0x80, 1));
    EXPECT_TRUE(router.WaitForBytes(14 + 13));
    Bytes frame = FakeRouter::Frame(0, 1, {eGet});
    ASSERT_TRUE(router.Send(frame));
    EXPECT_EQ(frame, TakeFrame());
    ModulePeerStop();
  });
  if (status == kNoRoom) GTEST_SKIP() << "descriptor limit below 1200";
  EXPECT_EQ(0, status);
}

}  // namespace
