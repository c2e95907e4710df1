// rareroz's intake on arbitrary bytes. A router runs in this process on a
// temporary socket; each input is the whole byte stream of one connection
// (after a mode byte), optionally after a valid registration, so that both
// the registering and the registered paths see hostile frames. After the
// stream the client half-closes: the router must then close the
// connection, and it must go on routing for a registered bystander. A
// router that stops answering is a finding.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "options.h"
#include "router.h"

namespace {

constexpr uint8_t kBystander = 127;
constexpr uint8_t kGroup = 130;
constexpr int kAnswerMs = 5000;

std::string busPath;
int bystander = -1;
rareroz::Router *router = nullptr;  // reachable to the end: never freed

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

// poll() and recv() restarted after signals: libFuzzer's time-out alarm
// interrupts them.
int PollIn(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool RecvAll(int fd, uint8_t *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (PollIn(fd, kAnswerMs) != 1) return false;
    ssize_t r = recv(fd, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

void *RunRouter(void *arg) {
  static_cast<rareroz::Router *>(arg)->Run();
  return nullptr;
}

int Connect() {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, busPath.c_str(), busPath.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    Fail("cannot connect to the router");
  return fd;
}

void SendAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the router closed on bad input: fine
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads until end of stream; false when the router stays silent too long.
bool ReadToEnd(int fd) {
  uint8_t buf[4096];
  for (;;) {
    if (PollIn(fd, kAnswerMs) == 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void Frame(std::vector<uint8_t> *out, uint8_t src, uint8_t dst,
           const std::vector<uint8_t> &payload) {
  size_t len = payload.size();
  const uint8_t h[12] = {0xDE,         0x6F, src, dst, 0, 0, uint8_t(len >> 8),
                         uint8_t(len), 0,    0,   0,   0};
  out->insert(out->end(), h, h + 12);
  out->insert(out->end(), payload.begin(), payload.end());
}

// Reads one frame from the bystander within the answer time.
bool BystanderGets(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  return RecvAll(bystander, buf.data(), bytes);
}

void DrainBystander() {
  uint8_t buf[4096];
  while (recv(bystander, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void StartOnce() {
  if (!busPath.empty()) return;
  char tmpl[] = "/tmp/cvfuzzXXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  busPath = std::string(tmpl) + "/bus.sock";
  InitTrace("fuzz");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  rareroz::Options options;
  options.socketPath = busPath.c_str();
  options.logMask = 0;
  options.logSink = TRACE_OUT_NONE;
  options.quietTimeMs = 0;
  // The router outlives every input and runs until the process ends: it is
  // never destroyed, since its thread may still be routing while exit runs
  // the destructors of static objects.
  router = new rareroz::Router(options);
  ByteBuffer error = {};
  if (!router->Start(&error)) Fail(error.String());
  error.Release();
  pthread_t t;
  if (pthread_create(&t, nullptr, RunRouter, router) != 0) Fail("thread");
  pthread_detach(t);
  bystander = Connect();
  std::vector<uint8_t> req;
  Frame(&req, kBystander, 0, {0, kGroup});
  SendAll(bystander, req.data(), req.size());
  if (!BystanderGets(14)) Fail("bystander not registered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StartOnce();
  if (size == 0) return 0;
  // Byte 0 chooses: bit 0 set, a registration of module 1 + (byte >> 1) %
  // 120 comes first. The rest is the stream.
  std::vector<uint8_t> stream;
  if (data[0] & 1) {
    Frame(&stream, static_cast<uint8_t>(1 + (data[0] >> 1) % 120), 0,
          {0, kGroup});
  }
  stream.insert(stream.end(), data + 1, data + size);

  int fd = Connect();
  SendAll(fd, stream.data(), stream.size());
  shutdown(fd, SHUT_WR);
  if (!ReadToEnd(fd)) Fail("the router kept a half-closed connection open");
  close(fd);

  // The router still routes: a frame from a fresh, registered module to the
  // bystander arrives whole.
  DrainBystander();
  int probe = Connect();
  std::vector<uint8_t> hello;
  Frame(&hello, 126, 0, {0, 254});
  SendAll(probe, hello.data(), hello.size());
  uint8_t reply[14];
  if (!RecvAll(probe, reply, sizeof reply)) Fail("no registration reply");
  std::vector<uint8_t> ping;
  Frame(&ping, 126, kBystander, {0x64, 1});
  SendAll(probe, ping.data(), ping.size());
  // Frames of the input addressed to the bystander may come first.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    uint8_t h[12];
    if (!RecvAll(bystander, h, 12)) Fail("the router stopped routing");
    size_t len = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) |
                 (size_t(h[6]) << 8) | h[7];
    std::vector<uint8_t> body(len);
    if (len > 0 && !RecvAll(bystander, body.data(), len))
      Fail("a routed frame was cut");
    seen = h[2] == 126 && len == 2 && body[0] == 0x64;
  }
  if (!seen) Fail("the probe frame never arrived");
  close(probe);
  return 0;
}
