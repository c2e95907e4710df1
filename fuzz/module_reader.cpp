// A module's reader on arbitrary bytes from the router's side. A fake router
// thread accepts the module's connection, answers its registration and then
// writes the input (after a mode byte). The module takes either with takes
// that do not wait (the reader thread reads the link) or, while frames are
// still to come, with blocking takes (which read the link themselves); it must
// hand out exactly the
// frames that a plain reading of the stream gives (whole frames with the magic,
// at most 16 MiB, up to the first fault), each as a block of 12 + msg_len
// bytes; after a fault it must notice the failed link (GetModuleLoop 0). Then
// it stops while the stream is still open, as a module does, and the router
// closes. It must never hang, crash or leak. (A stream that ends makes the
// reader park until the stop, which costs a pause per input: the end of stream
// is left to the hostile-input tests.)
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"

namespace {

constexpr uint8_t kModule = 5;
constexpr uint8_t kGroup = 130;
constexpr uint32_t kFrameLimit = 16u << 20;

int listenFd = -1;

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

struct Feed {
  const uint8_t *data;
  size_t size;
};

bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void *FakeRouter(void *arg) {
  const Feed *feed = static_cast<const Feed *>(arg);
  int fd;
  do {
    fd = accept(listenFd, nullptr, nullptr);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail("accept");
  // recv() restarted after signals: libFuzzer's time-out alarm interrupts
  // it.
  uint8_t req[14];
  size_t have = 0;
  while (have < sizeof req) {
    ssize_t r = recv(fd, req + have, sizeof req - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Fail("no registration request");
    have += static_cast<size_t>(r);
  }
  const uint8_t ok[14] = {0xDE, 0x6F,   0,      kModule, 0,       0,    0,
                          2,    req[8], req[9], req[10], req[11], 0x6F, 0xDE};
  WriteAll(fd, ok, sizeof ok);
  WriteAll(fd, feed->data, feed->size);
  // Open until the module has stopped (its stop shuts the link down).
  uint8_t sink[256];
  for (;;) {
    ssize_t r = recv(fd, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  close(fd);
  return nullptr;
}

// The frames a correct reader delivers from the stream: whole frames with
// the magic and a payload within the limit, up to the first fault. *fault
// tells whether a wrong magic or an over-long length follows them (the link
// then fails) rather than the end of the input or a part of a frame.
std::vector<std::vector<uint8_t>> Expected(const uint8_t *d, size_t n,
                                           bool *fault) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  *fault = false;
  while (n - at >= 12) {
    if (d[at] != 0xDE || d[at + 1] != 0x6F) {
      *fault = true;
      break;
    }
    uint32_t len = decode_be32(d + at + 4);
    if (len > kFrameLimit) {
      *fault = true;
      break;
    }
    if (n - at - 12 < len) break;
    out.emplace_back(d + at, d + at + 12 + len);
    at += 12 + len;
  }
  return out;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SetUpOnce() {
  if (listenFd >= 0) return;
  char tmpl[] = "/tmp/cvfuzzXXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  std::string path = std::string(tmpl) + "/bus.sock";
  listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  if (bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 1) != 0)
    Fail("listen");
  InitTrace("fuzz");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  InitLibParams(kModule, &kGroup, 1, path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUpOnce();
  // Message trace lines are formatted for every frame (their arguments
  // read), but written nowhere.
  logOpt.mask = TRACE_ERR | TRACE_WARN | TRACE_INFO;
  logOpt.sink = TRACE_OUT_NONE;
  // Byte 0 chooses: bit 0 clear, the rest goes out as it is; set, every
  // frame in it gets the magic and a length that fits what follows, so that
  // long runs of whole frames are read (a raw input mostly fails at its
  // first header, and the failed link then costs the reader's pause).
  // Bit 1 set: the module takes with a blocking take while frames are
  // still to come, so that the take reads the link itself; clear, it only
  // looks with takes that do not wait, and the reader thread reads.
  if (size == 0) return 0;
  const bool blocking = (data[0] & 2) != 0;
  std::vector<uint8_t> stream(data + 1, data + size);
  if (data[0] & 1) {
    size_t at = 0;
    while (stream.size() - at >= 12) {
      stream[at] = 0xDE;
      stream[at + 1] = 0x6F;
      size_t room = stream.size() - at - 12;
      uint32_t len = decode_be32(&stream[at + 4]);
      if (len > room) {
        len = static_cast<uint32_t>(len % (room + 1));
        encode_be32(&stream[at + 4], len);
      }
      at += 12 + len;
    }
  }
  data = stream.data();
  size = stream.size();
  Feed feed{data, size};
  pthread_t router;
  if (pthread_create(&router, nullptr, FakeRouter, &feed) != 0) Fail("thread");
  uint32_t overwrites = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  bool fault = false;
  std::vector<std::vector<uint8_t>> want = Expected(data, size, &fault);
  ModulePeerStart();

  std::vector<std::vector<uint8_t>> got;
  auto take = [&got, &want, blocking]() {
    void *m = blocking && got.size() < want.size() ? TimedGetMsgFromQueue(1)
                                                   : GetMsgFromQueueNoWait();
    if (m == nullptr) return false;
    const uint8_t *f = static_cast<const uint8_t *>(m);
    got.emplace_back(f, f + 12 + decode_be32(f + 4));
    free(m);
    return true;
  };
  int64_t deadline = NowMs() + 10000;
  int64_t lastTake = NowMs();
  for (;;) {
    if (take()) {
      lastTake = NowMs();
      continue;
    }
    if (got.size() > want.size())
      Fail("the module handed out more frames than the stream holds");
    if (got.size() == want.size() && (!fault || !GetModuleLoop())) break;
    // After an overwrite fewer frames come out; wait until none comes.
    if (ringOverwriteCount.Load(MemoryOrder::kSeqCst) != overwrites &&
        NowMs() - lastTake > 200)
      break;
    if (NowMs() > deadline) Fail("the module never took the whole stream");
    usleep(100);
  }
  ModulePeerStop();
  pthread_join(router, nullptr);
  if (ringOverwriteCount.Load(MemoryOrder::kSeqCst) == overwrites &&
      got != want)
    Fail("the module handed out other frames than the stream holds");
  return 0;
}
