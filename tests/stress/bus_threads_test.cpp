// The module's whole path under threads: several threads send at once
// (MsgSend), the reader fills the ring, and several threads take from it,
// against an echo router that sends every frame straight back. Run under
// ThreadSanitizer and helgrind. Frames never interleave on the wire, the
// sequence numbers are used once each, and every echoed frame is taken
// exactly once or counted by the ring as overwritten.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvane.h"
#include "harness.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"

namespace {

constexpr int kSenders = 4;
constexpr int kTakers = 2;
constexpr uint8_t kModule = 9;

int framesPerSender = 500;
std::atomic<int> takenCount{0};
std::atomic<int> sendsDone{0};
std::atomic<int> wireErrors{0};
std::vector<std::atomic<uint8_t>> *takenMarks;

struct EchoArgs {
  int listenFd;
  int total;
};

// Answers the registration, then echoes frames back whole, checking each
// sender's numbers arrive in order and seq rises by one per frame.
void *EchoRouter(void *arg) {
  EchoArgs *a = static_cast<EchoArgs *>(arg);
  int fd = accept(a->listenFd, nullptr, nullptr);
  harness::Bytes f;
  if (harness::ReadFrame(fd, &f, 10000) != 1) {
    wireErrors.fetch_add(1);
    return nullptr;
  }
  if (!harness::SendAll(fd, harness::Frame(0, kModule, {0x6F, 0xDE}, 0))) {
    wireErrors.fetch_add(1);
    return nullptr;
  }
  uint32_t lastSeq = harness::Be32(&f[8]);
  std::vector<int> next(kSenders, 0);
  for (int i = 0; i < a->total; ++i) {
    if (harness::ReadFrame(fd, &f, 20000 * harness::SlowFactor()) != 1 ||
        f.size() != 12 + 8 || f[0] != 0xDE || f[1] != 0x6F) {
      wireErrors.fetch_add(1);
      break;
    }
    uint32_t seq = harness::Be32(&f[8]);
    int t = f[13];
    int k = static_cast<int>(harness::Be32(&f[14]));
    if (seq != lastSeq + 1 || t >= kSenders || k != next[t]) {
      wireErrors.fetch_add(1);
    }
    lastSeq = seq;
    if (t < kSenders) next[t] = k + 1;
    if (!harness::SendAll(fd, f)) wireErrors.fetch_add(1);
  }
  // Stay until the module has taken what it will take.
  harness::ReadFrame(fd, &f, 30000 * harness::SlowFactor());
  close(fd);
  return nullptr;
}

void *Sender(void *arg) {
  int t = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  uint8_t payload[8] = {0x64, static_cast<uint8_t>(t), 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < framesPerSender; ++k) {
    encode_be32(payload + 2, static_cast<uint32_t>(k));
    if (MsgSend(payload, kModule, sizeof payload) != 0) wireErrors.fetch_add(1);
  }
  sendsDone.fetch_add(1);
  return nullptr;
}

void *Taker(void *) {
  int idle = 0;
  while (idle < harness::SlowFactor()) {
    void *m = TimedGetMsgFromQueue(1);
    if (m == nullptr) {
      if (sendsDone.load() == kSenders) ++idle;
      continue;
    }
    idle = 0;
    const uint8_t *f = static_cast<const uint8_t *>(m);
    int t = f[13];
    uint32_t k = decode_be32(f + 14);
    if (t < kSenders && k < static_cast<uint32_t>(framesPerSender)) {
      (*takenMarks)[static_cast<size_t>(t * framesPerSender) + k].fetch_add(1);
    }
    takenCount.fetch_add(1);
    free(m);
  }
  return nullptr;
}

TEST(BusThreads, SendersReaderAndTakersAtOnce) {
  if (harness::SlowFactor() > 1) framesPerSender = 100;
  const int total = kSenders * framesPerSender;
  std::vector<std::atomic<uint8_t>> marks(static_cast<size_t>(total));
  takenMarks = &marks;

  std::string dir = harness::MakeTempDir();
  std::string path = dir + "/bus.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(lfd, 1));
  EchoArgs echo{lfd, total};
  pthread_t router;
  ASSERT_EQ(0, pthread_create(&router, nullptr, EchoRouter, &echo));

  InitTrace("threads");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_NONE, nullptr);
  const uint8_t group = 130;
  InitLibParams(kModule, &group, 1, path.c_str());
  ModulePeerStart();
  uint32_t overwritesBefore = ringOverwriteCount.Load(MemoryOrder::kSeqCst);

  pthread_t senders[kSenders], takers[kTakers];
  for (int i = 0; i < kTakers; ++i)
    ASSERT_EQ(0, pthread_create(&takers[i], nullptr, Taker, nullptr));
  for (intptr_t i = 0; i < kSenders; ++i)
    ASSERT_EQ(0, pthread_create(&senders[i], nullptr, Sender,
                                reinterpret_cast<void *>(i)));
  for (pthread_t &s : senders) pthread_join(s, nullptr);
  for (pthread_t &t : takers) pthread_join(t, nullptr);

  EXPECT_EQ(0, wireErrors.load());
  int overwritten = static_cast<int>(
      ringOverwriteCount.Load(MemoryOrder::kSeqCst) - overwritesBefore);
  EXPECT_EQ(total, takenCount.load() + overwritten);
  int twice = 0;
  for (auto &m : marks)
    if (m.load() > 1) ++twice;
  EXPECT_EQ(0, twice);
  EXPECT_EQ(1, GetModuleLoop());

  ModulePeerStop();
  FreeLibParams();
  pthread_join(router, nullptr);
  close(lfd);
  harness::RemoveTree(dir);
}

}  // namespace
