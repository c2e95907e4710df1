/*
 * Formats, parses, compares and splits text in memory the caller provides, so there is nothing to
 * free. Both parsers share one digit loop: ParseSigned takes off the sign, turns its range into a
 * limit on the magnitude and leaves the digits to ParseUnsigned. SplitStart and SplitNext keep
 * their state in the remaining span alone, and the pieces point into the original string, which
 * must outlive them.
 */
#include "text.h"

#include <stdio.h>
#include <string.h>

bool FormatInto(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool fitted = FormatIntoList(out, size, format, args);
  va_end(args);
  return fitted;
}

bool FormatIntoList(char *out, size_t size, const char *format, va_list args) {
  if (size == 0) return false;
  int needed = vsnprintf(out, size, format, args);
  if (needed < 0) {
    out[0] = '\0';
    return false;
  }
  return static_cast<size_t>(needed) < size;
}

bool ParseUnsigned(const char *text, uint64_t max, uint64_t *value) {
  if (text == NULL || *text == '\0') return false;
  uint64_t parsed = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // No division: on a 32-bit target a 64-bit one is a call into libgcc
    // (about 1.1 KiB of code). Past UINT64_MAX / 10 (a constant) the next
    // value overflows; below it, only adding the digit may wrap.
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (parsed > UINT64_MAX / 10) return false;
    uint64_t next = parsed * 10 + digit;
    // With parsed at UINT64_MAX / 10 the product ends in 0, so adding 6 to 9 wraps to 0 to 3,
    // which is less than the digit.
    if (next < digit || next > max) return false;
    parsed = next;
  }
  *value = parsed;
  return true;
}

bool ParseSigned(const char *text, int64_t min, int64_t max, int64_t *value) {
  if (text == NULL) return false;
  bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  if (negative) {
    // The magnitude of min, computed without overflowing for INT64_MIN.
    uint64_t limit = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
    // When min is not negative the limit is 0, so only a zero such as "-0" gets past here.
    if (!ParseUnsigned(text + 1, limit, &magnitude)) return false;
    // Taking 1 off before the cast and again after negating reaches INT64_MIN, whose magnitude
    // does not fit an int64_t. Zero is split off because magnitude - 1 would wrap.
    int64_t parsed =
        magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    if (parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
  }
  // The cast below would turn a negative max into a huge limit.
  if (max < 0) return false;
  if (!ParseUnsigned(text, static_cast<uint64_t>(max), &magnitude))
    return false;
  int64_t parsed = static_cast<int64_t>(magnitude);
  if (parsed < min) return false;
  *value = parsed;
  return true;
}

bool TextEqual(const char *a, const char *b) {
  if (a == NULL || b == NULL) return a == b;
  return strcmp(a, b) == 0;
}

bool StartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool TextSpan::Equals(const char *text) const {
  size_t textLength = strlen(text);
  return textLength == length &&
         (length == 0 || memcmp(data, text, length) == 0);
}

bool TextSpan::CopyTo(char *out, size_t size) const {
  if (size == 0) return false;
  size_t copied = length < size - 1 ? length : size - 1;
  if (copied > 0) memcpy(out, data, copied);
  out[copied] = '\0';
  return copied == length;
}

bool SplitNext(TextSpan *rest, char separator, TextSpan *piece) {
  if (rest->data == NULL) return false;
  const char *found = rest->length > 0
                          ? static_cast<const char *>(
                                memchr(rest->data, separator, rest->length))
                          : NULL;
  if (found == NULL) {
    *piece = *rest;
    rest->data = NULL;
    rest->length = 0;
    return true;
  }
  size_t before = static_cast<size_t>(found - rest->data);
  piece->data = rest->data;
  piece->length = before;
  // After a trailing separator data stays non-NULL with length 0, so the next call still yields an
  // empty piece.
  rest->data = found + 1;
  rest->length -= before + 1;
  return true;
}

TextSpan SplitStart(const char *text) {
  TextSpan whole = {text, strlen(text)};
  return whole;
}
