// Whole transfers and the restarting wait, through the link's system-call
// seam; the message trace line; the error replies of registration.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::TraceCapture;

// One scripted result of a read or send: a byte count, or -1 with errno.
struct Step {
  // For the scripted select this is the return value itself rather than a byte count.
  ssize_t result;
  int error;
};

// Play takes steps from the front. An empty script yields 0, which a reader sees as end of stream,
// so a transfer that makes more calls than scripted ends instead of hanging.
std::deque<Step> script;
std::vector<size_t> asked;  // the count each call asked for
std::vector<int> sendFlags;
// Runs on from one call to the next, so a transfer filled in pieces of 5 and 7 still holds 0 to 11
// in order, and a piece stored at the wrong offset shows.
uint8_t nextByte;

ssize_t Play(void *buf, size_t count) {
  asked.push_back(count);
  if (script.empty()) return 0;
  Step s = script.front();
  script.pop_front();
  if (s.result < 0) {
    errno = s.error;
    return -1;
  }
  // A step never hands over more than was asked for, so a script with too large a count cannot
  // overrun the caller's buffer.
  size_t n = static_cast<size_t>(s.result) < count ? s.result : count;
  // FakeSend passes null because a send has nothing to fill; only its count matters.
  if (buf != nullptr) {
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t *>(buf)[i] = nextByte++;
  }
  return static_cast<ssize_t>(n);
}

ssize_t FakeRead(int, void *buf, size_t count) {
  return Play(buf, count);
}
ssize_t FakeSend(int, const void *, size_t count, int flags) {
  sendFlags.push_back(flags);
  return Play(nullptr, count);
}

// linkIo is process-wide, so the fixture saves the whole table and puts it back after each test;
// otherwise later tests would run on the scripted calls.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = linkIo;
    linkIo.read = FakeRead;
    linkIo.send = FakeSend;
    script.clear();
    asked.clear();
    sendFlags.clear();
    nextByte = 0;
  }
  void TearDown() override { linkIo = saved_; }
  LinkIo saved_;
};

struct TransferCase {
  const char *name;
  std::vector<Step> steps;
  int expected;
  // Pins both the size and the number of the calls, so a missing or an extra retry fails the case.
  std::vector<size_t> asked;
};

const Step EINTR_ = {-1, EINTR};
const Step EAGAIN_ = {-1, EAGAIN};

// A transfer may be interrupted once without progress, by EINTR or EAGAIN alike; a second time in
// a row fails it, and any bytes moved renew the allowance. In the renewal case the calls ask for
// 12, 12 again after EINTR, 9 after three bytes arrive, and 9 again after the second EINTR.
const std::vector<TransferCase> kCases = {
    {"two pieces", {{5, 0}, {7, 0}}, 12, {12, 7}},
    {"EINTR then all", {EINTR_, {12, 0}}, 12, {12, 12}},
    {"EAGAIN then all", {EAGAIN_, {12, 0}}, 12, {12, 12}},
    {"EINTR twice", {EINTR_, EINTR_}, -1, {12, 12}},
    {"EINTR then EAGAIN", {EINTR_, EAGAIN_}, -1, {12, 12}},
    {"allowance back after progress",
     {EINTR_, {3, 0}, EINTR_, {9, 0}},
     12,
     {12, 12, 9, 9}},
    {"end of stream", {{4, 0}, {0, 0}}, -1, {12, 8}},
    {"other error at once", {{-1, EIO}, {12, 0}}, -1, {12}},
};

TEST_F(TransferTest, ReadFullAndWriteFullFollowTheScript) {
  for (const TransferCase &c : kCases) {
    for (bool writing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writing ? " (write)" : " (read)"));
      script.assign(c.steps.begin(), c.steps.end());
      asked.clear();
      nextByte = 0;
      uint8_t buf[12] = {};
      // The fakes ignore the descriptor, but it must not be 0, for which both functions return
      // without a call.
      int rc = writing ? WriteFull(7, buf, sizeof buf)
                       : ReadFull(7, buf, sizeof buf);
      EXPECT_EQ(c.expected, rc);
      EXPECT_EQ(c.asked, asked);
      if (!writing && rc == 12) {
        for (int i = 0; i < 12; ++i) EXPECT_EQ(i, buf[i]) << "bytes in order";
      }
    }
  }
}

TEST_F(TransferTest, DescriptorZeroOrNothingToTransferDoesNothing) {
  uint8_t buf[4] = {};
  // The step is there to be left unused: a call that did go out would be recorded in asked.
  script.assign({{4, 0}});
  EXPECT_EQ(0, ReadFull(0, buf, 4));
  EXPECT_EQ(0, WriteFull(0, buf, 4));
  EXPECT_EQ(0, ReadFull(7, buf, 0));
  EXPECT_EQ(0, WriteFull(7, buf, 0));
  EXPECT_TRUE(asked.empty());
}

TEST_F(TransferTest, WritesNeverRaiseTheBrokenPipeSignal) {
  script.assign({{4, 0}});
  uint8_t buf[4] = {};
  WriteFull(7, buf, 4);
  ASSERT_EQ(1u, sendFlags.size());
  EXPECT_NE(0, sendFlags[0] & MSG_NOSIGNAL);
}

// The real call on a socket whose peer is gone: -1 with EPIPE, and a
// process with the default disposition lives on.
TEST(WriteFullSocket, PeerGoneFailsWithoutSignal) {
  // Runs in a child because the default SIGPIPE action would end the whole test process; here it
  // would only give a nonzero status.
  int status = corvane_test::RunInChild([] {
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    close(sv[1]);
    uint8_t buf[16] = {};
    EXPECT_EQ(-1, WriteFull(sv[0], buf, sizeof buf));
    EXPECT_EQ(EPIPE, errno);
    close(sv[0]);
  });
  EXPECT_EQ(0, status);
}

std::deque<Step> selectScript;
int selectCalls;
// Unlike Play, this needs a step for every call: front() on an empty deque is undefined.
int FakeSelect(int, fd_set *, fd_set *, fd_set *, struct timeval *) {
  ++selectCalls;
  Step s = selectScript.front();
  selectScript.pop_front();
  if (s.result < 0) errno = s.error;
  return static_cast<int>(s.result);
}

TEST(SelectWithRestart, RestartsOnlyAfterSignals) {
  LinkIo saved = linkIo;
  linkIo.select = FakeSelect;
  // Two interruptions are both retried, so the third call delivers the 1. There is no limit of one
  // here, unlike in the transfers.
  selectScript.assign({EINTR_, EINTR_, {1, 0}});
  selectCalls = 0;
  EXPECT_EQ(1, select_with_restart(1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(3, selectCalls);

  // The second step is bait: a restart after EBADF would return 1 and count two calls.
  selectScript.assign({{-1, EBADF}, {1, 0}});
  selectCalls = 0;
  EXPECT_EQ(-1, select_with_restart(1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(1, selectCalls);
  // This test has no fixture to restore the table. It uses only EXPECT checks, which do not return
  // early, so this line is reached even when one fails.
  linkIo = saved;
}

TEST(MsgTraceLine, NamesCommandModulesAndLength) {
  TraceCapture trace(TRACE_INFO);
  Bytes sent = corvane_test::FakeRouter::Frame(1, 0x80, {eGet, 9, 9});
  // The second argument picks the direction: nonzero prints Send, 0 prints Receive.
  MsgTrace(sent.data(), 1);
  Bytes received = corvane_test::FakeRouter::Frame(0, 1, {eSet});
  MsgTrace(received.data(), 0);
  // Passes if it merely returns; a null message must not be dereferenced.
  MsgTrace(nullptr, 0);
  std::string text = trace.Text();
  EXPECT_NE(std::string::npos,
            text.find("[INFO] Send:    message 'eGet' src 'voip' dst 'voip "
                      "group' msg_len: 3\n"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("[INFO] Receive:  message 'eSet' src 'ipc-core' dst "
                      "'voip' msg_len: 1\n"))
      << text;
}

// A frame with an empty payload has no command byte: the line names none,
// and nothing past the 12-byte block is read (the block here is exactly
// that long on the heap, so a read past it is caught).
TEST(MsgTraceLine, EmptyPayloadReadsOnlyTheHeader) {
  TraceCapture trace(TRACE_INFO);
  Bytes frame = corvane_test::FakeRouter::Frame(0, 1, {});
  uint8_t *block = static_cast<uint8_t *>(malloc(kHeaderSize));
  memcpy(block, frame.data(), kHeaderSize);
  MsgTrace(block, 0);
  free(block);
  EXPECT_EQ(1, trace.Count("Receive:  message 'unknown ipc command' src "
                           "'ipc-core' dst 'voip' msg_len: 0"))
      << trace.Text();
}

struct ErrorCase {
  uint8_t code;
  const char *message;
};

TEST(ViewErrorMessages, OneLinePerErrorCode) {
  // An unlisted code is printed as a signed byte, so 0x10 gives 16 but 0x80 gives -128. The 133 in
  // the first four messages is the payload's last byte, printed unsigned.
  const ErrorCase cases[] = {
      {0xFB, "[ERR ] You id = 133 is incorrect"},
      {0xFC, "[ERR ] Group 133 not found"},
      {0xFD, "[ERR ] Module 133 not found"},
      {0xFE, "[ERR ] Module 133 is unavailable now"},
      {0xFF, "[ERR ] Error protocol data"},
      {0x10, "[ERR ] Unknown error code = 16"},
      {0x80, "[ERR ] Unknown error code = -128"},
      {0x00, "[ERR ] Unknown error code = 0"},
  };
  for (const ErrorCase &c : cases) {
    // A new capture for each case, so the count covers that case's line alone.
    TraceCapture trace(TRACE_ERR);
    const uint8_t payload[4] = {eIpcErr, 0, c.code, 133};
    ViewError(payload);
    EXPECT_EQ(1, trace.Count(c.message)) << trace.Text();
  }
  TraceCapture trace(TRACE_ERR);
  ViewError(nullptr);
  EXPECT_EQ("", trace.Text());
}

}  // namespace
