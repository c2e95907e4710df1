// The receive queue is bounded in bytes as well as in slots: a flood of
// large frames to a module that takes slowly keeps it small, the bound lets
// through exactly its size of blocks, and a module that keeps taking loses
// none of its large frames.
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::QueuedMessages;
using corvane_test::WaitUntil;

// The seq of a taken block (its marker here), or -1 for NULL.
int TakenSeq() {
  void *m = GetMsgFromQueueNoWait();
  if (m == nullptr) return -1;
  int seq = static_cast<int>(decode_be32(static_cast<uint8_t *>(m) + 8));
  free(m);
  return seq;
}

// The peak resident set of this process, in KiB.
long PeakResidentKiB() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

constexpr uint32_t kFloodPayload = kMaxPayload;  // 16 MiB, the most trusted
constexpr int kFloodFrames = 8;
// What the flood may add to the module's resident set: one frame, the
// bound, and room for the allocator's rounding. Without the bound the queue
// keeps every frame, 128 MiB here.
constexpr long kGrowthLimitKiB = 24 * 1024;

// The module: it takes nothing while the flood lasts (the slowest of
// takers), then takes what the queue kept. Exit status 0 when it stayed
// under the limit and kept the newest frame whole.
int FloodedModule(const char *path) {
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, path);
  uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);
  // Measured from here: under emulation the emulator's own memory counts in
  // the process's resident set as well.
  long start = PeakResidentKiB();
  ModulePeerStart();
  // The router ends the stream after the flood; the reader has read every
  // frame by the time it notices.
  if (!WaitUntil(60000, [] { return GetModuleLoop() == 0; })) return 10;
  long peak = PeakResidentKiB();
  fprintf(stderr, "peak resident set %ld KiB, %ld KiB before the start\n", peak,
          start);
  int kept = 0;
  int lastSeq = -1;
  bool whole = true;
  while (QueuedMessages() > 0) {
    void *m = GetMsgFromQueueNoWait();
    if (m == nullptr) continue;
    const uint8_t *b = static_cast<uint8_t *>(m);
    lastSeq = static_cast<int>(decode_be32(b + 8));
    whole = whole && decode_be32(b + 4) == kFloodPayload &&
            b[kHeaderSize] == lastSeq &&
            b[kHeaderSize + kFloodPayload - 1] == lastSeq;
    ++kept;
    free(m);
  }
  uint32_t released = ringOverwriteCount.Load(MemoryOrder::kRelaxed) - before;
  ModulePeerStop();
  if (start < 0 || peak < 0 || peak - start >= kGrowthLimitKiB) return 11;
  if (kept != 1 || lastSeq != kFloodFrames - 1 || !whole) return 12;
  if (released != kFloodFrames - 1) return 13;
  return 0;
}

bool ReadAll(int fd, uint8_t *buf, size_t size) {
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t *buf, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = send(fd, buf + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

TEST(RxQueueByteBound, AFloodOfLargeFramesKeepsASlowTakerSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks in quarantine, and its shadow
  // memory counts in the resident set.
  GTEST_SKIP() << "the resident set of a sanitized process says nothing";
#endif
  // The router is this process, and the module a child forked before the
  // router makes its 16 MiB frame: the child's resident set is its own.
  char dirTemplate[] = "/tmp/corvane-flood-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dirTemplate));
  std::string dir = dirTemplate;
  std::string path = dir + "/bus.sock";
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listenFd, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(0, bind(listenFd, reinterpret_cast<struct sockaddr *>(&addr),
                    sizeof addr));
  ASSERT_EQ(0, listen(listenFd, 1));

  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(FloodedModule(path.c_str()));

  struct pollfd p = {listenFd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 30000)) << "the module connects";
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t request[14];
  ASSERT_TRUE(ReadAll(fd, request, sizeof request));
  Bytes reply = FakeRouter::Frame(0, 0, {0x6F, 0xDE});
  ASSERT_TRUE(WriteAll(fd, reply.data(), reply.size()));

  std::vector<uint8_t> frame(kHeaderSize + kFloodPayload);
  for (int i = 0; i < kFloodFrames; ++i) {
    Bytes header = FakeRouter::Frame(0, 1, {}, static_cast<uint32_t>(i));
    encode_be32(header.data() + 4, kFloodPayload);
    memcpy(frame.data(), header.data(), kHeaderSize);
    memset(frame.data() + kHeaderSize, i, kFloodPayload);
    ASSERT_TRUE(WriteAll(fd, frame.data(), frame.size())) << "frame " << i;
  }
  shutdown(fd, SHUT_RDWR);

  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  close(fd);
  close(listenFd);
  unlink(path.c_str());
  rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(11, WEXITSTATUS(status))
      << "the flood added " << kGrowthLimitKiB
      << " KiB or more to the module's resident set";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Frames whose blocks (12 + msg_len bytes each) come to the bound plus
// extra bytes, then one small frame: its put is the one the bound does not
// count.
struct EdgeCase {
  const char *name;
  size_t extra;
  std::vector<int> taken;
  uint32_t released;
};

TEST(RxQueueByteBound, BlocksOfExactlyTheBoundAreAllKept) {
  const EdgeCase cases[] = {
      {"exactly the bound", 0, {0, 1, 2, 3, 4}, 0},
      {"one byte more: the oldest is released", 1, {-1, 1, 2, 3, 4}, 1},
  };
  for (const EdgeCase &c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router;
    const uint8_t groups[] = {0x80};
    InitLibParams(1, groups, 1, router.path());
    ModulePeerStart();
    uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);

    const size_t quarter = kRxQueueByteBound / 4;
    for (uint32_t i = 0; i < 4; ++i) {
      Bytes payload(quarter - kHeaderSize + (i == 0 ? c.extra : 0), eNotify);
      ASSERT_TRUE(router.Send(FakeRouter::Frame(0, 1, payload, i)));
    }
    ASSERT_TRUE(router.Send(FakeRouter::Frame(0, 1, {eGet}, 4)));
    ASSERT_TRUE(WaitUntil(10000, [] { return QueuedMessages() == 5; }));

    std::vector<int> taken;
    for (int i = 0; i < 5; ++i) taken.push_back(TakenSeq());
    EXPECT_EQ(c.taken, taken);
    EXPECT_EQ(c.released,
              ringOverwriteCount.Load(MemoryOrder::kRelaxed) - before);
    ModulePeerStop();
    FreeLibParams();
  }
}

// Frames each larger than the bound, to a module that keeps taking but
// works on each message a while: the reader stays about one frame ahead of
// the taker instead of releasing what the taker was about to take.
TEST(RxQueueByteBound, ATakerThatKeepsTakingGetsEveryLargeFrame) {
  constexpr uint32_t kFrames = 8;
  FakeRouter router;
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
  uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);

  std::atomic<uint32_t> whole{0};
  std::atomic<bool> done{false};
  // It polls, so that the reader thread reads every frame (a blocking take
  // would read the link itself).
  std::thread taker([&] {
    for (uint32_t seen = 0; seen < kFrames && !done.load();) {
      void *m = GetMsgFromQueueNoWait();
      if (m == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const uint8_t *b = static_cast<uint8_t *>(m);
      if (decode_be32(b + 8) == seen &&
          decode_be32(b + 4) == 2 * kRxQueueByteBound)
        whole.fetch_add(1);
      ++seen;
      free(m);
      usleep(5000);  // its work on the message: the reader reads on meanwhile
    }
  });
  Bytes payload(2 * kRxQueueByteBound, eNotify);
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(router.Send(FakeRouter::Frame(0, 1, payload, i)));
  }
  EXPECT_TRUE(WaitUntil(30000, [&] { return whole.load() == kFrames; }));
  done.store(true);
  taker.join();
  EXPECT_EQ(before, ringOverwriteCount.Load(MemoryOrder::kRelaxed));
  ModulePeerStop();
  FreeLibParams();
}

// The same frames, larger than the bound, among small ones, to a module
// whose blocking takes read the link themselves: a pass goes on past its
// first frame only with frames wholly read ahead and within the bound, so
// the ring never holds more than the bound and one block, and the module
// gets every frame whole, none released.
TEST(RxQueueByteBound, TakesThatReadTheLinkGetEveryLargeFrame) {
  constexpr uint32_t kFrames = 24;
  constexpr uint32_t kLargePayload = 2 * kRxQueueByteBound;
  auto payloadOf = [](uint32_t seq) -> uint32_t {
    return seq % 6 == 1 ? kLargePayload : 2;
  };
  FakeRouter router;
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
  uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);

  std::atomic<bool> sent{true};
  std::thread sender([&] {
    for (uint32_t i = 0; i < kFrames; ++i) {
      Bytes payload(payloadOf(i), static_cast<uint8_t>(i));
      if (!router.Send(FakeRouter::Frame(0, 1, payload, i))) sent = false;
    }
  });
  size_t mostHeld = 0;
  uint32_t whole = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    void *m = TimedGetMsgFromQueue(10);
    if (m == nullptr) {
      ADD_FAILURE() << "frame " << i << " did not come";
      break;
    }
    size_t held = RingHeldBytes(&rxQueue);
    if (held > mostHeld) mostHeld = held;
    const uint8_t *b = static_cast<uint8_t *>(m);
    uint32_t len = decode_be32(b + 4);
    if (decode_be32(b + 8) == i && len == payloadOf(i) &&
        b[kHeaderSize] == static_cast<uint8_t>(i) &&
        b[kHeaderSize + len - 1] == static_cast<uint8_t>(i)) {
      ++whole;
    }
    free(m);
  }
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(kFrames, whole);
  EXPECT_LE(mostHeld, kRxQueueByteBound + kHeaderSize + kLargePayload);
  EXPECT_EQ(before, ringOverwriteCount.Load(MemoryOrder::kRelaxed));
  ModulePeerStop();
  FreeLibParams();
}

}  // namespace
