// One pass of a take that reads the link (ReadFramesIntoRing), driven over a
// socket pair: how many frames it puts into rxQueue, what stays read ahead
// for the next pass and whether that pass needs a read, the ring's bound in
// bytes, and what a failure in the middle of a pass leaves. Every frame comes
// out of the ring whole, in the order it was sent.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "peer/frame_reader.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;

std::atomic<int> reads{0};

// Scripted answers of the reads, in order, before the real ones: a
// positive one reads at most that many bytes, a negative one fails with
// that errno.
std::vector<int> readScript;
size_t readScriptPos = 0;

ssize_t CountedRead(int fd, void *buf, size_t count) {
  reads.fetch_add(1);
  if (readScriptPos < readScript.size()) {
    int answer = readScript[readScriptPos++];
    if (answer < 0) {
      errno = -answer;
      return -1;
    }
    if (count > size_t(answer)) count = size_t(answer);
  }
  return read(fd, buf, count);
}

// A frame for module 1 whose payload of size bytes is a pattern of seq, so
// that a frame cut short or pieced together wrongly shows.
Bytes PatternFrame(uint32_t seq, size_t size) {
  Bytes payload(size);
  for (size_t i = 0; i < size; ++i) {
    payload[i] = static_cast<uint8_t>(seq * 31u + i * 7u);
  }
  return FakeRouter::Frame(0, 1, payload, seq);
}

Bytes Join(const std::vector<Bytes> &frames) {
  Bytes all;
  for (const Bytes &f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

// rxQueue and linkReadAhead as a link leaves them, the link being one end
// of a socket pair (non-blocking, so that a pass that would wait for bytes
// that never come fails instead of hanging the test).
class FramePass : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpRxQueue();
    RingDrain(&rxQueue);
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
    ASSERT_EQ(0, fcntl(fds_[0], F_SETFL, O_NONBLOCK));
    // The test writes before it reads: a write that would wait fails.
    ASSERT_EQ(0, fcntl(fds_[1], F_SETFL, O_NONBLOCK));
    saved_ = linkIo;
    linkIo.read = CountedRead;
    linkReadAhead.fd = -1;
    BufferedFor(&linkReadAhead, fds_[0]);
  }
  void TearDown() override {
    readScript.clear();
    readScriptPos = 0;
    RingDrain(&rxQueue);
    linkIo = saved_;
    linkReadAhead.fd = -1;
    close(fds_[0]);
    close(fds_[1]);
  }

  void Send(const Bytes &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              write(fds_[1], bytes.data(), bytes.size()));
  }

  // A pass as a take makes it, with peerMutex held; the reads it made.
  Pass RunPass(int most, int *queued, int *passReads) {
    int before = reads.load();
    pthread_mutex_lock(&peerMutex);
    BufferedFor(&linkReadAhead, fds_[0]);
    Pass pass = ReadFramesIntoRing(fds_[0], most, queued);
    pthread_mutex_unlock(&peerMutex);
    *passReads = reads.load() - before;
    return pass;
  }

  int Queued() {
    int n = 0;
    sem_getvalue(&rxQueue.available, &n);
    return n;
  }

  // Takes what the ring holds: the frames, whole, in the order they came
  // out (empty Bytes for a slot that a release emptied).
  std::vector<Bytes> TakeAll() {
    std::vector<Bytes> out;
    for (void *m; Queued() > 0;) {
      m = mqueue_tryget(&rxQueue);
      if (m == nullptr) {
        out.emplace_back();
        continue;
      }
      const uint8_t *b = static_cast<uint8_t *>(m);
      out.emplace_back(b, b + kHeaderSize + decode_be32(b + 4));
      free(m);
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  LinkIo saved_;
};

// A burst in one read: each pass puts at most kFramesPerPass, or most if
// that is fewer; the rest stay read ahead, and the passes after the first
// read nothing. The room the pass remembers is the ring's.
TEST_F(FramePass, PutsAtMostSevenAndTheNextPassNeedsNoRead) {
  constexpr int kFrames = 17;
  for (int most :
       {1, 3, kFramesPerPass - 1, kFramesPerPass, kFramesPerPass + 1, 256}) {
    SCOPED_TRACE("most " + std::to_string(most));
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < kFrames; ++i) {
      frames.push_back(PatternFrame(i, i % 5));
    }
    Send(Join(frames));
    int total = 0;
    for (int pass = 0; total < kFrames && pass < kFrames; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      int queued = -1, passReads = -1;
      EXPECT_EQ(Pass::kFrame, RunPass(most, &queued, &passReads));
      int expected = std::min({most, kFramesPerPass, kFrames - total});
      EXPECT_EQ(expected, queued);
      EXPECT_EQ(pass == 0 ? 1 : 0, passReads);
      EXPECT_EQ(RingRoom(&rxQueue), linkReadAhead.ringRoom);
      total += queued;
      EXPECT_EQ(total, Queued());
    }
    EXPECT_EQ(0u, linkReadAhead.buffered());
    EXPECT_EQ(frames, TakeAll());
  }
}

// The blocks of a pass count against the bound before they are put: a
// further frame is read only while the ring and the pass hold at most the
// bound. The ring holds one block first; the link has five frames of 14
// bytes.
TEST_F(FramePass, FurtherFramesOnlyWhileTheRingAndThePassAreWithinTheBound) {
  struct Case {
    const char *name;
    size_t held;  // bytes of the block in the ring before the pass
    int queued;
    uint32_t released;
  };
  const size_t bound = kRxQueueByteBound;
  const Case cases[] = {
      {"two frames reach the bound exactly: a third is read", bound - 28, 3, 0},
      {"two frames pass the bound by a byte: no third", bound - 27, 2, 0},
      {"the ring alone at the bound: the first frame and one more", bound - 14,
       2, 0},
      {"the ring a byte beyond it: the first frame only, and the ring's block "
       "goes before it is made",
       bound + 1, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes held = FakeRouter::Frame(0, 1, {}, 1000);
    encode_be32(held.data() + 4, static_cast<uint32_t>(c.held - kHeaderSize));
    void *block = malloc(kHeaderSize);
    memcpy(block, held.data(), kHeaderSize);
    ASSERT_EQ(0, mqueue_put(&rxQueue, block));
    ASSERT_EQ(c.held, RingHeldBytes(&rxQueue));
    uint32_t before = ringOverwriteCount.Load(MemoryOrder::kSeqCst);

    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 5; ++i) frames.push_back(PatternFrame(i, 2));
    Send(Join(frames));
    int queued = -1, passReads = -1;
    EXPECT_EQ(Pass::kFrame, RunPass(kFramesPerPass, &queued, &passReads));
    EXPECT_EQ(c.queued, queued);
    EXPECT_EQ(c.released,
              ringOverwriteCount.Load(MemoryOrder::kSeqCst) - before);
    EXPECT_LE(RingHeldBytes(&rxQueue), bound + 14)
        << "at most one block beyond the bound";
    EXPECT_EQ(static_cast<size_t>(5 - c.queued) * 14, linkReadAhead.buffered());

    // The held block (only its header is real) comes out first, or its
    // emptied slot does; then every frame, whole and in order, the rest
    // after further passes.
    void *first = mqueue_tryget(&rxQueue);
    EXPECT_EQ(c.released == 0, first != nullptr);
    free(first);
    for (int left = 5 - c.queued; left > 0; left -= queued) {
      ASSERT_EQ(Pass::kFrame, RunPass(kFramesPerPass, &queued, &passReads));
      ASSERT_GT(queued, 0);
      EXPECT_EQ(0, passReads);
    }
    EXPECT_EQ(frames, TakeAll());
  }
}

// Frames of mixed sizes, some longer than the read-ahead buffer (their rest
// is read straight into the block) and some cut across reads: each pass
// goes on only with frames that are wholly read ahead, and all come out
// whole and in order.
TEST_F(FramePass, LargeAndSplitFramesComeOutWholeAcrossPasses) {
  const size_t sizes[] = {2, 3000, 7000,  1, 20000, 5, 6, kReadAheadSize, 9000,
                          4, 8180, 40000, 0, 100,   7};
  std::vector<Bytes> frames;
  for (size_t i = 0; i < sizeof sizes / sizeof *sizes; ++i) {
    frames.push_back(PatternFrame(static_cast<uint32_t>(i), sizes[i]));
  }
  Send(Join(frames));
  std::vector<Bytes> out;
  for (int passes = 0; out.size() < frames.size() && passes < 100; ++passes) {
    int queued = -1, passReads = -1;
    ASSERT_EQ(Pass::kFrame, RunPass(kFramesPerPass, &queued, &passReads));
    ASSERT_GT(queued, 0);
    ASSERT_LE(queued, kFramesPerPass);
    std::vector<Bytes> taken = TakeAll();
    ASSERT_EQ(static_cast<size_t>(queued), taken.size());
    for (size_t i = 1; i < taken.size(); ++i) {
      EXPECT_LE(taken[i].size(), kReadAheadSize)
          << "a frame after a pass's first was wholly read ahead";
    }
    out.insert(out.end(), taken.begin(), taken.end());
  }
  EXPECT_EQ(frames, out);
}

// A frame cut short by the sender: the whole frames before it go into the
// ring, the piece stays read ahead, and its rest completes it in the next
// pass.
TEST_F(FramePass, APartialFrameWaitsReadAheadForItsRest) {
  std::vector<Bytes> frames = {PatternFrame(0, 3), PatternFrame(1, 3),
                               PatternFrame(2, 300)};
  Bytes all = Join(frames);
  const size_t cut = all.size() - 200;
  Send(Bytes(all.begin(), all.begin() + static_cast<long>(cut)));
  int queued = -1, passReads = -1;
  EXPECT_EQ(Pass::kFrame, RunPass(kFramesPerPass, &queued, &passReads));
  EXPECT_EQ(2, queued);
  EXPECT_EQ(cut - 2 * frames[0].size(), linkReadAhead.buffered());
  Send(Bytes(all.begin() + static_cast<long>(cut), all.end()));
  EXPECT_EQ(Pass::kFrame, RunPass(kFramesPerPass, &queued, &passReads));
  EXPECT_EQ(1, queued);
  EXPECT_EQ(frames, TakeAll());
}

// A pass that meets a failure after frames it has read puts those frames
// and reports the failure; one whose first read fails puts nothing.
TEST_F(FramePass, AFailureAfterFramesStillDeliversThem) {
  struct Case {
    const char *name;
    Bytes tail;  // after two whole frames
    Pass pass;
  };
  Bytes badMagic = FakeRouter::Frame(0, 1, {eNotify}, 9, 0xDE, 0x00);
  Bytes tooLong = FakeRouter::Frame(0, 1, {}, 9);
  encode_be32(tooLong.data() + 4, kMaxPayload + 1);
  const Case cases[] = {
      {"a rejected header", badMagic, Pass::kRejected},
      {"an untrusted length", tooLong, Pass::kReadFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> frames = {PatternFrame(0, 3), PatternFrame(1, 4)};
    Bytes all = Join(frames);
    all.insert(all.end(), c.tail.begin(), c.tail.end());
    Send(all);
    int queued = -1, passReads = -1;
    EXPECT_EQ(c.pass, RunPass(kFramesPerPass, &queued, &passReads));
    EXPECT_EQ(2, queued);
    EXPECT_EQ(frames, TakeAll());
    linkReadAhead.pos = linkReadAhead.end = 0;
  }

  // The stream ends in the middle of a header: nothing to put.
  Bytes piece = PatternFrame(5, 3);
  piece.resize(7);
  Send(piece);
  shutdown(fds_[1], SHUT_WR);
  int queued = -1, passReads = -1;
  EXPECT_EQ(Pass::kReadFailed, RunPass(kFramesPerPass, &queued, &passReads));
  EXPECT_EQ(0, queued);
  EXPECT_EQ(0, Queued());
}

// The fill of the read-ahead buffer retries one interrupted or refused read
// after each read that brought bytes, also when bytes came before the
// interruption; a second one in a row, with nothing between, fails the
// pass, and nothing of the frame is put.
TEST_F(FramePass, AnInterruptedFillIsRetriedOnceAfterEachProgress) {
  struct Case {
    const char *name;
    std::vector<int> answers;
    Pass pass;
  };
  const Case cases[] = {
      {"interrupted before any byte", {-EINTR}, Pass::kFrame},
      {"refused before any byte", {-EAGAIN}, Pass::kFrame},
      {"bytes, then interrupted", {5, -EINTR}, Pass::kFrame},
      {"bytes, interrupted, bytes, refused",
       {5, -EINTR, 3, -EAGAIN},
       Pass::kFrame},
      {"interrupted twice in a row", {-EINTR, -EINTR}, Pass::kReadFailed},
      {"bytes, then interrupted and refused",
       {5, -EINTR, -EAGAIN},
       Pass::kReadFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = PatternFrame(3, 30);
    Send(frame);
    readScript = c.answers;
    readScriptPos = 0;
    int queued = -1, passReads = -1;
    EXPECT_EQ(c.pass, RunPass(kFramesPerPass, &queued, &passReads));
    EXPECT_EQ(c.answers.size(), readScriptPos);
    if (c.pass == Pass::kFrame) {
      EXPECT_EQ(std::vector<Bytes>{frame}, TakeAll());
    } else {
      EXPECT_EQ(0, Queued());
      // What the failed pass left: read ahead, and in the socket.
      linkReadAhead.pos = linkReadAhead.end = 0;
      uint8_t rest[64];
      while (read(fds_[0], rest, sizeof rest) > 0) {
      }
    }
  }
}

}  // namespace
