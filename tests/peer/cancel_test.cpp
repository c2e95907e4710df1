// A module thread cancelled while it sends: the link stays usable.
//
// The fixture is a router that answers the registration and then stops
// reading, so that a large send blocks with the link's send lock held; the
// test cancels the sender there, lets the router read again, and checks that
// the frame went out whole, that the lock is free, that the cancel still took
// effect once the library was done, and that the next send goes through.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
using corvane_test::RunInChild;
using corvane_test::WaitUntil;

// Accepts one module, answers its one registration request with a success,
// and reads nothing more until Resume(); from then on it reads everything.
class StallingRouter {
 public:
  StallingRouter() {
    char dirTemplate[] = "/tmp/corvane-cancel-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    path_ = dir_ + "/bus.sock";
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    bind(listenFd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    listen(listenFd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // A failed case ends the process before this, with the thread blocked.
  ~StallingRouter() {
    Resume();
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  const char *path() const { return path_.c_str(); }

  // Bytes the module has written that the router has not read yet.
  int Unread() {
    int fd = conn_.load();
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
  }

  void Resume() {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = true;
    cv_.notify_all();
  }

  bool WaitForBytes(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return in_.size() >= count; });
  }

  Bytes Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_;
  }

 private:
  void Serve() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint8_t request[14];
    size_t got = 0;
    while (got < sizeof request) {
      ssize_t n = read(fd, request + got, sizeof request - got);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    Bytes reply = FakeRouter::Frame(0, 0, {0x6F, 0xDE});
    if (write(fd, reply.data(), reply.size()) !=
        static_cast<ssize_t>(reply.size()))
      return;
    conn_.store(fd);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return reading_; });
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      in_.insert(in_.end(), buf.begin(), buf.begin() + n);
      cv_.notify_all();
    }
    conn_.store(-1);
    close(fd);
  }

  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  std::atomic<int> conn_{-1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  Bytes in_;
};

constexpr int kLargePayload = 1 << 20;
constexpr uint8_t kGroup = 0x80;

// The senders a module thread may be cancelled in, each sending a payload
// of about kLargePayload bytes to kGroup.
struct Sender {
  const char *name;
  int (*send)(const uint8_t *bytes);
};

int SendRaw(const uint8_t *bytes) {
  return MsgSend(bytes, kGroup, kLargePayload);
}

int SendCommand(const uint8_t *bytes) {
  return sendIpcMsg(1, kGroup, eNotify, bytes + 4, kLargePayload - 4);
}

// A configuration of 20 values of 60000 bytes each.
int SendConfiguration(const uint8_t *bytes) {
  config_object_t config;
  create_config_object(&config);
  config.initConfig(&config, kGroup, eSet);
  std::string value(reinterpret_cast<const char *>(bytes), 60000);
  for (int i = 0; i < 20; ++i) {
    config.addConfig(&config, "node", ("p" + std::to_string(i)).c_str(),
                     value.c_str());
  }
  int rc = config.sendConfig(&config);
  config.clearConfig(&config);
  return rc;
}

struct Cancelled {
  const Sender *sender;
  std::vector<uint8_t> payload;
  int result = 99;
  bool ranOn = false;  // it went past its next cancellation point
};

void *SendThenCheckCancel(void *arg) {
  Cancelled *c = static_cast<Cancelled *>(arg);
  c->result = c->sender->send(c->payload.data());
  pthread_testcancel();
  c->ranOn = true;
  return nullptr;
}

void CancelInTheMiddleOfABlockedSend(const Sender &sender) {
  StallingRouter router;
  const uint8_t groups[] = {kGroup};
  InitLibParams(1, groups, 1, router.path());
  ModulePeerStart();

  Cancelled c;
  c.sender = &sender;
  c.payload.assign(kLargePayload, 0x5A);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, SendThenCheckCancel, &c));
  // Blocked for good: part of the frame sits in the router's socket, the
  // rest cannot follow, and the sender holds the link's send lock.
  ASSERT_TRUE(WaitUntil(10000, [&] {
    if (router.Unread() == 0) return false;
    if (pthread_mutex_trylock(&sendMutex) != 0) return true;
    pthread_mutex_unlock(&sendMutex);
    return false;
  }));
  ASSERT_EQ(0, pthread_cancel(thread));
  router.Resume();
  ASSERT_EQ(0, pthread_join(thread, nullptr));

  EXPECT_EQ(0, c.result) << "the frame being written was finished";
  EXPECT_FALSE(c.ranOn) << "the cancel took effect after the send";
  ASSERT_EQ(0, pthread_mutex_trylock(&sendMutex)) << "the lock is free";
  pthread_mutex_unlock(&sendMutex);

  // The next send, from another thread, goes out within a generous bound;
  // when the link is stuck it never does, and the process ends here.
  std::atomic<int> next{99};
  std::thread follower([&] {
    const uint8_t payload[] = {eGet};
    next.store(MsgSend(payload, kGroup, 1));
  });
  if (!router.WaitForBytes(kHeaderSize, 10000)) {
    ADD_FAILURE() << "nothing came after the cancel";
    fflush(nullptr);
    _exit(1);
  }
  const uint32_t firstLen = decode_be32(router.Received().data() + 4);
  EXPECT_GE(firstLen, static_cast<uint32_t>(kLargePayload));
  const size_t firstFrame = kHeaderSize + firstLen;
  if (!router.WaitForBytes(firstFrame + kHeaderSize + 1, 10000)) {
    ADD_FAILURE() << "the link is stuck after the cancel";
    fflush(nullptr);
    _exit(1);
  }
  follower.join();
  EXPECT_EQ(0, next.load());

  Bytes wire = router.Received();
  ASSERT_EQ(firstFrame + kHeaderSize + 1, wire.size());
  EXPECT_EQ(0xDE, wire[firstFrame]) << "the next frame follows the whole one";
  EXPECT_EQ(eGet, wire[firstFrame + kHeaderSize]);
  EXPECT_EQ(decode_be32(wire.data() + 8) + 1,
            decode_be32(wire.data() + firstFrame + 8));
  ModulePeerStop();
  FreeLibParams();
}

TEST(Cancellation, ASenderCancelledWhileBlockedLeavesTheLinkWorking) {
#if defined(__SANITIZE_ADDRESS__)
  // The C library's cancellation jumps from its unwinder straight to the
  // clean-up, by a jump AddressSanitizer does not see; the plain and the
  // ThreadSanitizer runs have the test.
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation's jump";
#endif
  const Sender senders[] = {
      {"MsgSend", SendRaw},
      {"sendIpcMsg", SendCommand},
      {"sendConfig", SendConfiguration},
  };
  for (const Sender &sender : senders) {
    SCOPED_TRACE(sender.name);
    EXPECT_EQ(0, RunInChild([&] { CancelInTheMiddleOfABlockedSend(sender); }));
  }
}

}  // namespace
