// A growable FIFO of bytes: appended at the tail, consumed from the head.
// An emptied queue keeps its buffer for the next burst, so that traffic in
// steady state allocates nothing; the router gives a large one back once it
// has stayed empty for a while (Trim), so an idle connection holds little.
//
// A zero-initialised ByteQueue is empty and owns nothing (the connections
// that hold queues are calloc'd); Clear gives its memory back.
#ifndef RAREROZ_BYTE_QUEUE_H
#define RAREROZ_BYTE_QUEUE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace rareroz {

class ByteQueue {
 public:
  static constexpr size_t kKeepBytes = 16 * 1024;
  // The largest power of two a size_t holds: 2 GiB on a 32-bit host.
  static constexpr size_t kMaxBytes = SIZE_MAX / 2 + 1;

  size_t size() const { return tail_ - head_; }
  bool empty() const { return tail_ == head_; }
  const uint8_t *data() const { return data_ + head_; }
  uint8_t *data() { return data_ + head_; }
  size_t capacity() const { return cap_; }

  // Room for n more bytes at the tail; returns where they go, or nullptr
  // when memory runs out. Commit(k) then adds k of them.
  uint8_t *Reserve(size_t n) {
    if (cap_ - tail_ >= n) return data_ + tail_;
    size_t used = size();
    if (head_ > 0 && cap_ - used >= n && used <= cap_ / 2) {
      memmove(data_, data_ + head_, used);
      head_ = 0;
      tail_ = used;
      return data_ + tail_;
    }
    // A queue holds at most kMaxBytes, so that its doubling never wraps:
    // on a 32-bit router a frame of almost 2 GiB and what follows it would.
    if (n > kMaxBytes - used) return nullptr;
    size_t want = cap_ < 256 ? 256 : cap_;
    while (want - used < n) want *= 2;
    uint8_t *p = static_cast<uint8_t *>(malloc(want));
    if (p == nullptr) return nullptr;
    if (used > 0) memcpy(p, data_ + head_, used);
    free(data_);
    data_ = p;
    cap_ = want;
    head_ = 0;
    tail_ = used;
    return data_ + tail_;
  }
  void Commit(size_t n) { tail_ += n; }

  bool Append(const void *p, size_t n) {
    uint8_t *dst = Reserve(n);
    if (dst == nullptr) return false;
    memcpy(dst, p, n);
    tail_ += n;
    return true;
  }

  void Consume(size_t n) {
    head_ += n;
    if (head_ >= tail_) head_ = tail_ = 0;
  }

  // Whether the queue is empty and holds more memory than it keeps idle.
  bool Spare() const { return empty() && cap_ > kKeepBytes; }
  // Gives a spare buffer back; a small one, or a queue in use, stays.
  void Trim() {
    if (Spare()) Clear();
  }

  // Empties the queue and gives its memory back.
  void Clear() {
    free(data_);
    data_ = nullptr;
    cap_ = head_ = tail_ = 0;
  }

  void Swap(ByteQueue &other) {
    uint8_t *d = data_;
    size_t c = cap_, h = head_, t = tail_;
    data_ = other.data_;
    cap_ = other.cap_;
    head_ = other.head_;
    tail_ = other.tail_;
    other.data_ = d;
    other.cap_ = c;
    other.head_ = h;
    other.tail_ = t;
  }

 private:
  uint8_t *data_;
  size_t cap_;
  size_t head_;
  size_t tail_;
};

}  // namespace rareroz

#endif  // RAREROZ_BYTE_QUEUE_H
