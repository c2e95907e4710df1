// The bare client of the bare relay: what a receiver can do at best on this
// kernel. Blocking socket, no reader thread, one write per frame sent, large
// reads cut into frames.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport.h"

namespace {

// Bytes in front of each payload: 0xDE, 0x6F, source id, destination id, then payload length and
// sequence number, both 32-bit big-endian.
constexpr size_t kHeader = 12;
constexpr size_t kReadChunk = 256 * 1024;

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. Bytes 00 00 01 02 give 258.
uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
         (uint32_t(p[2]) << 8) | p[3];
}

void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A stream socket may take only part of the data, so the loop goes on from where the last write
// stopped.
bool WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

class BareTransport : public Transport {
 public:
  ~BareTransport() override {
    if (fd_ >= 0) close(fd_);
    free(in_);
    free(out_);
  }

  // The first memory reading comes before the buffers and the socket exist, so what they make
  // resident counts towards the difference. On a false return the destructor still releases
  // whatever was set up.
  bool Connect(const TransportConfig &cfg) override {
    rssBeforeConnect = ReadSelfRss();
    id_ = uint8_t(cfg.moduleId);
    inCap_ = kReadChunk * 2;
    in_ = static_cast<uint8_t *>(malloc(inCap_));
    outCap_ = 64 * 1024;
    out_ = static_cast<uint8_t *>(malloc(outCap_));
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The same buffer sizes as the library's link.
    int snd = 65536, rcv = 131072;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes.
    if (cfg.socketPath.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, cfg.socketPath.c_str(), cfg.socketPath.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
      return false;
    std::vector<int> groups = cfg.groups;
    if (groups.empty()) groups.push_back(254);
    // Groups are registered one by one with destination 0, each waiting without limit for its
    // acknowledgement, whose payload must begin with the header's first two bytes swapped.
    for (int g : groups) {
      uint8_t req[2] = {0, uint8_t(g)};
      if (!SendFrame(0, req, 2)) return false;
      uint8_t reply[64];
      long n = ReceiveFrame(reply, sizeof reply, -1, nullptr);
      if (n < 2 || reply[0] != 0x6F || reply[1] != 0xDE) return false;
    }
    rssAfterConnect = ReadSelfRss();
    return true;
  }

  std::string Address() override { return std::to_string(id_); }

  bool Send(const std::string &dst, const uint8_t *payload,
            size_t len) override {
    return SendFrame(uint8_t(atoi(dst.c_str())), payload, len);
  }

  long Receive(uint8_t *payload, size_t cap, int timeoutMs) override {
    return ReceiveFrame(payload, cap, timeoutMs, nullptr);
  }

  // The next frame to arrive counts as the answer, with neither source nor sequence number
  // compared, so earlier frames must be drained first. An empty answer returns false.
  bool Request(const std::string &dst, const uint8_t *payload, size_t len,
               uint8_t *reply, size_t cap) override {
    if (!Send(dst, payload, len)) return false;
    return ReceiveFrame(reply, cap, -1, nullptr) > 0;
  }

  int ServeOne(int timeoutMs, bool *stop) override {
    uint8_t src = 0;
    long n = ReceiveFrame(scratch_, sizeof scratch_, timeoutMs, &src);
    // An empty frame also ends here as 0, so the marker test below has a byte to look at.
    if (n <= 0) return int(n);
    if (scratch_[0] == kMarker) {
      *stop = true;
      return 1;
    }
    return SendFrame(src, scratch_, size_t(n)) ? 1 : -1;
  }

 private:
  // Header and payload are joined in out_ so that one write can carry the whole frame. The buffer
  // grows when needed and is kept for later sends.
  bool SendFrame(uint8_t dst, const uint8_t *payload, size_t len) {
    if (kHeader + len > outCap_) {
      outCap_ = kHeader + len;
      out_ = static_cast<uint8_t *>(realloc(out_, outCap_));
    }
    out_[0] = 0xDE;
    out_[1] = 0x6F;
    out_[2] = id_;
    out_[3] = dst;
    PutBe32(out_ + 4, uint32_t(len));
    PutBe32(out_ + 8, seq_++);
    memcpy(out_ + kHeader, payload, len);
    return WriteAll(fd_, out_, kHeader + len);
  }

  // Hands out the next complete frame of the input buffer, reading more
  // (as much as the kernel has) when there is none.
  long ReceiveFrame(uint8_t *payload, size_t cap, int timeoutMs, uint8_t *src) {
    for (;;) {
      size_t have = inEnd_ - inPos_;
      if (have >= kHeader) {
        const uint8_t *h = in_ + inPos_;
        size_t len = Be32(h + 4);
        if (have >= kHeader + len) {
          if (src) *src = h[2];
          // The frame is consumed whole even when cap cuts the copy: with len 100 and cap 64, 64
          // bytes are copied, inPos_ advances by 112 and 100 is returned.
          memcpy(payload, h + kHeader, len < cap ? len : cap);
          inPos_ += kHeader + len;
          return long(len);
        }
        if (kHeader + len > inCap_) {
          inCap_ = kHeader + len + kReadChunk;
          in_ = static_cast<uint8_t *>(realloc(in_, inCap_));
        }
      }
      // Moves the unread bytes to the front when the tail runs short. With the growth above, this
      // leaves room for the rest of a partial frame; a read into zero space would return 0 and
      // pass for a closed link.
      if (inPos_ > 0 && inCap_ - inEnd_ < kReadChunk) {
        memmove(in_, in_ + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
      }
      // Reached only when no complete frame is buffered, so a timeout of 0 still delivers frames
      // read earlier. A negative timeout skips poll and blocks in read.
      if (timeoutMs >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r == 0) return 0;
        if (r < 0 && errno != EINTR) return -1;
      }
      ssize_t r = read(fd_, in_ + inEnd_, inCap_ - inEnd_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      inEnd_ += size_t(r);
    }
  }

  int fd_ = -1;
  uint8_t id_ = 0;
  uint32_t seq_ = 0;
  uint8_t *in_ = nullptr;
  // Unread bytes lie from inPos_ up to inEnd_, and inEnd_ never exceeds inCap_.
  size_t inCap_ = 0, inPos_ = 0, inEnd_ = 0;
  uint8_t *out_ = nullptr;
  size_t outCap_ = 0;
  uint8_t scratch_[65536];
};

}  // namespace

Transport *NewBareTransport() {
  return new BareTransport();
}
