// Faults the bus must survive: the router killed under full traffic, modules
// killed mid-frame and mid-registration, a router that never answers, many
// connect/disconnect cycles, and a consumer that stops reading.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvane.h"
#include "harness.h"

using harness::Bytes;

namespace {

constexpr uint8_t kGroup = 140;
constexpr int kModules = 4;
constexpr uint8_t kFirstId = 20;

// A pipe pair between the test and one module child.
struct Channel {
  int toParent[2];
  int toChild[2];
};

void WriteByte(int fd, char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// Waits for one byte; '\0' on time-out or end.
char ReadByte(int fd, int timeoutMs) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return '\0';
  char c;
  return read(fd, &c, 1) == 1 ? c : '\0';
}

struct ModuleArgs {
  std::string path;
  uint8_t id;
  Channel ch;
};

std::atomic<int> sendFailures{0};

void *Flood(void *arg) {
  const ModuleArgs *a = static_cast<const ModuleArgs *>(arg);
  uint8_t payload[64];
  memset(payload, 0x33, sizeof payload);
  payload[0] = 0x64;
  const int dsts[] = {kFirstId + (a->id - kFirstId + 1) % kModules, kGroup,
                      eGrpAllModules};
  for (uint32_t n = 0; GetModuleLoop(); ++n) {
    if (MsgSend(payload, dsts[n % 3], sizeof payload) != 0) {
      sendFailures.fetch_add(1);
      usleep(1000);
    }
  }
  return nullptr;
}

// A module that floods its neighbours until its link falls, reports when it
// noticed, then, told to, starts again and proves traffic flows.
int FloodingModule(void *p) {
  ModuleArgs *a = static_cast<ModuleArgs *>(p);
  alarm(static_cast<unsigned>(60 * harness::SlowFactor()));
  signal(SIGPIPE, SIG_DFL);  // the library must not depend on SIGPIPE ignored
  InitTrace("fault");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  InitLibParams(a->id, &kGroup, 1, a->path.c_str());
  ModulePeerStart();
  pthread_t sender;
  if (pthread_create(&sender, nullptr, Flood, a) != 0) return 10;
  WriteByte(a->ch.toParent[1], 'R');
  // Polls the flag often, so the time noted is when the link fell, not when
  // a take happened to end.
  while (GetModuleLoop()) {
    void *m = GetMsgFromQueueNoWait();
    if (m == nullptr) usleep(2000);
    free(m);
  }
  int64_t fell = harness::NowMs();
  if (write(a->ch.toParent[1], &fell, sizeof fell) != sizeof fell) return 11;
  // The sender must come out of MsgSend now that the link is gone.
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5 * harness::SlowFactor();
  if (pthread_timedjoin_np(sender, nullptr, &until) != 0) return 12;
  while (void *m = GetMsgFromQueueNoWait()) free(m);

  if (ReadByte(a->ch.toChild[0], 30000 * harness::SlowFactor()) != 'G')
    return 13;
  ModulePeerStart();  // stops the failed link first, then starts anew
  WriteByte(a->ch.toParent[1], 'R');
  if (ReadByte(a->ch.toChild[0], 30000 * harness::SlowFactor()) != 'S')
    return 14;
  uint8_t hello[3] = {0x64, a->id, 0};
  int next = kFirstId + (a->id - kFirstId + 1) % kModules;
  if (MsgSend(hello, next, sizeof hello) != 0) return 15;
  int64_t deadline = harness::NowMs() + 5000 * harness::SlowFactor();
  int code = 16;
  while (harness::NowMs() < deadline && code != 0) {
    void *m = TimedGetMsgFromQueue(1);
    if (m == nullptr) continue;
    const uint8_t *f = static_cast<const uint8_t *>(m);
    int prev = kFirstId + (a->id - kFirstId + kModules - 1) % kModules;
    if (f[2] == prev && f[12] == 0x64 && f[13] == prev) code = 0;
    free(m);
  }
  ModulePeerStop();
  FreeLibParams();
  exit(code);
}

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::HaveRouter()) GTEST_SKIP() << "no rareroz in this build";
    dir_ = harness::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (router_.pid() > 0) router_.Stop(SIGTERM);
    harness::RemoveTree(dir_);
  }
  std::string dir_;
  harness::RouterProcess router_;
};

TEST_F(Fault, RouterKilledUnderTrafficThenRestarted) {
  ASSERT_TRUE(router_.StartIn(dir_));
  ModuleArgs mods[kModules];
  pid_t pids[kModules];
  for (int i = 0; i < kModules; ++i) {
    mods[i].path = router_.socket();
    mods[i].id = static_cast<uint8_t>(kFirstId + i);
    ASSERT_EQ(0, pipe(mods[i].ch.toParent));
    ASSERT_EQ(0, pipe(mods[i].ch.toChild));
    pids[i] = harness::ForkChild(FloodingModule, &mods[i]);
  }
  const int slow = harness::SlowFactor();
  for (int i = 0; i < kModules; ++i)
    ASSERT_EQ('R', ReadByte(mods[i].ch.toParent[0], 20000 * slow));
  // Full traffic: every module's flood is under way and going through.
  int64_t trafficBy = harness::NowMs() + 20000 * slow;
  int64_t routed = 0;
  while (routed < 20000 && harness::NowMs() < trafficBy) {
    routed = harness::QueryStatus(router_.admin()).Router("frames_routed");
  }
  ASSERT_GE(routed, 20000) << "the floods did not get going";

  int64_t killed = harness::NowMs();
  router_.Stop(SIGKILL);
  for (int i = 0; i < kModules; ++i) {
    int64_t fell = 0;
    struct pollfd p = {mods[i].ch.toParent[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000 * slow)) << "module " << i << " hangs";
    ASSERT_EQ(static_cast<ssize_t>(sizeof fell),
              read(mods[i].ch.toParent[0], &fell, sizeof fell));
    EXPECT_LE(fell - killed, 1000 * slow) << "module " << i;
    printf("module %d: GetModuleLoop 0 after %lld ms\n", i,
           static_cast<long long>(fell - killed));
  }

  ASSERT_TRUE(router_.StartIn(dir_));  // replaces the dead router's socket
  for (int i = 0; i < kModules; ++i) WriteByte(mods[i].ch.toChild[1], 'G');
  for (int i = 0; i < kModules; ++i)
    ASSERT_EQ('R', ReadByte(mods[i].ch.toParent[0], 20000 * slow));
  for (int i = 0; i < kModules; ++i) WriteByte(mods[i].ch.toChild[1], 'S');
  for (int i = 0; i < kModules; ++i) {
    int status = harness::WaitChild(pids[i], 30000 * slow);
    ASSERT_TRUE(WIFEXITED(status)) << "module " << i << " status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "module " << i;
    for (int fd : {mods[i].ch.toParent[0], mods[i].ch.toParent[1],
                   mods[i].ch.toChild[0], mods[i].ch.toChild[1]})
      close(fd);
  }
}

// A raw client child that stops at a chosen point and is killed there.
struct KillPoint {
  const char *name;
  Bytes before;  // what it sends before it is killed
  bool registers;
};

int SendThenWait(void *p) {
  auto *a = static_cast<std::pair<std::string, const KillPoint *> *>(p);
  int fd = harness::ConnectUnix(a->first);
  if (fd < 0) return 1;
  if (a->second->registers && !harness::RegisterRaw(fd, 30, {kGroup})) return 2;
  if (!harness::SendAll(fd, a->second->before)) return 3;
  pause();  // killed here
  return 4;
}

TEST_F(Fault, ModulesKilledMidFrameAndMidRegistration) {
  ASSERT_TRUE(router_.StartIn(dir_));
  int watcher = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(harness::RegisterRaw(watcher, 31, {kGroup}));
  int peer = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(harness::RegisterRaw(peer, 32, {eGrpAllModules}));
  int fdsBefore = harness::CountFds(router_.pid());

  Bytes big = harness::Frame(30, kGroup, Bytes(4000, 0x77), 1);
  Bytes req = harness::RegistrationRequest(30, kGroup, 0);
  const KillPoint points[] = {
      {"mid header", Bytes(big.begin(), big.begin() + 6), true},
      {"mid payload", Bytes(big.begin(), big.begin() + 2000), true},
      {"mid registration request", Bytes(req.begin(), req.begin() + 9), false},
      {"registration sent, reply not read", req, false},
  };
  for (const KillPoint &k : points) {
    SCOPED_TRACE(k.name);
    std::pair<std::string, const KillPoint *> arg(router_.socket(), &k);
    pid_t child = harness::ForkChild(SendThenWait, &arg);
    usleep(200000 * harness::SlowFactor());
    kill(child, SIGKILL);
    int status = harness::WaitChild(child, 5000);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child ended early: " << status;
    Bytes got;
    EXPECT_EQ(-1, harness::ReadFrame(watcher, &got, 200));
    // Its id and membership are gone: a new module takes id 30 at once.
    int again = harness::ConnectUnix(router_.socket());
    EXPECT_TRUE(harness::RegisterRaw(again, 30, {kGroup}));
    close(again);
    // The others are served.
    Bytes f = harness::Frame(32, 31, Bytes{0x64, 9}, 9);
    ASSERT_TRUE(harness::SendAll(peer, f));
    ASSERT_EQ(1,
              harness::ReadFrame(watcher, &got, 3000 * harness::SlowFactor()));
    EXPECT_EQ(f, got);
  }
  int64_t deadline = harness::NowMs() + 2000 * harness::SlowFactor();
  while (harness::CountFds(router_.pid()) != fdsBefore &&
         harness::NowMs() < deadline)
    usleep(20000);
  EXPECT_EQ(fdsBefore, harness::CountFds(router_.pid()));
  close(watcher);
  close(peer);
}

TEST_F(Fault, ConnectDisconnectCyclesLeaveNothingBehind) {
  ASSERT_TRUE(router_.StartIn(dir_));
  auto cycle = [&](int i) {
    int fd = harness::ConnectUnix(router_.socket());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      ASSERT_TRUE(harness::RegisterRaw(fd, static_cast<uint8_t>(40 + i % 50),
                                       {kGroup, 141}));
    }
    close(fd);
  };
  for (int i = 0; i < 50; ++i) cycle(i);  // warm-up: allocator pools
  usleep(100000);
  int fds = harness::CountFds(router_.pid());
  long rss = harness::RssKb(router_.pid());
  for (int i = 0; i < 1000; ++i) cycle(i);
  int64_t deadline = harness::NowMs() + 3000 * harness::SlowFactor();
  while (harness::CountFds(router_.pid()) != fds && harness::NowMs() < deadline)
    usleep(20000);
  EXPECT_EQ(fds, harness::CountFds(router_.pid()));
  EXPECT_LE(harness::RssKb(router_.pid()), rss + 1024) << "kB before " << rss;
  harness::Status st = harness::QueryStatus(router_.admin());
  EXPECT_EQ(0, st.Router("connections"));
  EXPECT_EQ(0, st.Router("modules"));
}

// A module that never reads while two others flood it and each other: the
// two are served in full, the router's memory stays bounded, and every frame
// sent to the stalled module is either delivered when it reads at last or
// counted as dropped.
TEST_F(Fault, StalledConsumerWhileOthersFlood) {
  // No quiet time: the flood starts as soon as all three have registered.
  ASSERT_TRUE(
      router_.StartIn(dir_, {"--queue-limit", "262144", "--quiet-time", "0"}));
  int stalled = harness::ConnectUnix(router_.socket());
  int a = harness::ConnectUnix(router_.socket());
  int b = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(harness::RegisterRaw(stalled, 50, {eGrpAllModules}));
  ASSERT_TRUE(harness::RegisterRaw(a, 51, {eGrpAllModules}));
  ASSERT_TRUE(harness::RegisterRaw(b, 52, {eGrpAllModules}));
  long rssBefore = harness::RssKb(router_.pid());

  const int kFrames = 4000;
  Bytes payload(1000, 0x11);
  payload[0] = 0x64;
  int toStalled = 0, aToB = 0, bGot = 0;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(harness::SendAll(a, harness::Frame(51, 50, payload, i)));
    ++toStalled;
    if (i % 4 == 0) {
      ASSERT_TRUE(harness::SendAll(a, harness::Frame(51, 52, payload, i)));
      ++aToB;
    }
    // b keeps up with what a sends it.
    Bytes f;
    while (harness::ReadFrame(b, &f, 0) == 1) ++bGot;
  }
  Bytes f;
  while (bGot < aToB &&
         harness::ReadFrame(b, &f, 3000 * harness::SlowFactor()) == 1)
    ++bGot;
  EXPECT_EQ(aToB, bGot)
      << "dropped for b: "
      << harness::QueryStatus(router_.admin()).Module(52, "drop_queue_full");
  EXPECT_LE(harness::RssKb(router_.pid()), rssBefore + 8 * 1024);

  int delivered = 0;
  while (harness::ReadFrame(stalled, &f, 500 * harness::SlowFactor()) == 1)
    ++delivered;
  harness::Status st = harness::QueryStatus(router_.admin());
  int64_t dropped = st.Module(50, "drop_queue_full");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(toStalled, delivered + dropped);
  close(stalled);
  close(a);
  close(b);
}

// A router that accepts and reads the registration request but never
// answers: the module stays waiting in ModulePeerStart (replies are awaited
// without a time-out), and a module beside it on a real router is served.
int WaitingModule(void *p) {
  const std::string *path = static_cast<const std::string *>(p);
  InitTrace("mute");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  InitLibParams(60, &kGroup, 1, path->c_str());
  ModulePeerStart();
  return 3;  // must not get here
}

TEST_F(Fault, RouterThatNeverAnswersRegistration) {
  ASSERT_TRUE(router_.StartIn(dir_));
  std::string mutePath = dir_ + "/mute.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, mutePath.c_str(), mutePath.size());
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(lfd, 1));
  pid_t child = harness::ForkChild(WaitingModule, &mutePath);
  struct pollfd p = {lfd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000 * harness::SlowFactor()));
  int conn = accept(lfd, nullptr, nullptr);
  Bytes req;
  ASSERT_EQ(1, harness::ReadFrame(conn, &req, 5000 * harness::SlowFactor()));
  EXPECT_EQ(harness::RegistrationRequest(60, kGroup, 0), req);

  int a = harness::ConnectUnix(router_.socket());
  int b = harness::ConnectUnix(router_.socket());
  ASSERT_TRUE(harness::RegisterRaw(a, 61, {kGroup}));
  ASSERT_TRUE(harness::RegisterRaw(b, 62, {kGroup}));
  // A module that gave up would close its connection: nothing happens on
  // it for a second and a half.
  struct pollfd quiet = {conn, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(0, poll(&quiet, 1, 1500)) << "the module gave up";
  Bytes f = harness::Frame(61, kGroup, Bytes{0x64, 5}, 5);
  ASSERT_TRUE(harness::SendAll(a, f));
  Bytes got;
  ASSERT_EQ(1, harness::ReadFrame(b, &got, 3000 * harness::SlowFactor()));
  EXPECT_EQ(f, got);
  int status;
  EXPECT_EQ(0, waitpid(child, &status, WNOHANG)) << "the module gave up";
  kill(child, SIGKILL);
  harness::WaitChild(child, 5000);
  close(a);
  close(b);
  close(conn);
  close(lfd);
}

}  // namespace
