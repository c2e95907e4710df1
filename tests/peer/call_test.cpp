// corvane_call against a scripted router: which frame is the answer, what
// becomes of the others, the errors, and other threads that take meanwhile
// (labelled threads: run under ThreadSanitizer too).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"
#include "mqueue/ring_internal.h"
#include "peer/call.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::NowMs;

constexpr uint8_t kSelf = eModVoip;

Bytes Block(const void *msg) {
  const uint8_t *m = static_cast<const uint8_t *>(msg);
  return Bytes(m, m + kHeaderSize + decode_be32(m + 4));
}

// A module on the fake router; the requests it sends come after its
// registration request.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint8_t groups[] = {eGrpVoip};
    InitLibParams(kSelf, groups, 1, router_.path());
    ModulePeerStart();
    seen_ = 1;  // the registration request
  }
  void TearDown() override {
    ModulePeerStop();
    FreeLibParams();
    EXPECT_EQ(callTraffic.Load(MemoryOrder::kSeqCst), 0u);
  }

  // The next frame the module sends, within 5 s (empty: none).
  Bytes NextRequest() {
    Bytes frame;
    corvane_test::WaitUntil(5000, [&] {
      std::vector<Bytes> frames = router_.ReceivedFrames(0);
      if (frames.size() <= seen_) return false;
      frame = frames[seen_++];
      return true;
    });
    return frame;
  }

  // Calls in a thread of its own while answer() plays the other side with
  // the request; returns the call's result and errno.
  void *CallWith(const std::function<void(const Bytes &)> &answer, int dst,
                 int cmd, const void *data, int len, int32_t ms, int *error) {
    void *result = nullptr;
    std::thread caller([&] {
      errno = 0;
      result = corvane_call(dst, cmd, data, len, ms);
      *error = errno;
    });
    Bytes request = NextRequest();
    EXPECT_FALSE(request.empty());
    if (!request.empty()) answer(request);
    caller.join();
    return result;
  }

  FakeRouter router_;
  size_t seen_ = 0;
};

Bytes From(uint8_t src, uint8_t dst, const Bytes &payload) {
  return FakeRouter::Frame(src, dst, payload);
}

Bytes RouterError(const Bytes &request, int8_t code) {
  return FakeRouter::Frame(0, kSelf,
                           {eIpcErr, 0, static_cast<uint8_t>(code), request[3]},
                           decode_be32(request.data() + 8));
}

TEST_F(CallTest, TheAnswerComesBackAndTheOthersAreKeptInOrder) {
  const Bytes others[] = {
      From(eModSnmp, kSelf, {eNotify, 1}),
      // From the destination, but to a group: no answer.
      From(eModWeb, eGrpVoip, {eNotify, 2}),
      // An error answer about another frame.
      FakeRouter::Frame(0, kSelf, {eIpcErr, 0, 0xFE, eModWeb}, 12345),
  };
  const Bytes answer = From(eModWeb, kSelf, {eResponse, 0, 2, 'o', 'k', 0});
  Bytes request;
  int error = 0;
  void *got = CallWith(
      [&](const Bytes &r) {
        request = r;
        for (const Bytes &o : others) router_.Send(o);
        router_.Send(answer);
        router_.Send(From(eModSnmp, kSelf, {eNotify, 3}));
      },
      eModWeb, eGet, "ping", 4, 5000, &error);
  ASSERT_NE(got, nullptr) << "errno " << error;
  EXPECT_EQ(Block(got), answer);
  free(got);
  // The request: a command message to eModWeb.
  Bytes expected =
      FakeRouter::Frame(kSelf, eModWeb, {eGet, 0, 4, 'p', 'i', 'n', 'g', 0});
  ASSERT_EQ(request.size(), expected.size());
  EXPECT_TRUE(
      std::equal(request.begin(), request.begin() + 8, expected.begin()));
  EXPECT_TRUE(
      std::equal(request.begin() + 12, request.end(), expected.begin() + 12));

  EXPECT_EQ(CheckMsgQueue(), 1);
  // The takes of every kind give the kept messages first, in order, then
  // what came after the answer.
  std::function<void *()> takes[] = {
      [] { return GetMsgFromQueueNoWait(); },
      [] { return corvane_get_msg_ms(0); },
      [] { return TimedGetMsgFromQueue(1); },
      [] { return GetMsgFromQueue(); },
  };
  const Bytes all[] = {others[0], others[1], others[2],
                       From(eModSnmp, kSelf, {eNotify, 3})};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    void *msg = takes[i]();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(Block(msg), all[i]);
    free(msg);
  }
  EXPECT_EQ(CheckMsgQueue(), 0);
  EXPECT_EQ(GetMsgFromQueueNoWait(), nullptr);
}

TEST_F(CallTest, RequestsAndErrors) {
  struct Case {
    const char *name;
    int cmd;
    Bytes data;
    Bytes payload;       // what the request carries
    int8_t routerError;  // 0: no error answer
    bool answered;       // the destination answers
    int error;           // errno of a NULL result
  };
  const Case cases[] = {
      {"command", eSet, {1, 2}, {eSet, 0, 2, 1, 2, 0}, 0, true, 0},
      {"command without data", eGet, {}, {eGet, 0, 0, 0}, 0, true, 0},
      {"raw payload", CORVANE_CALL_RAW, {9, 8, 7}, {9, 8, 7}, 0, true, 0},
      {"module unavailable",
       eGet,
       {1},
       {eGet, 0, 1, 1, 0},
       eErrModuleUnavailable,
       false,
       EHOSTUNREACH},
      {"module not found",
       eGet,
       {1},
       {eGet, 0, 1, 1, 0},
       eErrModuleNotFound,
       false,
       EHOSTUNREACH},
      {"another error",
       eGet,
       {1},
       {eGet, 0, 1, 1, 0},
       eErrProtocolData,
       false,
       EPROTO},
      {"no answer", eGet, {1}, {eGet, 0, 1, 1, 0}, 0, false, ETIMEDOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes answer = From(eModWeb, kSelf, {eResponse, 0, 0, 0});
    Bytes request;
    int error = 0;
    double start = NowMs();
    void *got = CallWith(
        [&](const Bytes &r) {
          request = r;
          if (c.routerError != 0) {
            // One about an older frame first: not this call's.
            Bytes older = r;
            encode_be32(older.data() + 8, decode_be32(r.data() + 8) - 1);
            router_.Send(RouterError(older, c.routerError));
            router_.Send(RouterError(r, c.routerError));
          }
          if (c.answered) router_.Send(answer);
        },
        eModWeb, c.cmd, c.data.empty() ? nullptr : c.data.data(),
        static_cast<int>(c.data.size()), 400, &error);
    double took = NowMs() - start;
    EXPECT_EQ(Bytes(request.begin() + 12, request.end()), c.payload);
    if (c.answered) {
      ASSERT_NE(got, nullptr) << "errno " << error;
      EXPECT_EQ(Block(got), answer);
      free(got);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(error, c.error);
    }
    if (c.error == ETIMEDOUT) {
      EXPECT_GE(took, 350);
      EXPECT_LT(took, 5000);
    }
    // The older error answer, when there was one, is kept.
    for (void *msg; (msg = GetMsgFromQueueNoWait()) != nullptr;) {
      EXPECT_NE(c.routerError, 0) << "only the older error is left";
      free(msg);
    }
  }
}

TEST_F(CallTest, ArgumentsOutOfRangeAndNoLink) {
  const uint8_t one = 1;
  struct Case {
    int dst, cmd;
    const void *data;
    int len;
  } bad[] = {
      {0, eGet, &one, 1},           {128, eGet, &one, 1},
      {kSelf, eGet, &one, 1},       {eModWeb, 256, &one, 1},
      {eModWeb, -2, &one, 1},       {eModWeb, eGet, &one, -1},
      {eModWeb, eGet, nullptr, 1},  {eModWeb, CORVANE_CALL_RAW, &one, 0},
      {eModWeb, eGet, &one, 65536},
  };
  for (const Case &c : bad) {
    errno = 0;
    EXPECT_EQ(corvane_call(c.dst, c.cmd, c.data, c.len, 100), nullptr);
    EXPECT_EQ(errno, EINVAL) << c.dst << " " << c.cmd << " " << c.len;
  }
  EXPECT_EQ(router_.ReceivedFrames(0).size(), 1u) << "nothing was sent";

  // No time to wait: the request goes, and the call looks at what has come.
  errno = 0;
  double sentAt = NowMs();
  EXPECT_EQ(corvane_call(eModWeb, eGet, nullptr, 0, 0), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(NowMs() - sentAt, 2000);
  EXPECT_FALSE(NextRequest().empty()) << "the request went out";

  // The link fails while the call waits.
  int error = 0;
  double start = NowMs();
  void *got = CallWith([&](const Bytes &) { router_.CloseClient(); }, eModWeb,
                       eGet, nullptr, 0, 20000, &error);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(error, ENOTCONN);
  EXPECT_LT(NowMs() - start, 5000);
  ModulePeerStop();
  errno = 0;
  EXPECT_EQ(corvane_call(eModWeb, eGet, nullptr, 0, 100), nullptr);
  EXPECT_EQ(errno, ENOTCONN);
}

// Another thread takes all the while: it gets every other message exactly
// once, and the calls get their answers, whoever took them off the queue. A
// loop on the event descriptor sees every message a call kept. (A message
// the caller keeps and one the other thread takes at the same moment may
// reach that thread in either order.)
TEST_F(CallTest, OtherThreadsTakeMeanwhile) {
  constexpr int kCalls = 30;
  constexpr int kOthersPerCall = 5;
  std::atomic<bool> stop{false};
  std::vector<uint32_t> seen;
  int fd = corvane_event_fd();
  ASSERT_GE(fd, 0);
  std::thread taker([&] {
    // The draining rule, with a blocking take between rounds so that this
    // thread also reads the link itself.
    while (!stop.load()) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) {
        corvane_event_clear();
        for (void *m; (m = GetMsgFromQueueNoWait()) != nullptr; free(m))
          seen.push_back(decode_be32(static_cast<uint8_t *>(m) + 13));
      }
      void *m = corvane_get_msg_ms(3);
      if (m != nullptr) {
        seen.push_back(decode_be32(static_cast<uint8_t *>(m) + 13));
        free(m);
      }
    }
  });
  uint32_t n = 0;
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    int error = 0;
    void *got = CallWith(
        [&](const Bytes &) {
          Bytes burst;
          for (int k = 0; k < kOthersPerCall; ++k) {
            Bytes p = {eNotify, 0, 0, 0, 0};
            encode_be32(p.data() + 1, n++);
            Bytes f = From(eModSnmp, kSelf, p);
            burst.insert(burst.end(), f.begin(), f.end());
            if (k == 2) {
              Bytes a = From(eModWeb, kSelf, {eResponse, 0, 0, 0});
              burst.insert(burst.end(), a.begin(), a.end());
            }
          }
          router_.Send(burst);
        },
        eModWeb, eGet, nullptr, 0, 5000, &error);
    if (got != nullptr) {
      ++answered;
      EXPECT_EQ(static_cast<uint8_t *>(got)[2], eModWeb);
      free(got);
    } else {
      ADD_FAILURE() << "call " << i << ": errno " << error;
    }
  }
  EXPECT_TRUE(corvane_test::WaitUntil(5000, [&] {
    return CheckMsgQueue() == 0 && callTraffic.Load(MemoryOrder::kSeqCst) == 0;
  }));
  usleep(100 * 1000);
  stop = true;
  taker.join();
  EXPECT_EQ(answered, kCalls);
  ASSERT_EQ(seen.size(), n);
  std::vector<int> times(n, 0);
  for (uint32_t v : seen) {
    ASSERT_LT(v, n);
    ++times[v];
  }
  for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(times[i], 1) << "message " << i;
}

// The kept messages are bounded as the receive queue is: of a flood that
// comes while a call waits, the newest 256 are kept, in order, and every
// other one is counted as lost (by the kept ones' bound or by the queue's).
TEST_F(CallTest, KeptMessagesAreBounded) {
  constexpr uint32_t kFlood = 600;
  uint32_t lostBefore = callKeptLost.Load(MemoryOrder::kSeqCst);
  uint32_t overwrittenBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  int error = 0;
  void *got = CallWith(
      [&](const Bytes &) {
        Bytes burst;
        for (uint32_t n = 0; n < kFlood; ++n) {
          Bytes p = {eNotify, 0, 0, 0, 0};
          encode_be32(p.data() + 1, n);
          Bytes f = From(eModSnmp, kSelf, p);
          burst.insert(burst.end(), f.begin(), f.end());
        }
        router_.Send(burst);
        router_.Send(From(eModWeb, kSelf, {eResponse, 0, 0, 0}));
      },
      eModWeb, eGet, nullptr, 0, 5000, &error);
  ASSERT_NE(got, nullptr) << "errno " << error;
  free(got);
  uint32_t taken = 0;
  int64_t last = -1;
  // Slots the queue overwrote cost a take that returns NULL each.
  for (uint32_t i = 0; i < 2 * kFlood; ++i) {
    void *m = GetMsgFromQueueNoWait();
    if (m == nullptr) continue;
    int64_t n = decode_be32(static_cast<uint8_t *>(m) + kHeaderSize + 1);
    EXPECT_GT(n, last);
    last = n;
    ++taken;
    free(m);
  }
  uint32_t lost = callKeptLost.Load(MemoryOrder::kSeqCst) - lostBefore;
  uint32_t overwritten =
      ringOverwriteCount.Load(MemoryOrder::kSeqCst) - overwrittenBefore;
  EXPECT_EQ(taken, 256u);
  EXPECT_EQ(last, kFlood - 1);
  EXPECT_EQ(taken + lost + overwritten, kFlood);
}

// Two threads call two modules at once; each gets its own module's answer.
TEST_F(CallTest, CallsAtOnceGetTheirOwnAnswers) {
  void *a = nullptr;
  void *b = nullptr;
  std::thread ca([&] { a = corvane_call(eModWeb, eGet, nullptr, 0, 5000); });
  std::thread cb([&] { b = corvane_call(eModSnmp, eGet, nullptr, 0, 5000); });
  ASSERT_FALSE(NextRequest().empty());
  ASSERT_FALSE(NextRequest().empty());
  router_.Send(From(eModSnmp, kSelf, {eResponse, 0, 0, 0}));
  router_.Send(From(eModWeb, kSelf, {eResponse, 0, 0, 0}));
  ca.join();
  cb.join();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(a)[2], eModWeb);
  EXPECT_EQ(static_cast<uint8_t *>(b)[2], eModSnmp);
  free(a);
  free(b);
  EXPECT_EQ(GetMsgFromQueueNoWait(), nullptr);
}

// The send of a call's request, which waits after the request has gone
// until another thread's take has returned (for at most 1 s): the answer
// comes at once, and that take looks at it while the caller is still in its
// send.
ssize_t (*plainSend)(int, const void *, size_t, int);
std::atomic<bool> requestSent{false};
std::atomic<bool> otherTookOne{false};

ssize_t SendThenLetAnotherTake(int fd, const void *buf, size_t n, int flags) {
  ssize_t r = plainSend(fd, buf, n, flags);
  requestSent = true;
  corvane_test::WaitUntil(1000, [] { return otherTookOne.load(); });
  return r;
}

// A take in another thread, while the caller has sent its request but not
// yet returned from the send, leaves the answer to the call.
TEST_F(CallTest, TheAnswerToARequestJustSentGoesToTheCall) {
  void *other = nullptr;
  std::thread taker([&] {
    corvane_test::WaitUntil(5000, [] { return requestSent.load(); });
    other = corvane_get_msg_ms(1000);
    otherTookOne = true;
  });
  const LinkIo saved = linkIo;
  plainSend = saved.send;
  linkIo.send = SendThenLetAnotherTake;
  int error = 0;
  void *got = CallWith(
      [&](const Bytes &) {
        router_.Send(From(eModWeb, kSelf, {eResponse, 0, 0, 0}));
      },
      eModWeb, eGet, nullptr, 0, 3000, &error);
  taker.join();
  linkIo.send = saved.send;
  EXPECT_EQ(other, nullptr);
  free(other);
  ASSERT_NE(got, nullptr) << "errno " << error;
  EXPECT_EQ(static_cast<uint8_t *>(got)[2], eModWeb);
  free(got);
}

// A caller cancelled while it waits leaves no call behind: the late answer
// is a message like any other.
TEST_F(CallTest, ACancelledCallLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  // The C library's cancellation jumps from its unwinder straight to the
  // clean-up, by a jump AddressSanitizer does not see; the plain and the
  // ThreadSanitizer runs have the test.
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's jump";
#endif
  pthread_t caller;
  ASSERT_EQ(0, pthread_create(
                   &caller, nullptr,
                   [](void *) -> void * {
                     return corvane_call(eModWeb, eGet, nullptr, 0, 20000);
                   },
                   nullptr));
  ASSERT_FALSE(NextRequest().empty());
  pthread_cancel(caller);
  void *result = nullptr;
  pthread_join(caller, &result);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(callTraffic.Load(MemoryOrder::kSeqCst), 0u);
  const Bytes late = From(eModWeb, kSelf, {eResponse, 0, 0, 0});
  router_.Send(late);
  void *msg = TimedGetMsgFromQueue(3);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(Block(msg), late);
  free(msg);
}

}  // namespace
