// Text and bytes of the tool, on common/'s TextBuffer: hex in and out,
// escaping bytes for a terminal line and for JSON, and reading a whole file.
#ifndef CORVANE_TOOL_TEXT_H
#define CORVANE_TOOL_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "text_buffer.h"

// Parses hex digits into bytes (appended to *out). Blanks, tabs, line ends,
// ':' and '-' between byte pairs are ignored, and so is one leading "0x";
// anything else, or an odd number of digits, is an error (false, *error
// says what).
bool ParseHex(const char *text, size_t length, TextBuffer *out,
              TextBuffer *error);
bool ParseHex(const char *text, TextBuffer *out, TextBuffer *error);

// Lower-case hex of the bytes, without separators.
void AppendHex(TextBuffer *out, const uint8_t *data, size_t length);

// The bytes as printable text: printable ASCII and UTF-8 characters that
// are no controls stay, '"' and '\' and the rest are escaped C-style (\n,
// \t, \xHH).
void AppendEscaped(TextBuffer *out, const uint8_t *data, size_t length);
void AppendEscaped(TextBuffer *out, const char *text);

// The length of the valid UTF-8 sequence at p (1 for ASCII), or 0 when the
// bytes there are no UTF-8 (overlong, a surrogate, cut short).
size_t Utf8SequenceLength(const uint8_t *p, size_t left);

// True when the bytes are UTF-8 text without control characters (C0, DEL
// and C1 alike): text a terminal shows as it is.
bool IsUtf8Text(const uint8_t *data, size_t length);

// A JSON string literal, quotes included. Valid UTF-8 stands as it is;
// '"', '\', control characters, DEL, and each byte that is not part of
// valid UTF-8 are escaped (such a byte as \u00XX, its Latin-1 reading), so
// any bytes give valid JSON.
void AppendJsonString(TextBuffer *out, const uint8_t *data, size_t length);
void AppendJsonString(TextBuffer *out, const char *text);

// True when every byte is printable ASCII (blank included).
bool IsPrintable(const uint8_t *data, size_t length);

// Reads a whole file ("-" is standard input), at most maxBytes, into *out;
// false with *error on failure or when the file is larger.
bool ReadWholeFile(const char *path, size_t maxBytes, TextBuffer *out,
                   TextBuffer *error);

// The failure line of a lost allocation.
constexpr char kOutOfMemory[] = "out of memory";

#endif  // CORVANE_TOOL_TEXT_H
