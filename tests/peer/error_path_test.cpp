// The link's error paths, each reached through a seam: the system calls of
// linkIo answering as a real fault would (an interrupted or refused send, a
// send cut short, a peer gone, no descriptor or thread left to make) and an
// allocation that fails (alloc_fail, linked with --wrap=malloc).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "corvane.h"
#include "corvane_ext.h"
#include "fake_router.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::QueuedMessages;
using corvane_test::RunInChild;
using corvane_test::TraceCapture;
using corvane_test::WaitUntil;

constexpr uint32_t kTraceAll = TRACE_ERR | TRACE_WARN | TRACE_INFO;

// One scripted answer of a send: the real call, the real call cut to its
// first `bytes` bytes, or a failure with `error`.
struct Answer {
  enum Kind { kReal, kPart, kFail } kind;
  int value;  // bytes for kPart, errno for kFail
};
Answer Part(int bytes) {
  return {Answer::kPart, bytes};
}
Answer Fail(int error) {
  return {Answer::kFail, error};
}

// The script of the test's own thread; other threads send for real.
thread_local std::vector<Answer> script;
thread_local size_t scriptPos = 0;
thread_local int scriptedCalls = 0;

bool NextAnswer(Answer *a) {
  ++scriptedCalls;
  if (scriptPos >= script.size()) return false;
  *a = script[scriptPos++];
  return true;
}

ssize_t ScriptedSend(int fd, const void *buf, size_t count, int flags) {
  Answer a;
  if (NextAnswer(&a)) {
    if (a.kind == Answer::kFail) {
      errno = a.value;
      return -1;
    }
    if (a.kind == Answer::kPart && count > size_t(a.value))
      count = size_t(a.value);
  }
  return send(fd, buf, count, flags);
}

ssize_t ScriptedSendmsg(int fd, const struct msghdr *msg, int flags) {
  Answer a;
  if (NextAnswer(&a)) {
    if (a.kind == Answer::kFail) {
      errno = a.value;
      return -1;
    }
    if (a.kind == Answer::kPart) {
      size_t first = msg->msg_iov[0].iov_len;
      return send(fd, msg->msg_iov[0].iov_base,
                  first < size_t(a.value) ? first : size_t(a.value), flags);
    }
  }
  return sendmsg(fd, msg, flags);
}

class ScriptedSends {
 public:
  explicit ScriptedSends(std::vector<Answer> answers) : saved_(linkIo) {
    script = std::move(answers);
    scriptPos = 0;
    scriptedCalls = 0;
    linkIo.send = ScriptedSend;
    linkIo.sendmsg = ScriptedSendmsg;
  }
  ~ScriptedSends() {
    linkIo = saved_;
    script.clear();
  }
  size_t Used() const { return scriptPos; }

 private:
  LinkIo saved_;
};

void StartModule(const FakeRouter &router) {
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
}

Bytes Payload(size_t size) {
  Bytes p(size);
  p[0] = eNotify;
  for (size_t i = 1; i < size; ++i) p[i] = uint8_t(i * 7 + 3);
  return p;
}

// MsgSend through refused, interrupted and partial sends: a frame goes
// whole or not at all, an interruption or refusal is retried once after
// each bit of progress, and the frame consumes one number either way. A
// small frame leaves by send, a large one by sendmsg.
TEST(ErrorPaths, SendsRetriedOnceAfterEachProgress) {
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    bool sent;
  };
  const int EA = EAGAIN;
  const std::vector<Case> cases = {
      // Refused at once (the socket is full), so the sender waits; then
      // interrupted once and retried.
      {"refused, then interrupted once", {Fail(EA), Fail(EINTR)}, true},
      {"refused, then refused again once", {Fail(EA), Fail(EA)}, true},
      {"a part, then refused once", {Part(5), Fail(EA)}, true},
      {"a part, interrupted, a part, interrupted",
       {Part(5), Fail(EINTR), Part(3), Fail(EINTR)},
       true},
      {"refused, then interrupted twice in a row",
       {Fail(EA), Fail(EINTR), Fail(EINTR)},
       false},
      {"the peer has gone", {Fail(EPIPE)}, false},
  };
  for (size_t size : {size_t(40), size_t(3000)}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", payload " + std::to_string(size));
      TraceCapture trace(kTraceAll);
      FakeRouter router;
      StartModule(router);
      const size_t before = router.Received().size();
      const Bytes payload = Payload(size);
      const uint32_t first = uint32_t(get_last_seq_num() + 1);
      {
        ScriptedSends sends(c.answers);
        EXPECT_EQ(c.sent ? 0 : -1,
                  MsgSend(payload.data(), 0x80, int(payload.size())));
        EXPECT_EQ(c.answers.size(), sends.Used()) << "every answer was asked";
      }
      EXPECT_EQ(c.sent ? 0 : 1, trace.Count("[ERR ] Cannot write to sock"));
      // The next frame carries the next number: the failed one used its own.
      const uint8_t next[] = {eGet};
      EXPECT_EQ(0, MsgSend(next, 0x80, 1));
      const size_t frame = kHeaderSize + size;
      const size_t want = (c.sent ? frame : 0) + kHeaderSize + 1;
      ASSERT_TRUE(router.WaitForBytes(before + want, 3000));
      Bytes wire = router.Received();
      wire.erase(wire.begin(), wire.begin() + long(before));
      ASSERT_EQ(want, wire.size());
      size_t at = 0;
      if (c.sent) {
        EXPECT_EQ(first, decode_be32(wire.data() + 8));
        EXPECT_EQ(size, decode_be32(wire.data() + 4));
        EXPECT_EQ(0, memcmp(wire.data() + kHeaderSize, payload.data(), size));
        at = frame;
      }
      EXPECT_EQ(kMagic0, wire[at]);
      EXPECT_EQ(first + 1, decode_be32(wire.data() + at + 8));
      ModulePeerStop();
      FreeLibParams();
    }
  }
}

// A registration exchange whose request cannot be written (the router has
// gone: EPIPE) or whose reply ends after its header joins nothing.
TEST(ErrorPaths, RegistrationCutShort) {
  const Bytes success = FakeRouter::Success().bytes;
  const Bytes headerOnly(success.begin(), success.begin() + kHeaderSize);
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    std::vector<FakeRouter::Reply> replies;
    size_t requests;
    int cannotWrite;
  };
  const std::vector<Case> cases = {
      {"the request's write fails", {Fail(EPIPE)}, {}, 0, 1},
      {"the reply ends after its header",
       {},
       {FakeRouter::Raw(headerOnly, true)},
       1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(kTraceAll);
    FakeRouter router;
    router.ScriptReplies(c.replies);
    const uint8_t groups[] = {0x81, 0x82};
    InitLibParams(1, groups, 2, router.path());
    int fd = Initialize();
    ASSERT_GT(fd, 0);
    {
      ScriptedSends sends(c.answers);
      EXPECT_EQ(-1, Register(fd));
    }
    close(fd);
    EXPECT_EQ(c.requests, router.RegistrationRequests());
    EXPECT_EQ(c.cannotWrite, trace.Count("[ERR ] Cannot write to sock"));
    EXPECT_EQ(0, trace.Count(" complete successful"));
    EXPECT_EQ(0, QueuedMessages()) << "no reply taken for a routed frame";
    FreeLibParams();
  }
}

int NoDescriptors(int, int, int) {
  errno = EMFILE;
  return -1;
}
int NoEventDescriptor(unsigned int, int) {
  errno = EMFILE;
  return -1;
}
int NoThread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
  return EAGAIN;
}

// No descriptor left for the socket: a failed connection, nothing asked of
// the router.
TEST(ErrorPaths, NoDescriptorForTheSocket) {
  TraceCapture trace(kTraceAll);
  FakeRouter router;
  InitLibParams(1, nullptr, 0, router.path());
  const LinkIo saved = linkIo;
  linkIo.socket = NoDescriptors;
  EXPECT_EQ(-1, Initialize());
  linkIo = saved;
  EXPECT_EQ(1, trace.Count("[ERR ] Error of socket creation"));
  EXPECT_EQ(0u, router.Connections());
  FreeLibParams();
}

// No descriptor left for the event descriptor: -1 with errno EMFILE and
// the trace line; the next call, with descriptors again, makes it. In a
// child: the descriptor, once made, is the process's for good.
TEST(ErrorPaths, NoDescriptorForTheEventDescriptor) {
  TraceCapture trace(kTraceAll);
  EXPECT_EQ(0, RunInChild([] {
              const LinkIo saved = linkIo;
              linkIo.eventfd = NoEventDescriptor;
              errno = 0;
              EXPECT_EQ(-1, corvane_event_fd());
              EXPECT_EQ(EMFILE, errno);
              linkIo = saved;
              int fd = corvane_event_fd();
              EXPECT_GE(fd, 0);
              EXPECT_EQ(fd, corvane_event_fd());
            }));
  EXPECT_EQ(1, trace.Count("[ERR ] Can't create the event descriptor"));
}

// No thread left for the reader: the module ends at once with status 255
// after the trace line, as when registration fails; the router sees the
// connection close. The module never runs a link nobody reads.
TEST(ErrorPaths, NoThreadForTheReaderEndsTheModule) {
  TraceCapture trace(kTraceAll);
  FakeRouter router;
  router.RemoveAtExit();
  int status = RunInChild([&] {
    linkIo.pthread_create = NoThread;
    StartModule(router);
    ADD_FAILURE() << "ModulePeerStart returned";
  });
  EXPECT_EQ(255, status);
  EXPECT_EQ(1, trace.Count("[ERR ] Can't create thread to read from sock"));
  EXPECT_TRUE(router.WaitForPeerClose(0, 3000));
}

// The reader cannot allocate the block of a frame it received: the link
// ends as when rareroz goes away (moduleLoop 0, the event descriptor's
// failure, "rareroz is down"), the frames before it are delivered whole and
// nothing of it or after it is.
TEST(ErrorPaths, NoMemoryForAReceivedFrame) {
  TraceCapture trace(kTraceAll);
  FakeRouter router;
  StartModule(router);
  const Bytes before = FakeRouter::Frame(2, 1, {eGet, 1}, 1);
  const Bytes failing = FakeRouter::Frame(2, 1, Payload(500), 2);
  const Bytes after = FakeRouter::Frame(2, 1, {eGet, 3}, 3);
  ASSERT_TRUE(router.Send(before));
  ASSERT_TRUE(WaitUntil(3000, [] { return QueuedMessages() == 1; }));
  // The reader waits for the last byte of the header; the allocation it
  // makes next, once that byte has come, is the block's.
  const Bytes head(failing.begin(), failing.begin() + kHeaderSize - 1);
  const Bytes rest(failing.begin() + kHeaderSize - 1, failing.end());
  ASSERT_TRUE(router.Send(head));
  usleep(100 * 1000);
  {
    alloc_fail::Scope failNext(0);
    ASSERT_TRUE(router.Send(rest));
    ASSERT_TRUE(WaitUntil(3000, [] { return GetModuleLoop() == 0; }));
    EXPECT_TRUE(alloc_fail::Injected());
  }
  ASSERT_TRUE(router.Send(after));
  usleep(100 * 1000);
  void *msg = GetMsgFromQueueNoWait();
  ASSERT_NE(nullptr, msg);
  EXPECT_EQ(0, memcmp(msg, before.data(), before.size()));
  free(msg);
  EXPECT_EQ(nullptr, GetMsgFromQueueNoWait());
  EXPECT_EQ(0, corvane_link_up());
  EXPECT_EQ(1, trace.Count("[ERR ] Can't create buff"));
  EXPECT_EQ(1, trace.Count("[WARN] rareroz is down"));
  ModulePeerStop();
  FreeLibParams();
}

}  // namespace
