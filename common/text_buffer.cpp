/*
 * Passes appends on to the ByteBuffer and turns a false result into the lasting lost_ mark; Set
 * clears first, so a failed Set leaves the text empty.
 */
#include "text_buffer.h"

#include <stdarg.h>

void TextBuffer::Add(const char *text) {
  if (!buffer_.AppendString(text)) lost_ = true;
}

void TextBuffer::Add(const void *bytes, size_t count) {
  if (!buffer_.Append(bytes, count)) lost_ = true;
}

void TextBuffer::AddChar(char c) {
  if (!buffer_.AppendChar(c)) lost_ = true;
}

void TextBuffer::AddFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (!buffer_.AppendFormatList(format, args)) lost_ = true;
  va_end(args);
}

void TextBuffer::Set(const char *text) {
  buffer_.Clear();
  Add(text);
}
