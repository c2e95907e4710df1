// A growable text (or byte string) whose failed allocation is remembered
// rather than checked at every append, for the tool's output lines and the
// router's status answer.
#ifndef CORVANE_COMMON_TEXT_BUFFER_H
#define CORVANE_COMMON_TEXT_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "byte_buffer.h"

// Bytes or text being built. An append that cannot allocate leaves the
// buffer as it was and marks it Lost(), for good: whoever uses the result
// checks that once, so that a partial text is never shown as if it were
// whole. Owns its allocation; not copyable.
class TextBuffer {
 public:
  TextBuffer() : buffer_(), lost_(false) {}
  ~TextBuffer() { buffer_.Release(); }
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;

  void Add(const char *text);
  void Add(const void *bytes, size_t count);
  void AddChar(char c);
  void AddFormat(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Replaces the contents (the lost mark stays).
  void Set(const char *text);
  void Truncate(size_t count) { buffer_.Truncate(count); }
  void Clear() { buffer_.Clear(); }

  // Always a C string ("" when empty).
  const char *Str() const { return buffer_.String(); }
  const uint8_t *Bytes() const {
    return reinterpret_cast<const uint8_t *>(buffer_.String());
  }
  size_t Length() const { return buffer_.length; }
  bool Empty() const { return buffer_.length == 0; }
  bool Lost() const { return lost_; }

 private:
  ByteBuffer buffer_;
  bool lost_;
};

#endif  // CORVANE_COMMON_TEXT_BUFFER_H
