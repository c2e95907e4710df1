// Senders and receivers on one link: receiving never waits for a sender
// that the router does not drain, and senders that the full socket holds up
// still put each frame on the wire whole, unmixed, in order of its number.
//
// The router here is a socket of the test's own: it answers the
// registration and then reads nothing until the test drains it, so that the
// module's socket fills.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "fake_router.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;
using corvane_test::NowMs;
using corvane_test::QueuedMessages;
using corvane_test::WaitUntil;

bool ReadExactly(int fd, uint8_t *buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

class SilentRouter {
 public:
  SilentRouter() {
    char tmpl[] = "/tmp/corvane-silent-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/bus.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(0,
              bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(listen_, 1));
    accepter_ = std::thread([this] {
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // A small receive buffer: the module's socket fills soon.
      int small = 4096;
      setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      uint8_t request[kHeaderSize + 2];
      if (ReadExactly(conn_, request, sizeof request)) {
        Bytes ok = FakeRouter::Success().bytes;
        EXPECT_EQ(ssize_t(ok.size()), write(conn_, ok.data(), ok.size()));
      }
    });
  }
  ~SilentRouter() {
    if (accepter_.joinable()) accepter_.join();
    close(conn_);
    close(listen_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const char *path() const { return path_.c_str(); }
  // After the module's start: the registration has been answered.
  void Registered() { accepter_.join(); }
  bool Send(const Bytes &frame) {
    return write(conn_, frame.data(), frame.size()) == ssize_t(frame.size());
  }
  // The next frame the module wrote, header and payload.
  Bytes ReadFrame() {
    Bytes frame(kHeaderSize);
    if (!ReadExactly(conn_, frame.data(), kHeaderSize)) return Bytes();
    frame.resize(kHeaderSize + decode_be32(frame.data() + 4));
    if (!ReadExactly(conn_, frame.data() + kHeaderSize,
                     frame.size() - kHeaderSize))
      return Bytes();
    return frame;
  }

 private:
  std::string dir_, path_;
  int listen_ = -1;
  int conn_ = -1;
  std::thread accepter_;
};

void StartModule(SilentRouter &router) {
  const uint8_t groups[] = {0x80};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();
  router.Registered();
}

void StopModule() {
  ModulePeerStop();
  FreeLibParams();
}

// A payload of size bytes whose pattern tells its sender and every offset.
Bytes Pattern(uint8_t sender, size_t size) {
  Bytes payload(size);
  payload[0] = eNotify;
  for (size_t i = 1; i < size; ++i) {
    payload[i] = static_cast<uint8_t>(sender * 101u + i * 13u + (i >> 11));
  }
  return payload;
}

constexpr size_t kLargePayload = 1024 * 1024;

// Whoever reads the link for the module (a take standing in for the reader,
// or the reader thread itself) gets a frame the router sends while a large
// frame of the module's is stuck half-way out.
TEST(SendReceive, ReceivingGoesOnWhileASenderIsHeldUp) {
  struct Case {
    const char *name;
    bool byTake;
  };
  for (const Case &c : {Case{"a take reads the link", true},
                        Case{"the reader thread reads it", false}}) {
    SCOPED_TRACE(c.name);
    SilentRouter router;
    StartModule(router);
    const Bytes payload = Pattern(1, kLargePayload);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      EXPECT_EQ(0, MsgSend(payload.data(), 2, int(payload.size())));
      sent = true;
    });
    // Held up: far more than both sockets' buffers is left to write.
    usleep(200 * 1000);
    EXPECT_FALSE(sent.load());

    const Bytes incoming = FakeRouter::Frame(2, 1, {eGet, 7}, 5);
    ASSERT_TRUE(router.Send(incoming));
    if (c.byTake) {
      void *msg = TimedGetMsgFromQueue(2);
      EXPECT_NE(nullptr, msg);
      if (msg != nullptr) {
        EXPECT_EQ(0, memcmp(msg, incoming.data(), incoming.size()));
      }
      free(msg);
    } else {
      EXPECT_TRUE(WaitUntil(2000, [] { return QueuedMessages() == 1; }));
    }
    EXPECT_FALSE(sent.load());

    Bytes out = router.ReadFrame();
    sender.join();
    ASSERT_EQ(kHeaderSize + kLargePayload, out.size());
    EXPECT_EQ(0,
              memcmp(out.data() + kHeaderSize, payload.data(), payload.size()));
    StopModule();
  }
}

// Small frames sent until the socket is full, then more behind them: the
// sends that the full socket refused wait and go out with the numbers they
// were given, so the router sees every number once, in a row. Two senders
// of large frames held up together, then released, put each frame whole and
// unmixed; their numbers follow on.
TEST(SendReceive, SendersHeldUpByAFullSocketKeepFramesWholeAndNumbered) {
  SilentRouter router;
  StartModule(router);
  const Bytes small = Pattern(9, 100);
  constexpr int kSmall = 4000;  // 448 KiB: beyond both buffers
  std::atomic<int> smallSent{0};
  std::thread smallSender([&] {
    for (int i = 0; i < kSmall; ++i) {
      EXPECT_EQ(0, MsgSend(small.data(), 2, int(small.size())));
      ++smallSent;
    }
  });
  usleep(200 * 1000);
  EXPECT_LT(smallSent.load(), kSmall);  // the socket is full

  std::vector<Bytes> large = {Pattern(1, kLargePayload),
                              Pattern(2, kLargePayload)};
  std::vector<std::thread> largeSenders;
  for (const Bytes &p : large) {
    largeSenders.emplace_back(
        [&p] { EXPECT_EQ(0, MsgSend(p.data(), 3, int(p.size()))); });
  }
  usleep(100 * 1000);

  std::vector<Bytes> got;
  for (int i = 0; i < kSmall + 2; ++i) {
    Bytes f = router.ReadFrame();
    if (f.empty()) break;
    got.push_back(std::move(f));
  }
  smallSender.join();
  for (std::thread &t : largeSenders) t.join();
  ASSERT_EQ(size_t(kSmall + 2), got.size());
  const uint32_t first = decode_be32(got[0].data() + 8);
  int larges = 0;
  bool seen[2] = {false, false};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes &f = got[i];
    EXPECT_EQ(first + uint32_t(i), decode_be32(f.data() + 8));
    EXPECT_EQ(kMagic0, f[0]);
    EXPECT_EQ(kMagic1, f[1]);
    if (f[3] == 2) {
      ASSERT_EQ(kHeaderSize + small.size(), f.size());
      EXPECT_EQ(0, memcmp(f.data() + kHeaderSize, small.data(), small.size()));
      continue;
    }
    ASSERT_EQ(3, f[3]);
    ASSERT_EQ(kHeaderSize + kLargePayload, f.size());
    int which =
        memcmp(f.data() + kHeaderSize, large[0].data(), kLargePayload) == 0 ? 0
        : memcmp(f.data() + kHeaderSize, large[1].data(), kLargePayload) == 0
            ? 1
            : -1;
    ASSERT_NE(-1, which) << "a large frame mixed or cut";
    EXPECT_FALSE(seen[which]);
    seen[which] = true;
    ++larges;
  }
  EXPECT_EQ(2, larges);
  StopModule();
}

}  // namespace
