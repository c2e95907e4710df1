// Hostile input against a module: a fake router in the test process answers
// the module's registration and then sends a scripted byte stream. The
// module runs in a forked child (the link's state is process-wide) and
// reports how many messages it was handed; it must never hang, crash or
// leak, and after a stream it cannot trust it stops (GetModuleLoop 0).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "harness.h"

using harness::Bytes;

namespace {

constexpr int kModuleId = 5;
// Child exit codes besides the message count.
constexpr int kLoopNeverFell = 200;
constexpr int kWrongMessage = 201;

struct Script {
  const char *name;
  std::vector<Bytes> pieces;  // sent with a pause between pieces
  int pauseMs;
  bool closeAfter;    // close the stream at the end, else hold it open
  size_t expectSize;  // size of each message the module must get (0: any)
};

struct ChildArgs {
  std::string path;
  uint8_t group;
  size_t expectSize;
};

int ModuleMain(void *p) {
  ChildArgs *a = static_cast<ChildArgs *>(p);
  alarm(static_cast<unsigned>(20 * harness::SlowFactor()));
  InitTrace("hostile");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  InitLibParams(kModuleId, &a->group, 1, a->path.c_str());
  ModulePeerStart();
  int got = 0;
  int64_t deadline = harness::NowMs() + 8000 * harness::SlowFactor();
  bool wrong = false;
  while (harness::NowMs() < deadline) {
    void *msg =
        GetModuleLoop() ? TimedGetMsgFromQueue(1) : GetMsgFromQueueNoWait();
    if (msg != nullptr) {
      const MsgHeader *h = static_cast<const MsgHeader *>(msg);
      size_t size = 12 + harness::Be32(h->msg_len);
      if (a->expectSize != 0 && size != a->expectSize) wrong = true;
      free(msg);
      ++got;
      continue;
    }
    if (!GetModuleLoop()) break;
  }
  int code = GetModuleLoop() ? kLoopNeverFell : (wrong ? kWrongMessage : got);
  // A send on the failed link returns; it neither hangs nor kills the
  // module with SIGPIPE.
  uint8_t payload[2] = {0x64, 1};
  MsgSend(payload, 11, 2);
  ModulePeerStop();
  FreeLibParams();
  exit(code);  // exit, not _exit: the leak checker runs at exit
}

class ModuleHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/bus.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(0,
              bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, listen(listen_, 4));
  }
  void TearDown() override {
    if (listen_ >= 0) close(listen_);
    harness::RemoveTree(dir_);
  }

  pid_t StartModule(ChildArgs *args) {
    args->path = path_;
    return harness::ForkChild(ModuleMain, args);
  }

  int Accept() {
    struct pollfd p = {listen_, POLLIN, 0};
    if (poll(&p, 1, 10000 * harness::SlowFactor()) != 1) return -1;
    return accept(listen_, nullptr, nullptr);
  }

  // Reads the registration request and answers it.
  bool AnswerRegistration(int fd, const Bytes &reply) {
    Bytes req;
    if (harness::ReadFrame(fd, &req, 5000 * harness::SlowFactor()) != 1)
      return false;
    if (req.size() != 14 || req[3] != 0 || req[12] != 0) return false;
    return harness::SendAll(fd, reply);
  }

  std::string dir_, path_;
  int listen_ = -1;
};

Bytes WithLength(Bytes frame, uint32_t len) {
  frame[4] = static_cast<uint8_t>(len >> 24);
  frame[5] = static_cast<uint8_t>(len >> 16);
  frame[6] = static_cast<uint8_t>(len >> 8);
  frame[7] = static_cast<uint8_t>(len);
  return frame;
}

const Bytes kSuccess = harness::Frame(0, kModuleId, Bytes{0x6F, 0xDE}, 0);

TEST_F(ModuleHostile, StreamsFromTheRouter) {
  Bytes good = harness::Frame(10, kModuleId, Bytes{0x64, 1, 2, 3}, 7);
  Bytes badMagic = good;
  badMagic[1] = 0x00;
  Bytes header = WithLength(harness::Frame(10, kModuleId, Bytes{}, 7), 100);
  Bytes payload(100, 0x5A);
  Bytes whole = header;
  whole.insert(whole.end(), payload.begin(), payload.end());
  const Script scripts[] = {
      // The reader drops the 12 bytes and takes the link as failed; the
      // good frame behind them is not delivered from a stream out of step.
      {"wrong magic", {badMagic, good}, 0, false, 0},
      {"msg_len 0xFFFFFFFF", {WithLength(good, 0xFFFFFFFFu)}, 0, false, 0},
      {"msg_len limit + 1", {WithLength(good, (16u << 20) + 1)}, 0, false, 0},
      {"truncated header", {Bytes(good.begin(), good.begin() + 7)}, 0, true, 0},
      {"truncated payload",
       {Bytes(whole.begin(), whole.begin() + 50)},
       0,
       true,
       0},
      // Not hostile to the module: the library does not judge src.
      {"foreign src",
       {harness::Frame(99, kModuleId, Bytes{0x64}, 1)},
       0,
       true,
       13},
      {"empty payload",
       {harness::Frame(10, kModuleId, Bytes{}, 1)},
       0,
       true,
       12},
      // A slow sender: the frame arrives in three pieces and is whole.
      {"slow pieces",
       {Bytes(whole.begin(), whole.begin() + 5),
        Bytes(whole.begin() + 5, whole.begin() + 60),
        Bytes(whole.begin() + 60, whole.end())},
       300,
       true,
       112},
  };
  const int expected[] = {0, 0, 0, 0, 0, 1, 1, 1};
  for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; ++i) {
    const Script &s = scripts[i];
    SCOPED_TRACE(s.name);
    ChildArgs args{"", 130, s.expectSize};
    pid_t child = StartModule(&args);
    int fd = Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(AnswerRegistration(fd, kSuccess));
    for (const Bytes &piece : s.pieces) {
      ASSERT_TRUE(harness::SendAll(fd, piece));
      if (s.pauseMs) usleep(static_cast<useconds_t>(s.pauseMs) * 1000);
    }
    if (s.closeAfter) {
      usleep(100000);
      close(fd);
      fd = -1;
    }
    int status = harness::WaitChild(child, 15000 * harness::SlowFactor());
    if (fd >= 0) close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(expected[i], WEXITSTATUS(status));
  }
}

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replies that registration must not take as a success. With a single
// group the module then ends with status -1 (255), as a failed registration
// does, and never hangs or allocates what the header claims.
TEST_F(ModuleHostile, BadRegistrationRepliesEndTheModule) {
  Bytes badMagic = kSuccess;
  badMagic[0] = 0x00;
  const struct {
    const char *name;
    Bytes reply;
  } cases[] = {
      // A routed frame is not a reply: it is queued and the wait goes on,
      // here to a reply that ends the exchange.
      {"routed frame before a reply with wrong magic",
       Concat(harness::Frame(10, kModuleId, Bytes{0x64, 0x6F, 0xDE}, 3),
              badMagic)},
      {"reply with wrong magic", badMagic},
      {"reply from a src other than 0",
       harness::Frame(9, kModuleId, Bytes{0x6F, 0xDE}, 0)},
      {"reply with msg_len 0xFFFFFFFF", WithLength(kSuccess, 0xFFFFFFFFu)},
      {"short eIpcErr reply", harness::Frame(0, kModuleId, Bytes{0x07}, 0)},
      {"empty reply", harness::Frame(0, kModuleId, Bytes{}, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildArgs args{"", 130, 0};
    pid_t child = StartModule(&args);
    int fd = Accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(AnswerRegistration(fd, c.reply));
    int status = harness::WaitChild(child, 10000 * harness::SlowFactor());
    close(fd);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
  }
}

// Group 0 ends the group list at once: nothing is written to the router and
// the module ends with status -1.
TEST_F(ModuleHostile, GroupZeroSendsNothing) {
  ChildArgs args{"", 0, 0};
  pid_t child = StartModule(&args);
  int fd = Accept();
  ASSERT_GE(fd, 0);
  int status = harness::WaitChild(child, 10000 * harness::SlowFactor());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(255, WEXITSTATUS(status));
  uint8_t b;
  EXPECT_EQ(0, read(fd, &b, 1));
  close(fd);
}

// Registration against the real router with ids it must refuse: the
// module ends with status -1 after tracing the router's reason, and a
// module beside it is not disturbed.
struct RefusedArgs {
  std::string path, trace;
  int id;
  uint8_t group;
};

int RefusedModule(void *p) {
  RefusedArgs *a = static_cast<RefusedArgs *>(p);
  alarm(static_cast<unsigned>(20 * harness::SlowFactor()));
  InitTrace("refused");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_FILE, a->trace.c_str());
  InitLibParams(a->id, &a->group, 1, a->path.c_str());
  ModulePeerStart();
  return 3;  // registration must not succeed
}

TEST(ModuleRegistration, RefusedIdsAndGroupsEndTheModule) {
  if (!harness::HaveRouter()) GTEST_SKIP() << "no rareroz in this build";
  std::string dir = harness::MakeTempDir();
  harness::RouterProcess router;
  ASSERT_TRUE(router.StartIn(dir));
  int bystander = harness::ConnectUnix(router.socket());
  ASSERT_TRUE(harness::RegisterRaw(bystander, 40, {130}));
  const struct {
    int id;
    uint8_t group;
    const char *line;
  } cases[] = {
      {0, 130, "You id = 0 is incorrect"},
      {128, 130, "You id = 128 is incorrect"},
      {255, 130, "You id = 255 is incorrect"},
      {40, 130, "You id = 40 is incorrect"},  // held by the bystander
      {41, 127, "Group 127 not found"},
      {41, 255, "Group 255 not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    RefusedArgs args{router.socket(), dir + "/trace.txt", c.id, c.group};
    pid_t child = harness::ForkChild(RefusedModule, &args);
    int status = harness::WaitChild(child, 20000 * harness::SlowFactor());
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(255, WEXITSTATUS(status));
    FILE *f = fopen(args.trace.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    EXPECT_NE(nullptr, strstr(buf, c.line)) << buf;
    EXPECT_NE(nullptr, strstr(buf, "Registration is failed")) << buf;
  }
  int sender = harness::ConnectUnix(router.socket());
  ASSERT_TRUE(harness::RegisterRaw(sender, 42, {131}));
  usleep(300000);
  Bytes hello = harness::Frame(42, 130, Bytes{0x64}, 1);
  ASSERT_TRUE(harness::SendAll(sender, hello));
  Bytes got;
  ASSERT_EQ(1,
            harness::ReadFrame(bystander, &got, 3000 * harness::SlowFactor()));
  EXPECT_EQ(hello, got);
  close(sender);
  close(bystander);
  router.Stop(SIGTERM);
  harness::RemoveTree(dir);
}

}  // namespace
