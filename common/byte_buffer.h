// A growable byte buffer that is also a NUL-terminated string.
//
// A ByteBuffer is a pointer, a length and a capacity; a zero-initialised one
// ({}) is empty and owns nothing. Every function that may grow it returns
// false when realloc fails, and then leaves the buffer as it was, so the
// caller decides what a lost allocation means. Once anything was appended,
// data[length] is a NUL byte (not counted in length), so data is a C string
// whenever the bytes hold no NUL of their own.
//
// Copying the struct copies the pointer, not the bytes: exactly one copy may
// be released. Not thread-safe: one owner at a time.
#ifndef CORVANE_COMMON_BYTE_BUFFER_H
#define CORVANE_COMMON_BYTE_BUFFER_H

#include <stdarg.h>
#include <stddef.h>

struct ByteBuffer {
  char *data;
  size_t length;
  size_t capacity;  // bytes allocated at data, the terminating NUL included

  // Makes room for at least extra more bytes (and the NUL) without a
  // further allocation.
  bool Reserve(size_t extra);
  bool Append(const void *bytes, size_t count);
  bool AppendString(const char *text);
  bool AppendChar(char c);
  bool AppendFormat(const char *format, ...)
      __attribute__((format(printf, 2, 3)));
  bool AppendFormatList(const char *format, va_list args)
      __attribute__((format(printf, 2, 0)));
  // Keeps the first count bytes (count <= length); keeps the allocation.
  void Truncate(size_t count);
  // Forgets the bytes, keeps the allocation.
  void Clear() { Truncate(0); }
  // Frees the allocation; the buffer is empty again.
  void Release();
  // Hands the allocation (NUL-terminated, or NULL if nothing was ever
  // appended) to the caller, who frees it with free(); the buffer is empty
  // again. *count, if given, receives the length.
  char *Take(size_t *count);
  // The contents as a C string: "" when nothing was appended.
  const char *String() const { return data != NULL ? data : ""; }
};

#endif
