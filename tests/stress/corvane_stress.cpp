// Bounded load through a real rareroz: N module processes each send M frames
// to modules, groups and all modules, with their own sequence numbers in the
// payload. Every receiver checks, per sender, that nothing was lost,
// duplicated or reordered. One receiver can be made to lag: then every frame
// it misses must be accounted for, exactly, by the router's drop counters or
// by its receive ring's overwrite and drop counters, never silently (after an
// overwrite the ring hands out the newest first, so order is not checked
// there).
//
//   corvane_stress [--modules N] [--frames M] [--payload BYTES]
//                  [--burst B --pause-us U] [--lag-us U]
//
// Prints one summary line and exits 0 when every check held.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "harness.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"

namespace {

constexpr uint8_t kCommand = 0x64;
constexpr int kGroups = 3;
constexpr uint8_t kFirstGroup = 128;

struct Settings {
  int modules = 4;
  int frames = 2000;
  int payload = 32;
  // Senders pause after each burst so that receivers on a small machine keep
  // up; the pause grows with CORVANE_TEST_SLOW (emulation, valgrind).
  int burst = 16;      // frames sent before a pause
  int pauseUs = 1000;  // the pause
  int lagUs = 0;       // > 0: the last module sleeps this long per take
  bool lagging = false;
};

Settings cfg;

uint8_t ModuleId(int index) {
  return static_cast<uint8_t>(1 + index);
}
uint8_t GroupOf(int index) {
  return static_cast<uint8_t>(kFirstGroup + index % kGroups);
}

// The destination of sender s's frame k.
uint8_t Destination(int s, uint32_t k) {
  int n = cfg.modules;
  switch (k % 4) {
    case 0:
      return ModuleId((s + 1) % n);
    case 1:
      return ModuleId((s + n - 1) % n);
    case 2:
      return static_cast<uint8_t>(kFirstGroup + (k / 4) % kGroups);
    default:
      return eGrpAllModules;
  }
}

bool Receives(int r, int s, uint32_t k) {
  if (r == s) return false;  // never back to the sender
  uint8_t d = Destination(s, k);
  if (d == eGrpAllModules) return true;
  if (d >= kFirstGroup) return d == GroupOf(r);
  return d == ModuleId(r);
}

struct Report {
  int64_t startMs, endMs;
  uint32_t expected, received, lost, duplicated, reordered;
  uint32_t ringOverwrites, readerDrops, sendFailures;
};

struct Child {
  int index;
  std::string socket;
  int reportFd;
  int goFd;
};

void *Sender(void *arg) {
  const Child *c = static_cast<const Child *>(arg);
  std::vector<uint8_t> payload(static_cast<size_t>(cfg.payload), 0xA5);
  payload[0] = kCommand;
  payload[1] = ModuleId(c->index);
  uint32_t failures = 0;
  for (uint32_t k = 0; k < static_cast<uint32_t>(cfg.frames); ++k) {
    encode_be32(&payload[2], k);
    if (MsgSend(payload.data(), Destination(c->index, k), cfg.payload) != 0)
      ++failures;
    if (cfg.burst > 0 && (k + 1) % static_cast<uint32_t>(cfg.burst) == 0)
      usleep(static_cast<useconds_t>(cfg.pauseUs * harness::SlowFactor()));
  }
  return reinterpret_cast<void *>(static_cast<uintptr_t>(failures));
}

int ModuleMain(void *arg) {
  Child *c = static_cast<Child *>(arg);
  int me = c->index;
  bool lags = cfg.lagging && me == cfg.modules - 1;
  InitTrace("stress");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
  uint8_t group = GroupOf(me);
  InitLibParams(ModuleId(me), &group, 1, c->socket.c_str());
  ModulePeerStart();

  // What this module must get from each sender, in order.
  int n = cfg.modules;
  std::vector<std::vector<uint32_t>> want(static_cast<size_t>(n));
  uint32_t expected = 0;
  for (int s = 0; s < n; ++s)
    for (uint32_t k = 0; k < static_cast<uint32_t>(cfg.frames); ++k)
      if (Receives(me, s, k)) {
        want[static_cast<size_t>(s)].push_back(k);
        ++expected;
      }
  std::vector<size_t> next(static_cast<size_t>(n), 0);
  std::vector<std::vector<uint8_t>> seen(static_cast<size_t>(n));
  std::vector<uint32_t> highest(static_cast<size_t>(n), 0);
  for (auto &v : seen) v.assign(static_cast<size_t>(cfg.frames), 0);

  // Every module is registered before anyone sends: a frame to a module
  // that has not registered yet would be answered with an error instead.
  char ready = 'R';
  if (write(c->reportFd, &ready, 1) != 1) return 20;
  char go = 0;
  if (read(c->goFd, &go, 1) != 1 || go != 'G') return 21;

  Report rep{};
  rep.startMs = harness::NowMs();
  pthread_t sender;
  if (pthread_create(&sender, nullptr, Sender, c) != 0) return 22;

  uint32_t unique = 0;
  int64_t idleLimit = 3000 * harness::SlowFactor();
  int64_t lastMsg = harness::NowMs();
  while (unique < expected && harness::NowMs() - lastMsg < idleLimit &&
         GetModuleLoop()) {
    void *m = TimedGetMsgFromQueue(1);
    if (m == nullptr) continue;
    lastMsg = harness::NowMs();
    const uint8_t *f = static_cast<const uint8_t *>(m);
    uint32_t len = decode_be32(f + 4);
    if (len < 6 || f[12] != kCommand || f[13] < 1 || f[13] > n) {
      ++rep.lost;  // a frame that is not ours is a fault of its own
      free(m);
      continue;
    }
    size_t s = static_cast<size_t>(f[13] - 1);
    uint32_t k = decode_be32(f + 14);
    free(m);
    ++rep.received;
    if (k >= static_cast<uint32_t>(cfg.frames) ||
        !Receives(me, static_cast<int>(s), k)) {
      ++rep.duplicated;  // misrouted: counted with the duplicates
      continue;
    }
    if (seen[s][k]++) {
      ++rep.duplicated;
      continue;
    }
    ++unique;
    if (k < highest[s]) ++rep.reordered;
    if (k > highest[s]) highest[s] = k;
    // In order: k is the next one wanted; a gap is loss.
    while (next[s] < want[s].size() && want[s][next[s]] != k) ++next[s];
    if (next[s] < want[s].size()) ++next[s];
    if (lags) usleep(static_cast<useconds_t>(cfg.lagUs));
  }
  rep.endMs = lastMsg;
  void *failures = nullptr;
  pthread_join(sender, &failures);
  rep.sendFailures =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(failures));
  rep.expected = expected;
  rep.lost += expected - unique;
  rep.ringOverwrites = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  rep.readerDrops = rxDroppedFrames.Load(MemoryOrder::kSeqCst);
  if (write(c->reportFd, &rep, sizeof rep) != sizeof rep) return 23;
  // Stay registered until the test has read the router's counters.
  if (read(c->goFd, &go, 1) != 1) return 24;
  ModulePeerStop();
  FreeLibParams();
  return 0;
}

bool ParseArgs(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    int v = atoi(argv[++i]);
    if (a == "--modules" && v >= 2 && v <= 100)
      cfg.modules = v;
    else if (a == "--frames" && v >= 1)
      cfg.frames = v;
    else if (a == "--payload" && v >= 6 && v <= 65536)
      cfg.payload = v;
    else if (a == "--burst" && v >= 0)
      cfg.burst = v;
    else if (a == "--pause-us" && v >= 0)
      cfg.pauseUs = v;
    else if (a == "--lag-us" && v >= 0) {
      cfg.lagUs = v;
      cfg.lagging = v > 0;
    } else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!ParseArgs(argc, argv)) {
    fprintf(stderr,
            "usage: corvane_stress [--modules N] [--frames M] [--payload B]"
            " [--burst B --pause-us U] [--lag-us U]\n");
    return 2;
  }
  std::string dir = harness::MakeTempDir();
  harness::RouterProcess router;
  if (dir.empty() || !router.StartIn(dir)) {
    fprintf(stderr, "corvane_stress: cannot start rareroz\n");
    return 1;
  }
  int n = cfg.modules;
  std::vector<Child> kids(static_cast<size_t>(n));
  std::vector<pid_t> pids(static_cast<size_t>(n));
  std::vector<int> reportRead(static_cast<size_t>(n)),
      goWrite(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int rp[2], gp[2];
    if (pipe(rp) != 0 || pipe(gp) != 0) return 1;
    kids[i] = Child{i, router.socket(), rp[1], gp[0]};
    pids[i] = harness::ForkChild(ModuleMain, &kids[i]);
    close(rp[1]);
    close(gp[0]);
    reportRead[i] = rp[0];
    goWrite[i] = gp[1];
  }
  bool ok = true;
  int timeout = 60000 * harness::SlowFactor();
  for (int i = 0; i < n; ++i) {
    struct pollfd p = {reportRead[i], POLLIN, 0};
    char r = 0;
    if (poll(&p, 1, timeout) != 1 || read(reportRead[i], &r, 1) != 1) {
      fprintf(stderr, "corvane_stress: module %d did not register\n", i + 1);
      return 1;
    }
  }
  // Past the router's quiet time, so no frame is held for a new module.
  usleep(300000);
  for (int i = 0; i < n; ++i)
    if (write(goWrite[i], "G", 1) != 1) return 1;

  std::vector<Report> reps(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    struct pollfd p = {reportRead[i], POLLIN, 0};
    if (poll(&p, 1, timeout * 4) != 1 ||
        read(reportRead[i], &reps[i], sizeof(Report)) != sizeof(Report)) {
      fprintf(stderr, "corvane_stress: module %d gave no report\n", i + 1);
      ok = false;
    }
  }
  harness::Status st = harness::QueryStatus(router.admin());
  for (int i = 0; i < n; ++i) {
    if (write(goWrite[i], "S", 1) != 1) ok = false;
  }
  for (int i = 0; i < n; ++i) {
    int status = harness::WaitChild(pids[i], 30000 * harness::SlowFactor());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "corvane_stress: module %d ended with status %d\n", i + 1,
              status);
      ok = false;
    }
  }
  router.Stop(SIGTERM);
  harness::RemoveTree(dir);

  uint64_t deliveries = 0, lost = 0, accounted = 0, unaccounted = 0;
  uint64_t dup = 0, reordered = 0, sendFailures = 0;
  int64_t start = reps[0].startMs, end = reps[0].endMs;
  for (int i = 0; i < n; ++i) {
    const Report &r = reps[i];
    bool lags = cfg.lagging && i == n - 1;
    int64_t routerDrops = st.Module(ModuleId(i), "drop_queue_full") +
                          st.Module(ModuleId(i), "drop_disconnected");
    uint64_t acc =
        static_cast<uint64_t>(routerDrops) + r.ringOverwrites + r.readerDrops;
    deliveries += r.received;
    lost += r.lost;
    accounted += acc;
    dup += r.duplicated;
    sendFailures += r.sendFailures;
    if (!lags) reordered += r.reordered;
    if (r.lost != acc) {
      unaccounted += r.lost > acc ? r.lost - acc : acc - r.lost;
      fprintf(stderr,
              "corvane_stress: module %d lost %u, router dropped %lld, ring "
              "overwrote %u, reader dropped %u\n",
              i + 1, r.lost, static_cast<long long>(routerDrops),
              r.ringOverwrites, r.readerDrops);
    }
    if (!lags && r.lost != 0) ok = false;
    if (r.startMs < start) start = r.startMs;
    if (r.endMs > end) end = r.endMs;
  }
  if (!st.ok || unaccounted != 0 || dup != 0 || reordered != 0 ||
      sendFailures != 0)
    ok = false;
  int64_t ms = end > start ? end - start : 1;
  printf(
      "stress: modules=%d frames_per_sender=%d payload=%d lag_us=%d "
      "deliveries=%llu elapsed_ms=%lld rate=%llu frames/s lost=%llu "
      "accounted=%llu unaccounted=%llu duplicated=%llu reordered=%llu "
      "send_failures=%llu %s\n",
      n, cfg.frames, cfg.payload, cfg.lagUs,
      static_cast<unsigned long long>(deliveries), static_cast<long long>(ms),
      static_cast<unsigned long long>(deliveries * 1000 /
                                      static_cast<uint64_t>(ms)),
      static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(accounted),
      static_cast<unsigned long long>(unaccounted),
      static_cast<unsigned long long>(dup),
      static_cast<unsigned long long>(reordered),
      static_cast<unsigned long long>(sendFailures), ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
