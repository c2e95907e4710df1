// Modules with an event loop of their own against a real rareroz: an epoll
// module in the test process that uses the bus's event descriptor, and the
// example module examples/loop.c.
#include <sys/epoll.h>

#include <thread>

#include "corvane.h"
#include "corvane_ext.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"
#include "router_harness.h"

#ifndef LOOP_BIN
#error "LOOP_BIN must name the example loop module"
#endif

using namespace rztest;

namespace {

// The epoll module of these cases: the test process itself, registered as
// eModVoip, waiting on the event descriptor alone.
class EpollModule {
 public:
  explicit EpollModule(const std::string &socket) {
    const uint8_t groups[] = {eGrpVoip};
    InitLibParams(eModVoip, groups, 1, socket.c_str());
    ModulePeerStart();
    fd_ = corvane_event_fd();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
  }
  ~EpollModule() {
    close(ep_);
    ModulePeerStop();
    FreeLibParams();
  }
  bool ok() const { return fd_ >= 0 && ep_ >= 0; }
  bool Wait(int timeoutMs) {
    struct epoll_event ev;
    return epoll_wait(ep_, &ev, 1, timeoutMs) == 1;
  }

 private:
  int fd_ = -1;
  int ep_ = -1;
};

Bytes Numbered(uint32_t n) {
  Bytes payload = {eNotify, 0, 0, 0, 0};
  encode_be32(payload.data() + 1, n);
  return Frame(eModWeb, eModVoip, payload);
}

// A burst of 200,000 frames, sent as fast as the router takes them: the
// module takes every one, in order, apart from those the ring's overwriting
// counts. The router pauses the sender instead of dropping copies, so the
// ring is the only place where frames may be lost.
TEST(EventLoopModule, TakesABurstWithoutLoss) {
  const uint32_t frames = 200000;
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--full-queue", "pause", "--log-mask", "err"}));
  EpollModule module(router.socket());
  ASSERT_TRUE(module.ok());
  RawClient web(router.socket());
  ASSERT_FALSE(web.Register(eModWeb, eGrpSnmp).empty());
  uint32_t overwrittenBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  uint32_t droppedBefore = rxDroppedFrames.Load(MemoryOrder::kSeqCst);

  std::thread sender([&] {
    Bytes batch;
    for (uint32_t n = 0; n < frames; ++n) {
      Bytes f = Numbered(n);
      batch.insert(batch.end(), f.begin(), f.end());
      if (batch.size() >= 64 * 1024 || n + 1 == frames) {
        web.Send(batch);
        batch.clear();
      }
    }
  });

  uint32_t taken = 0;
  uint32_t outOfOrder = 0;
  int64_t last = -1;
  auto lost = [&] {
    return (ringOverwriteCount.Load(MemoryOrder::kSeqCst) - overwrittenBefore) +
           (rxDroppedFrames.Load(MemoryOrder::kSeqCst) - droppedBefore);
  };
  bool stalled = false;
  while (taken + lost() < frames) {
    if (!module.Wait(10000)) {
      stalled = true;
      break;
    }
    corvane_event_clear();
    for (void *msg; (msg = GetMsgFromQueueNoWait()) != nullptr; free(msg)) {
      int64_t n = Be32(static_cast<uint8_t *>(msg) + 13);
      if (n <= last) ++outOfOrder;
      last = n;
      ++taken;
    }
  }
  sender.join();
  EXPECT_FALSE(stalled) << "no wake-up for 10 s after " << taken << " frames";
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(taken + lost(), frames);
  printf("burst: %u taken, %u overwritten or dropped\n", taken, lost());
}

// A router killed outright: the module's loop hears of it through the event
// descriptor at once, not when some wait ends. Measured in the run's
// output; bounded here generously.
TEST(EventLoopModule, LearnsOfAKilledRouterAtOnce) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--log-mask", "err"}));
  EpollModule module(router.socket());
  ASSERT_TRUE(module.ok());
  corvane_event_clear();
  ASSERT_EQ(corvane_link_up(), 1);

  int64_t killed = NowMs();
  ASSERT_EQ(router.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(module.Wait(5000));
  int64_t noticed = NowMs() - killed;
  EXPECT_EQ(corvane_link_up(), 0);
  EXPECT_EQ(GetModuleLoop(), 0);
  EXPECT_LT(noticed, 1000);
  printf("killed router noticed after %lld ms\n",
         static_cast<long long>(noticed));
}

// The example module, as a process of its own with its output in a file.
class LoopProcess {
 public:
  LoopProcess(const TempDir &dir, const std::string &socket)
      : out_(dir.File("loop.out")) {
    pid_ = RouterProcess::Spawn({LOOP_BIN, socket}, out_);
  }
  ~LoopProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const { return ReadFile(out_); }
  // Waits until the output holds line `count` times.
  bool WaitFor(const std::string &line, int count = 1, int timeoutMs = 10000) {
    for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(2000)) {
      std::string out = Output();
      int seen = 0;
      for (size_t p = 0; (p = out.find(line + "\n", p)) != std::string::npos;
           ++p) {
        ++seen;
      }
      if (seen >= count) return true;
    }
    return false;
  }
  // Sends SIGTERM; the exit status (-1 after 5 s) and the time taken.
  int Terminate(int64_t *tookMs) {
    int64_t start = NowMs();
    kill(pid_, SIGTERM);
    int status = 0;
    for (int64_t end = start + 5000; NowMs() < end; usleep(1000)) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        *tookMs = NowMs() - start;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    *tookMs = -1;
    return -1;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// The example answers a command message with its data, and stops cleanly
// on SIGTERM.
TEST(LoopExample, AnswersACommandAndStopsOnSigterm) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--log-mask", "err"}));
  LoopProcess loop(dir, router.socket());
  ASSERT_TRUE(loop.WaitFor("loop: ready")) << loop.Output();

  RawClient web(router.socket());
  ASSERT_FALSE(web.Register(eModWeb, eGrpSnmp).empty());
  ASSERT_TRUE(web.Send(
      Frame(eModWeb, eModNetworkd, {eGet, 0, 4, 'p', 'i', 'n', 'g', 0})));
  Bytes reply = web.Read(5000);
  ASSERT_EQ(reply.size(), 12u + 8u);
  EXPECT_EQ(reply[2], eModNetworkd);
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.end()),
            (Bytes{eResponse, 0, 4, 'p', 'i', 'n', 'g', 0}));

  int64_t took = 0;
  EXPECT_EQ(loop.Terminate(&took), 0);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 1000);
  EXPECT_NE(loop.Output().find("loop: stopped\n"), std::string::npos);
  printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(took));
}

// With rareroz down, never started or killed under it, the example still
// stops at once on SIGTERM; a killed router is noticed at once, and one that
// comes back is joined again.
TEST(LoopExample, StopsOnSigtermWhileTheRouterIsDown) {
  struct Case {
    const char *name;
    bool routerEverRan;
  };
  for (Case c : {Case{"never started", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RouterProcess router(dir);
    LoopProcess loop(dir, router.socket());
    if (c.routerEverRan) {
      ASSERT_TRUE(router.Start({"--log-mask", "err"}));
      ASSERT_TRUE(loop.WaitFor("loop: ready")) << loop.Output();
      int64_t killed = NowMs();
      router.Stop(SIGKILL);
      ASSERT_TRUE(loop.WaitFor("loop: link down", 1, 5000)) << loop.Output();
      int64_t noticed = NowMs() - killed;
      EXPECT_LT(noticed, 1000);
      printf("%s: link down %lld ms after the kill\n", c.name,
             static_cast<long long>(noticed));
      // Back again: the example joins it on a tick, then it goes again.
      ASSERT_TRUE(router.Start({"--log-mask", "err"}));
      ASSERT_TRUE(loop.WaitFor("loop: ready", 2)) << loop.Output();
      router.Stop(SIGKILL);
      ASSERT_TRUE(loop.WaitFor("loop: link down", 2, 5000)) << loop.Output();
    } else {
      // The loop is up and ticking before the signal comes.
      ASSERT_TRUE(loop.WaitFor("loop: waiting for rareroz")) << loop.Output();
    }
    int64_t took = 0;
    EXPECT_EQ(loop.Terminate(&took), 0) << loop.Output();
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000);
    printf("%s: stopped %lld ms after SIGTERM\n", c.name,
           static_cast<long long>(took));
  }
}

}  // namespace
