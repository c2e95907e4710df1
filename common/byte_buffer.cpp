/*
 * Appends raw bytes, strings and printf-style text to one growing heap block. An append that needs
 * more room gets it from Reserve, and length moves only after the bytes are written, so a failed
 * growth loses nothing. Reserve counts the NUL too, which keeps length below capacity once a block
 * exists.
 */
#include "byte_buffer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool ByteBuffer::Reserve(size_t extra) {
  // One byte more than the contents, for the NUL.
  if (extra > SIZE_MAX - length - 1) return false;
  size_t needed = length + extra + 1;
  if (needed <= capacity) return true;
  // Doubling keeps reallocations rare: an empty buffer asked for 40 bytes needs 41 and grows from
  // 32 to 64.
  size_t grown = capacity < 32 ? 32 : capacity;
  while (grown < needed) {
    if (grown > SIZE_MAX / 2) {
      grown = needed;
      break;
    }
    grown *= 2;
  }
  char *moved = static_cast<char *>(realloc(data, grown));
  if (moved == NULL) return false;
  data = moved;
  capacity = grown;
  return true;
}

bool ByteBuffer::Append(const void *bytes, size_t count) {
  if (!Reserve(count)) return false;
  // An empty append skips the copy but still writes the NUL.
  if (count > 0) memcpy(data + length, bytes, count);
  length += count;
  data[length] = '\0';
  return true;
}

bool ByteBuffer::AppendString(const char *text) {
  return Append(text, strlen(text));
}

bool ByteBuffer::AppendChar(char c) {
  return Append(&c, 1);
}

bool ByteBuffer::AppendFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool appended = AppendFormatList(format, args);
  va_end(args);
  return appended;
}

bool ByteBuffer::AppendFormatList(const char *format, va_list args) {
  // The first attempt writes into the room there is; only text longer than
  // that costs a second pass.
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_copy(again, args);
  char none[1];
  size_t room = capacity > length ? capacity - length : 0;
  int needed = vsnprintf(room > 0 ? data + length : none,
                         room > 0 ? room : sizeof(none), format, args);
  if (needed < 0) {
    va_end(again);
    if (data != NULL) data[length] = '\0';
    return false;
  }
  size_t count = static_cast<size_t>(needed);
  // room includes the NUL: with capacity 32 and length 30, one character fits but two do not.
  if (count < room) {
    length += count;
    va_end(again);
    return true;
  }
  // The cut-off attempt overwrote the old NUL; restoring it keeps the contents intact if Reserve
  // fails.
  if (data != NULL) data[length] = '\0';
  if (!Reserve(count)) {
    va_end(again);
    return false;
  }
  vsnprintf(data + length, count + 1, format, again);
  va_end(again);
  length += count;
  return true;
}

void ByteBuffer::Truncate(size_t count) {
  if (count > length) return;
  length = count;
  if (data != NULL) data[length] = '\0';
}

void ByteBuffer::Release() {
  free(data);
  data = NULL;
  length = 0;
  capacity = 0;
}

char *ByteBuffer::Take(size_t *count) {
  char *taken = data;
  if (count != NULL) *count = length;
  data = NULL;
  length = 0;
  capacity = 0;
  return taken;
}
