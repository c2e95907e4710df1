// Small string helpers for the daemon and the tool: formatting into a
// caller's buffer, checked decimal parsing, comparison and splitting. None
// allocates.
#ifndef CORVANE_COMMON_TEXT_H
#define CORVANE_COMMON_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// snprintf into out[size] that always NUL-terminates (size > 0) and says
// whether the whole text fitted: false when it was cut or formatting failed.
bool FormatInto(char *out, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool FormatIntoList(char *out, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Parses a whole string of decimal digits (no sign, no blanks, no empty
// string) into *value if it is at most max. *value is left alone on failure.
bool ParseUnsigned(const char *text, uint64_t max, uint64_t *value);
// As ParseUnsigned, with an optional leading '-', into [min, max].
bool ParseSigned(const char *text, int64_t min, int64_t max, int64_t *value);

// Both NUL-terminated; NULL equals only NULL.
bool TextEqual(const char *a, const char *b);
bool StartsWith(const char *text, const char *prefix);

// A piece of a larger string: not NUL-terminated.
struct TextSpan {
  const char *data;
  size_t length;

  bool Equals(const char *text) const;
  // Copies the piece into out[size] as a C string; false if it did not fit
  // (out then holds as much as fitted).
  bool CopyTo(char *out, size_t size) const;
};

// Splits *rest at its first separator: *piece gets the text before it and
// *rest what follows it; without a separator, *piece is all of *rest and
// *rest is used up (data NULL). Returns false, touching nothing, once *rest
// is used up. So "a,,b" gives "a", "", "b"; "a," gives "a", ""; and ""
// gives one empty piece.
bool SplitNext(TextSpan *rest, char separator, TextSpan *piece);
// The span that SplitNext splits for the whole of a C string.
TextSpan SplitStart(const char *text);

#endif
