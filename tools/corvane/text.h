// Small text helpers of the tool: hex in and out, escaping bytes for a
// terminal line and for JSON.
#ifndef CORVANE_TOOL_TEXT_H
#define CORVANE_TOOL_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Parses hex digits into bytes. Blanks, tabs, line ends, ':' and '-' between
// byte pairs are ignored, and so is one leading "0x"; anything else, or an
// odd number of digits, is an error (false, *error says what).
bool ParseHex(const std::string &text, std::vector<uint8_t> *out,
              std::string *error);

// Lower-case hex of the bytes, without separators.
std::string ToHex(const uint8_t *data, size_t len);

// The bytes as printable text: printable ASCII stays, '"' and '\' and the
// rest are escaped C-style (\n, \t, \xHH).
std::string EscapeText(const uint8_t *data, size_t len);
inline std::string EscapeText(const std::string &s) {
  return EscapeText(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// A JSON string literal, quotes included. Bytes from 0x80 up are taken as
// Latin-1 code points, so any bytes give valid JSON.
std::string JsonString(const uint8_t *data, size_t len);
inline std::string JsonString(const std::string &s) {
  return JsonString(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// True when every byte is printable ASCII (blank included).
bool IsPrintable(const uint8_t *data, size_t len);

// Reads a whole file ("-" is standard input), at most max_bytes; false with
// *error on failure or when the file is larger.
bool ReadWholeFile(const std::string &path, size_t max_bytes,
                   std::vector<uint8_t> *out, std::string *error);

#endif  // CORVANE_TOOL_TEXT_H
