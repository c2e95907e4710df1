// Restarting the link while the module's other threads send and take.
//
// Modules loop on ModulePeerStart, and a second start stops the first link,
// so a restart can come at any moment of another thread's send or take.
// Such a send returns -1 or succeeds, and such a take returns NULL or a
// whole message. Under ThreadSanitizer (label threads) the test also shows
// that no lock or semaphore is re-created or destroyed under a thread that
// uses it.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::WaitUntil;

constexpr int kRestarts = 100;
constexpr uint8_t kGroup = 0x80;
const Bytes kRoutedPayload = {eNotify, 0x11, 0x22, 0x33, 0x44};

// Whether a taken block is one of the frames the router sends: the whole
// header and payload, as the router wrote them.
bool IsWholeRoutedFrame(const void *msg) {
  const uint8_t *m = static_cast<const uint8_t *>(msg);
  if (m[0] != 0xDE || m[1] != 0x6F || m[2] != 0 || m[3] != 1) return false;
  if (decode_be32(m + 4) != kRoutedPayload.size()) return false;
  return Bytes(m + kHeaderSize, m + kHeaderSize + kRoutedPayload.size()) ==
         kRoutedPayload;
}

TEST(Restart, SendsAndTakesStaySoundThroughRestarts) {
  FakeRouter router;
  // Stored once: the parameters are the module's to set before it starts.
  const uint8_t groups[] = {kGroup};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();

  std::atomic<bool> running{true};
  std::atomic<int> badSends{0};
  std::atomic<int> goodSends{0};
  std::atomic<int> badTakes{0};
  std::atomic<int> taken{0};
  std::atomic<int> finished{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const uint8_t payload[] = {eSet, static_cast<uint8_t>(i)};
      while (running.load()) {
        int rc = i == 0 ? MsgSend(payload, kGroup, sizeof payload)
                        : sendIpcMsg(1, kGroup, eSet, payload, 2);
        if (rc == 0) {
          goodSends.fetch_add(1);
        } else if (rc != -1) {
          badSends.fetch_add(1);
        }
      }
      finished.fetch_add(1);
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      while (running.load()) {
        // One blocking taker (it reads the link itself when the ring is
        // empty) and one that only polls.
        void *msg = i == 0 ? TimedGetMsgFromQueue(1) : GetMsgFromQueueNoWait();
        if (msg == nullptr) {
          if (i == 1) std::this_thread::yield();
          continue;
        }
        if (IsWholeRoutedFrame(msg)) {
          taken.fetch_add(1);
        } else {
          badTakes.fetch_add(1);
        }
        free(msg);
      }
      finished.fetch_add(1);
    });
  }

  for (int restart = 0; restart < kRestarts; ++restart) {
    // Frames for the takers, on the link about to be replaced.
    for (uint32_t seq = 0; seq < 3; ++seq) {
      router.Send(FakeRouter::Frame(0, 1, kRoutedPayload, seq));
    }
    // Half the restarts stop first; the others rely on the second start
    // stopping the running link.
    if (restart % 2 == 0) ModulePeerStop();
    ModulePeerStart();
  }
  ASSERT_TRUE(router.WaitForConnections(kRestarts + 1));

  // Every thread ends soon once asked: a send that waits for room on a link
  // that a restart took away sees that it is gone.
  running.store(false);
  if (!WaitUntil(30000, [&] { return finished.load() == 4; })) {
    ADD_FAILURE() << "a sender or a taker is stuck after the restarts";
    fflush(nullptr);
    _exit(1);
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(0, badSends.load()) << "a send gave neither 0 nor -1";
  EXPECT_EQ(0, badTakes.load()) << "a take gave a torn or foreign block";
  EXPECT_GT(goodSends.load(), 0);

  // The last link works as a fresh one.
  Bytes frame = FakeRouter::Frame(0, 1, kRoutedPayload, 9);
  ASSERT_TRUE(router.Send(frame));
  void *msg = TimedGetMsgFromQueue(5);
  ASSERT_NE(nullptr, msg);
  EXPECT_TRUE(IsWholeRoutedFrame(msg));
  free(msg);
  const uint8_t payload[] = {eGet};
  EXPECT_EQ(0, MsgSend(payload, kGroup, 1));
  ModulePeerStop();
  FreeLibParams();
}

}  // namespace
