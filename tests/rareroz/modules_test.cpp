// rareroz with real modules: forked processes linking the library, started
// with ModulePeerStart and reading with GetMsgFromQueue.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "corvane.h"
#include "peer/peer_state.h"
#include "router_harness.h"

using namespace rztest;

namespace {

// A forked module process. The test talks to it through two pipes: lines
// to its control input, lines back from its report output. Its standard
// error (the trace lines) goes to a file.
class ModuleProcess {
 public:
  using Body = std::function<int(ModuleProcess &)>;

  ModuleProcess(const TempDir &dir, const std::string &name, Body body) {
    errPath_ = dir.File(name + ".err");
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      control_ = down[0];
      report_ = up[1];
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      InitTrace(name.c_str());
      SetTraceOpt(TRACE_ERR | TRACE_WARN | TRACE_INFO, TRACE_OUT_STDERR,
                  nullptr);
      int status = body(*this);
      fflush(nullptr);
      _exit(status);
    }
    close(down[0]);
    close(up[1]);
    control_ = down[1];
    report_ = up[0];
  }
  ~ModuleProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(control_);
    close(report_);
  }

  // Either side: one line out, or the next line in (empty after timeoutMs).
  void Say(const std::string &line) {
    std::string l = line + "\n";
    if (write(isChild() ? report_ : control_, l.data(), l.size()) < 0) {
    }
  }
  std::string Hear(int timeoutMs = 5000) {
    int fd = isChild() ? control_ : report_;
    std::string line;
    int64_t end = NowMs() + timeoutMs;
    while (NowMs() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(end - NowMs())) <= 0) break;
      char ch;
      if (read(fd, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    return "<nothing>";
  }

  // Waits for the process to end; its exit status, or -1.
  int Wait(int timeoutMs = 10000) {
    int status = 0;
    for (int64_t end = NowMs() + timeoutMs; NowMs() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    return -1;
  }
  std::string Trace() const { return ReadFile(errPath_); }

 private:
  bool isChild() const { return pid_ == 0; }
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  std::string errPath_;
};

// In a module: starts the link with the given id and groups.
void StartLink(uint8_t id, std::vector<uint8_t> groups,
               const std::string &socket) {
  InitLibParams(id, groups.data(), static_cast<int>(groups.size()),
                socket.c_str());
  ModulePeerStart();
}

// In a module: the messages that arrive within timeoutMs of each other, up
// to count, as "src>dst:hexpayload" joined by blanks.
std::string Collect(size_t count, int timeoutSeconds = 3) {
  std::string all;
  for (size_t i = 0; i < count; ++i) {
    uint8_t *m = static_cast<uint8_t *>(TimedGetMsgFromQueue(timeoutSeconds));
    if (m == nullptr) break;
    char buf[16];
    snprintf(buf, sizeof buf, "%s%u>%u:", all.empty() ? "" : " ", m[2], m[3]);
    all += buf;
    uint32_t len = Be32(m + 4);
    for (uint32_t k = 0; k < len; ++k) {
      snprintf(buf, sizeof buf, "%02x", m[12 + k]);
      all += buf;
    }
    free(m);
  }
  return all;
}

class ModulesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  RouterProcess router_{dir_};
};

TEST_F(ModulesTest, EachGetsExactlyWhatIsAddressedToIt) {
  ASSERT_TRUE(router_.Start()) << router_.Log();
  const std::string bus = router_.socket();
  ModuleProcess a(dir_, "a", [&](ModuleProcess &self) {
    StartLink(1, {128}, bus);
    self.Say("ready");
    self.Hear();
    const uint8_t p1[] = {1, 0x11}, p2[] = {1, 0x22}, p3[] = {1, 0x33},
                  p4[] = {1, 0x44}, p5[] = {1, 0x55};
    MsgSend(p1, 2, 2);
    MsgSend(p2, 128, 2);
    MsgSend(p3, 129, 2);
    MsgSend(p4, 254, 2);
    MsgSend(p5, 4, 2);  // configd is not there
    self.Say(Collect(2, 1));
    ModulePeerStop();
    return 0;
  });
  ModuleProcess b(dir_, "b", [&](ModuleProcess &self) {
    StartLink(2, {128, 129}, bus);
    self.Say("ready");
    self.Say(Collect(5, 1));
    ModulePeerStop();
    return 0;
  });
  ModuleProcess c(dir_, "c", [&](ModuleProcess &self) {
    StartLink(3, {254}, bus);
    self.Say("ready");
    self.Say(Collect(2, 1));
    ModulePeerStop();
    return 0;
  });
  ASSERT_EQ(a.Hear(), "ready") << a.Trace();
  ASSERT_EQ(b.Hear(), "ready") << b.Trace();
  ASSERT_EQ(c.Hear(), "ready") << c.Trace();
  a.Say("go");
  EXPECT_EQ(a.Hear(), "0>1:0700fe04");
  EXPECT_EQ(b.Hear(), "1>2:0111 1>128:0122 1>129:0133 1>254:0144");
  EXPECT_EQ(c.Hear(), "1>254:0144");
  for (ModuleProcess *m : {&a, &b, &c}) EXPECT_EQ(m->Wait(), 0) << m->Trace();
  EXPECT_NE(b.Trace().find("Module 2 register in group 129 complete"),
            std::string::npos)
      << b.Trace();
}

// A module joins three groups with ModulePeerStart while another floods it:
// the library reads each reply itself, so a routed frame taken for a reply
// would leave a group unjoined.
TEST_F(ModulesTest, JoiningGroupsUnderAFloodGetsEveryReply) {
  ASSERT_TRUE(router_.Start()) << router_.Log();
  const std::string bus = router_.socket();
  constexpr int kRounds = 5;
  std::vector<std::unique_ptr<ModuleProcess>> modules;
  for (int i = 0; i < kRounds; ++i) {
    modules.push_back(std::make_unique<ModuleProcess>(
        dir_, "m" + std::to_string(i), [&](ModuleProcess &self) {
          self.Hear();
          StartLink(2, {128, 129, 130}, bus);
          // The first frames after registration are the flood.
          std::string got = Collect(1);
          self.Say(got.compare(0, 4, "1>2:") == 0 ? "flooded" : got);
          self.Hear();
          ModulePeerStop();
          return 0;
        }));
  }
  // Threads only now: every fork is done.
  RawClient flooder(router_.socket());
  ASSERT_EQ(flooder.Register(1, 254), ReplyOk(1, 0));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      for (int i = 0; i < 20; ++i) flooder.Send(Frame(1, 2, {4, 9}));
      usleep(100);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ModuleProcess &m = *modules[i];
    m.Say("start");
    EXPECT_EQ(m.Hear(), "flooded") << m.Trace();
    std::string s = AdminRequest(router_.admin(), "status");
    EXPECT_EQ(StatusText(s, "module id=2 ", "groups"), "128,129,130") << s;
    std::string trace = m.Trace();
    for (const char *g :
         {"group 128 complete", "group 129 complete", "group 130 complete"})
      EXPECT_NE(trace.find(g), std::string::npos) << trace;
    m.Say("stop");
    EXPECT_EQ(m.Wait(), 0);
  }
  stop = true;
  flood.join();
}

// The router goes away under traffic: each module's loop flag falls to 0;
// once a router is back, a new ModulePeerStart links and routes again.
TEST_F(ModulesTest, RouterStoppedUnderTrafficThenBack) {
  ASSERT_TRUE(router_.Start()) << router_.Log();
  const std::string bus = router_.socket();
  auto body = [&](uint8_t id, uint8_t peer) {
    return [&, id, peer](ModuleProcess &self) {
      StartLink(id, {254}, bus);
      self.Say("ready");
      const uint8_t p[64] = {4};
      while (GetModuleLoop() != 0) {
        MsgSend(p, peer, sizeof p);
        free(GetMsgFromQueueNoWait());
        usleep(200);
      }
      ModulePeerStop();
      self.Say("loop ended");
      self.Hear();  // the router is back
      StartLink(id, {254}, bus);
      self.Say("linked");
      self.Hear();
      const uint8_t q[] = {4, id};
      MsgSend(q, peer, 2);
      std::string got;
      for (int i = 0; i < 100 && got.empty(); ++i) {
        // Frames of the first life may still be queued; skip them.
        std::string one = Collect(1);
        if (one.find(":04") != std::string::npos && one.size() < 12) got = one;
      }
      self.Say(got);
      ModulePeerStop();
      return 0;
    };
  };
  ModuleProcess a(dir_, "a", body(1, 2));
  ModuleProcess b(dir_, "b", body(2, 1));
  ASSERT_EQ(a.Hear(), "ready");
  ASSERT_EQ(b.Hear(), "ready");
  usleep(200000);  // traffic flows
  EXPECT_EQ(router_.Stop(SIGTERM), 0);
  EXPECT_EQ(a.Hear(), "loop ended");
  EXPECT_EQ(b.Hear(), "loop ended");

  ASSERT_TRUE(router_.Start()) << router_.Log();
  a.Say("back");
  b.Say("back");
  ASSERT_EQ(a.Hear(), "linked") << a.Trace();
  ASSERT_EQ(b.Hear(), "linked") << b.Trace();
  a.Say("send");
  b.Say("send");
  EXPECT_EQ(a.Hear(), "2>1:0402");
  EXPECT_EQ(b.Hear(), "1>2:0401");
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

// Two modules send large frames to each other under --full-queue pause,
// and neither reads meanwhile: each holds the link's receive lock while it
// sends, as a module would whose receiving waited for its sending. Both
// stay paused, for good once they are there, so they send until the router
// has counted drops. The pause limit lets them go on, at the price of those
// dropped frames.
TEST_F(ModulesTest, SendersPausedOnEachOtherGoOnAfterThePauseLimit) {
  ASSERT_TRUE(router_.Start({"--full-queue", "pause", "--queue-limit", "64K",
                             "--pause-limit", "200"}))
      << router_.Log();
  const std::string bus = router_.socket();
  constexpr size_t kPayload = 60000;
  constexpr int kBurst = 50;  // frames between two looks for the stop file
  // A file, not a line: a module looks for it without waiting.
  const std::string stopFile = dir_.File("stop");
  auto body = [&](uint8_t id, uint8_t peer) {
    return [&, id, peer](ModuleProcess &self) {
      StartLink(id, {254}, bus);
      self.Say("ready");
      self.Hear();
      std::vector<uint8_t> p(kPayload, id);
      p[0] = 4;
      // A module whose test has died stops too, at the latest after a
      // minute, so that it never spins on.
      const pid_t test = getppid();
      const int64_t giveUp = NowMs() + 60000;
      pthread_mutex_lock(&peerMutex);
      while (access(stopFile.c_str(), F_OK) != 0 && getppid() == test &&
             NowMs() < giveUp) {
        for (int i = 0; i < kBurst; ++i)
          MsgSend(p.data(), peer, static_cast<int>(p.size()));
      }
      pthread_mutex_unlock(&peerMutex);
      self.Say("stopped");
      self.Hear();
      ModulePeerStop();
      return 0;
    };
  };
  ModuleProcess a(dir_, "a", body(1, 2));
  ModuleProcess b(dir_, "b", body(2, 1));
  ASSERT_EQ(a.Hear(), "ready") << a.Trace();
  ASSERT_EQ(b.Hear(), "ready") << b.Trace();
  a.Say("go");
  b.Say("go");
  // Generous bounds: without the limit the drops never come, and neither
  // module would ever stop.
  std::string status;
  long long dropped = 0;
  for (int64_t end = NowMs() + 20000; dropped <= 0 && NowMs() < end;
       usleep(20000)) {
    status = AdminRequest(router_.admin(), "status");
    dropped = StatusValue(status, "router ", "drop_queue_full");
  }
  EXPECT_GT(dropped, 0) << status << router_.Log();
  FILE *stop = fopen(stopFile.c_str(), "w");
  ASSERT_NE(stop, nullptr);
  fclose(stop);
  EXPECT_EQ(a.Hear(20000), "stopped") << router_.Log();
  EXPECT_EQ(b.Hear(20000), "stopped") << router_.Log();
  status = AdminRequest(router_.admin(), "status");
  EXPECT_GT(StatusValue(status, "router ", "pauses"), 0) << status;
  dropped = StatusValue(status, "router ", "drop_queue_full");
  EXPECT_EQ(StatusValue(status, "module id=1 ", "drop_queue_full") +
                StatusValue(status, "module id=2 ", "drop_queue_full"),
            dropped)
      << status;
  EXPECT_NE(router_.Log().find("paused for more than 200 ms"),
            std::string::npos)
      << router_.Log();
  a.Say("done");
  b.Say("done");
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

}  // namespace
