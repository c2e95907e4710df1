// The bare relay: the least a router of these frames can do on this kernel,
// the reference every bus figure is divided by. One epoll loop, blocking
// sockets, frames forwarded by dst with plain reads and writes; a run of
// complete frames to one destination leaves in one write. No checks beyond
// what forwarding needs, no queues: a destination that cannot take a write
// holds the loop, which is the relay's whole flow control.
//
// Registration is the bus's own request (a frame to 0 whose payload is 0 and
// a group id), answered with 6F DE, so that clients know when they can be
// reached.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kBuf = 256 * 1024;
constexpr int kMaxFd = 1024;

struct Conn {
  bool open = false;
  int id = -1;
  uint8_t *buf = nullptr;
  size_t cap = 0, len = 0;
};

Conn conns[kMaxFd];
int idToFd[256];
bool member[256][kMaxFd];  // group id, fd
volatile sig_atomic_t stopping = 0;

uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
         (uint32_t(p[2]) << 8) | p[3];
}

void WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the reader of fd is gone; its end comes later
    p += w;
    n -= size_t(w);
  }
}

void Forward(int from, uint8_t dst, const uint8_t *p, size_t n) {
  if (dst < 128) {
    int fd = idToFd[dst];
    if (fd >= 0 && fd != from) WriteAll(fd, p, n);
    return;
  }
  for (int fd = 0; fd < kMaxFd; fd++)
    if (fd != from && conns[fd].open && conns[fd].id >= 0 &&
        (dst == 254 || member[dst][fd]))
      WriteAll(fd, p, n);
}

void Register(int fd, const uint8_t *frame) {
  Conn &c = conns[fd];
  c.id = frame[2];
  idToFd[c.id] = fd;
  if (frame[13] != 254) member[frame[13]][fd] = true;
  uint8_t reply[14] = {0xDE, 0x6F, 0, frame[2], 0, 0, 0, 2};
  memcpy(reply + 8, frame + 8, 4);
  reply[12] = 0x6F;
  reply[13] = 0xDE;
  WriteAll(fd, reply, sizeof reply);
}

void Drop(int ep, int fd) {
  Conn &c = conns[fd];
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  if (c.id >= 0 && idToFd[c.id] == fd) idToFd[c.id] = -1;
  for (int g = 128; g < 256; g++) member[g][fd] = false;
  free(c.buf);
  c = Conn();
  close(fd);
}

void Readable(int ep, int fd) {
  Conn &c = conns[fd];
  if (c.cap - c.len < kBuf / 4) {
    c.cap *= 2;
    c.buf = static_cast<uint8_t *>(realloc(c.buf, c.cap));
  }
  ssize_t r = read(fd, c.buf + c.len, c.cap - c.len);
  if (r < 0 && errno == EINTR) return;
  if (r <= 0) {
    Drop(ep, fd);
    return;
  }
  c.len += size_t(r);
  size_t pos = 0;
  while (c.len - pos >= kHeader) {
    const uint8_t *h = c.buf + pos;
    size_t frame = kHeader + Be32(h + 4);
    if (c.len - pos < frame) break;
    if (h[3] == 0) {
      if (frame == kHeader + 2 && h[12] == 0) Register(fd, h);
      pos += frame;
      continue;
    }
    // Extend the run while the next complete frame goes to the same place.
    size_t end = pos + frame;
    while (c.len - end >= kHeader && c.buf[end + 3] == h[3]) {
      size_t next = kHeader + Be32(c.buf + end + 4);
      if (c.len - end < next) break;
      end += next;
    }
    Forward(fd, h[3], h, end - pos);
    pos = end;
  }
  memmove(c.buf, c.buf + pos, c.len - pos);
  c.len -= pos;
  if (c.len > 0 && c.len >= kHeader) {
    size_t frame = kHeader + Be32(c.buf + 4);
    while (c.cap < frame + kBuf / 4) {
      c.cap *= 2;
      c.buf = static_cast<uint8_t *>(realloc(c.buf, c.cap));
    }
  }
}

void OnSignal(int) {
  stopping = 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || strcmp(argv[1], "--socket") != 0) {
    fprintf(stderr, "usage: bare_relay --socket PATH\n");
    return 2;
  }
  const char *path = argv[2];
  for (int &fd : idToFd) fd = -1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, path);
  unlink(path);
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(lfd, 128) != 0) {
    perror("bare_relay: bind");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  epoll_event evs[64];
  while (!stopping) {
    int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == lfd) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (c >= kMaxFd) {
          close(c);
          continue;
        }
        conns[c].open = true;
        conns[c].cap = kBuf;
        conns[c].buf = static_cast<uint8_t *>(malloc(kBuf));
        ev.events = EPOLLIN;
        ev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
      } else if (conns[fd].open) {
        Readable(ep, fd);
      }
    }
  }
  unlink(path);
  return 0;
}
