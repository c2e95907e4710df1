// Hostile input against rareroz: each bad connection gets its documented
// outcome, two well-behaved modules beside it are served throughout, and the
// router's descriptors come back to where they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using harness::Bytes;

namespace {

// Short time limits so that the timed-out cases take a second, not ten.
const std::vector<std::string> kRouterArgs = {"--register-timeout", "800",
                                              "--partial-timeout", "800"};
constexpr uint32_t kFrameLimit = 16u << 20;

class RouterHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::HaveRouter()) GTEST_SKIP() << "no rareroz in this build";
    dir_ = harness::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(router_.StartIn(dir_, kRouterArgs));
    alice_ = harness::ConnectUnix(router_.socket());
    bob_ = harness::ConnectUnix(router_.socket());
    ASSERT_TRUE(harness::RegisterRaw(alice_, 10, {130}));
    ASSERT_TRUE(harness::RegisterRaw(bob_, 11, {130}));
    baselineFds_ = harness::CountFds(router_.pid());
  }
  void TearDown() override {
    if (alice_ >= 0) close(alice_);
    if (bob_ >= 0) close(bob_);
    // A clean stop after all the abuse: exit status 0 (under valgrind a
    // leak or a memory error turns it into the error exit code).
    if (router_.pid() > 0) {
      int status = router_.Stop(SIGTERM);
      EXPECT_EQ(0, status) << "rareroz ended with status " << status;
    }
    if (!dir_.empty()) harness::RemoveTree(dir_);
  }

  // Alice sends to Bob and to their group; Bob must get both, whole.
  void ExpectBystandersServed() {
    static uint32_t seq = 100;
    Bytes direct = harness::Frame(10, 11, Bytes{0x64, 1, 2, 3}, seq++);
    Bytes group = harness::Frame(10, 130, Bytes{0x64, 4}, seq++);
    ASSERT_TRUE(harness::SendAll(alice_, direct));
    ASSERT_TRUE(harness::SendAll(alice_, group));
    Bytes got;
    ASSERT_EQ(1, harness::ReadFrame(bob_, &got, 3000 * harness::SlowFactor()));
    EXPECT_EQ(direct, got);
    ASSERT_EQ(1, harness::ReadFrame(bob_, &got, 3000 * harness::SlowFactor()));
    EXPECT_EQ(group, got);
  }

  // Nothing but what the test sent itself may have reached Bob.
  void ExpectNothingFor(int fd, int ms) {
    Bytes got;
    EXPECT_EQ(-1, harness::ReadFrame(fd, &got, ms))
        << "unexpected frame of " << got.size() << " bytes";
  }

  void ExpectFdsBack() {
    int64_t deadline = harness::NowMs() + 2000 * harness::SlowFactor();
    int fds = harness::CountFds(router_.pid());
    while (fds != baselineFds_ && harness::NowMs() < deadline) {
      usleep(20000);
      fds = harness::CountFds(router_.pid());
    }
    EXPECT_EQ(baselineFds_, fds);
  }

  std::string dir_;
  harness::RouterProcess router_;
  int alice_ = -1;
  int bob_ = -1;
  int baselineFds_ = 0;
};

// Byte streams that end in the router closing the connection, and the
// counter that records each.
struct ClosingCase {
  const char *name;
  Bytes bytes;
  const char *counter;  // router counter that must rise by one, or nullptr
  bool registerFirst;
};

Bytes HeaderWithLength(uint32_t len) {
  Bytes h = harness::Frame(12, 11, Bytes{}, 0);
  h[4] = static_cast<uint8_t>(len >> 24);
  h[5] = static_cast<uint8_t>(len >> 16);
  h[6] = static_cast<uint8_t>(len >> 8);
  h[7] = static_cast<uint8_t>(len);
  return h;
}

TEST_F(RouterHostile, BadStreamsCloseOnlyTheirOwnConnection) {
  Bytes wrongMagic = harness::Frame(12, 11, Bytes{0x64, 1}, 0);
  wrongMagic[1] = 0x00;
  Bytes swappedMagic = harness::Frame(12, 11, Bytes{0x64, 1}, 0);
  swappedMagic[0] = 0x6F;
  swappedMagic[1] = 0xDE;
  const ClosingCase cases[] = {
      {"wrong magic before registration", wrongMagic, "closed_bad_magic",
       false},
      {"wrong magic after registration", swappedMagic, "closed_bad_magic",
       true},
      {"msg_len 0xFFFFFFFF", HeaderWithLength(0xFFFFFFFFu), "closed_too_long",
       true},
      {"msg_len limit + 1", HeaderWithLength(kFrameLimit + 1),
       "closed_too_long", true},
      {"slowloris: half a header, then silence", Bytes{0xDE, 0x6F, 12, 11},
       "closed_partial_timeout", true},
      {"slowloris: header and part of the payload",
       [] {
         Bytes b = HeaderWithLength(100);
         b.resize(b.size() + 10, 0x55);
         return b;
       }(),
       "closed_partial_timeout", true},
      {"never registers", Bytes{}, "closed_reg_timeout", false},
  };
  for (const ClosingCase &c : cases) {
    SCOPED_TRACE(c.name);
    harness::Status before = harness::QueryStatus(router_.admin());
    ASSERT_TRUE(before.ok);
    int fd = harness::ConnectUnix(router_.socket());
    ASSERT_GE(fd, 0);
    if (c.registerFirst) {
      ASSERT_TRUE(harness::RegisterRaw(fd, 12, {131}));
    }
    if (!c.bytes.empty()) {
      ASSERT_TRUE(harness::SendAll(fd, c.bytes));
    }
    EXPECT_TRUE(harness::WaitClosed(fd, 5000 * harness::SlowFactor()));
    close(fd);
    harness::Status after = harness::QueryStatus(router_.admin());
    ASSERT_TRUE(after.ok);
    if (c.counter != nullptr) {
      EXPECT_EQ(before.Router(c.counter) + 1, after.Router(c.counter));
    }
    ExpectNothingFor(bob_, 100);
    ExpectBystandersServed();
    ExpectFdsBack();
  }
}

TEST_F(RouterHostile, TruncatedFramesAtDisconnectAreDiscarded) {
  Bytes full = harness::Frame(12, 11, Bytes(64, 0x42), 0);
  const size_t cuts[] = {1, 5, 11, 12, 13, 40, full.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    int fd = harness::ConnectUnix(router_.socket());
    ASSERT_TRUE(harness::RegisterRaw(fd, 12, {131}));
    ASSERT_TRUE(harness::SendAll(fd, Bytes(full.begin(), full.begin() + cut)));
    close(fd);
    ExpectNothingFor(bob_, 200);
    ExpectBystandersServed();
  }
  ExpectFdsBack();
}

// Registration requests the router must refuse, with the eIpcErr reply
// 07 00 CODE ID addressed back to the asker; the connection stays open.
TEST_F(RouterHostile, BadRegistrationsAreRefusedWithTheirErrorCode) {
  struct Case {
    uint8_t module, group;
    uint8_t code, id;
  };
  const Case cases[] = {
      {0, 130, 0xFB, 0},      // module id 0 is rareroz itself
      {128, 130, 0xFB, 128},  // 128 and up are groups
      {255, 130, 0xFB, 255},
      {10, 131, 0xFB, 10},  // id held by Alice's live connection
      {13, 0, 0xFC, 0},     // group 0 is no group
      {13, 127, 0xFC, 127},
      {13, 255, 0xFC, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("module " + std::to_string(c.module) + " group " +
                 std::to_string(c.group));
    int fd = harness::ConnectUnix(router_.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(harness::SendAll(
        fd, harness::RegistrationRequest(c.module, c.group, 0x01020304)));
    Bytes reply;
    ASSERT_EQ(1, harness::ReadFrame(fd, &reply, 3000 * harness::SlowFactor()));
    Bytes want = harness::Frame(0, c.module, Bytes{0x07, 0x00, c.code, c.id},
                                0x01020304);
    EXPECT_EQ(want, reply);
    close(fd);
    ExpectBystandersServed();
  }
  ExpectFdsBack();
}

TEST_F(RouterHostile, UnregisteredAndSpoofedFramesAreDroppedAndCounted) {
  harness::Status before = harness::QueryStatus(router_.admin());
  int stranger = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(
      harness::SendAll(stranger, harness::Frame(12, 11, Bytes{0x64, 0xEE}, 0)));
  int spoofer = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(harness::RegisterRaw(spoofer, 12, {131}));
  // Claims to be Alice, to Bob, to Alice's group and to all modules.
  for (uint8_t dst : {uint8_t(11), uint8_t(130), uint8_t(254)})
    ASSERT_TRUE(harness::SendAll(
        spoofer, harness::Frame(10, dst, Bytes{0x64, 0xEE}, 0)));
  ExpectNothingFor(bob_, 300);
  ExpectNothingFor(alice_, 100);
  harness::Status after = harness::QueryStatus(router_.admin());
  EXPECT_EQ(before.Router("drop_unregistered") + 1,
            after.Router("drop_unregistered"));
  EXPECT_EQ(before.Router("drop_spoofed") + 3, after.Router("drop_spoofed"));
  ExpectBystandersServed();
  close(stranger);
  close(spoofer);
  ExpectFdsBack();
}

}  // namespace
