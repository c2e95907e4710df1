// The tool's text interfaces in the standard library's terms, for tests:
// each wrapper builds into a TextBuffer and hands back a std::string, and
// refuses to hand back a text whose allocation was lost.
#ifndef CORVANE_TESTS_TOOL_TEXT_H
#define CORVANE_TESTS_TOOL_TEXT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode.h"
#include "frame_line.h"
#include "idnames.h"
#include "status.h"
#include "text.h"

namespace tooltext {

// The explicit length carries embedded zero bytes over into the string. The check is an EXPECT
// because gtest's ASSERT macros can only be used in functions that return void.
inline std::string Str(const TextBuffer &t) {
  EXPECT_FALSE(t.Lost());
  return std::string(t.Str(), t.Length());
}

// Hands fn a fresh buffer and copies the text out before that buffer is destroyed. fn runs before
// Built returns, so the lambdas below can safely capture their arguments by reference.
template <typename Fn>
std::string Built(Fn fn) {
  TextBuffer t;
  fn(&t);
  return Str(t);
}

// Copies exactly Length() bytes, so zero bytes count as data and the vector outlives the buffer.
inline std::vector<uint8_t> Bytes(const TextBuffer &t) {
  return std::vector<uint8_t>(t.Bytes(), t.Bytes() + t.Length());
}

inline bool ParseHex(const std::string &text, std::vector<uint8_t> *out,
                     std::string *error) {
  TextBuffer bytes, why;
  // The size goes along with the pointer, so a zero byte inside text does not shorten the input.
  // Both out and error are overwritten whatever the result, so nothing from an earlier call
  // remains in them.
  bool ok = ::ParseHex(text.c_str(), text.size(), &bytes, &why);
  *out = Bytes(bytes);
  *error = Str(why);
  return ok;
}

inline std::string ToHex(const uint8_t *data, size_t length) {
  return Built([&](TextBuffer *t) { AppendHex(t, data, length); });
}

inline std::string EscapeText(const uint8_t *data, size_t length) {
  return Built([&](TextBuffer *t) { AppendEscaped(t, data, length); });
}

inline std::string JsonString(const uint8_t *data, size_t length) {
  return Built([&](TextBuffer *t) { AppendJsonString(t, data, length); });
}

inline bool ResolveModuleId(const std::string &text, int *id,
                            std::string *error) {
  TextBuffer why;
  // Only a pointer is passed here, so the callee is not told the length of text. It writes id
  // directly, while error is replaced on success as well as on failure.
  bool ok = ::ResolveModuleId(text.c_str(), id, &why);
  *error = Str(why);
  return ok;
}

inline bool ResolveCmdCode(const std::string &text, int *code,
                           std::string *error) {
  TextBuffer why;
  bool ok = ::ResolveCmdCode(text.c_str(), code, &why);
  *error = Str(why);
  return ok;
}

inline std::string ModuleLabel(int id) {
  // Without the leading :: the name would find this wrapper itself, whose std::string has no
  // member text. The conversion to std::string happens within the return statement.
  return ::ModuleLabel(id).text;
}

inline std::string CmdLabel(int code) {
  return ::CmdLabel(code).text;
}

inline std::string ConfigTreeLines(const ConfigTree &tree) {
  return Built([&](TextBuffer *t) { ::ConfigTreeLines(tree, t); });
}

inline std::string ConfigTreeInline(const ConfigTree &tree) {
  return Built([&](TextBuffer *t) { ::ConfigTreeInline(tree, t); });
}

inline std::string ConfigTreeJson(const ConfigTree &tree) {
  return Built([&](TextBuffer *t) { ::ConfigTreeJson(tree, t); });
}

inline std::string Span(ByteSpan s) {
  // Takes the length from the span, so the bytes need no terminator.
  return std::string(reinterpret_cast<const char *>(s.data), s.length);
}

inline std::string DescribePayload(int src, int dst, const uint8_t *payload,
                                   size_t length) {
  return Built(
      [&](TextBuffer *t) { ::DescribePayload(src, dst, payload, length, t); });
}

inline std::string DescribePayloadJson(int src, int dst, const uint8_t *payload,
                                       size_t length) {
  return Built([&](TextBuffer *t) {
    ::DescribePayloadJson(src, dst, payload, length, t);
  });
}

// The time is passed in as sec and usec, so a test can choose the moment that is formatted.
inline std::string FormatFrameLine(time_t sec, long usec, const uint8_t *frame,
                                   size_t length, bool json) {
  return Built([&](TextBuffer *t) {
    ::FormatFrameLine(sec, usec, frame, length, json, t);
  });
}

inline std::string FormatLostLine(uint32_t lost, bool json) {
  return Built([&](TextBuffer *t) { ::FormatLostLine(lost, json, t); });
}

inline std::string FormatNameTables(bool json) {
  return Built([&](TextBuffer *t) { ::FormatNameTables(json, t); });
}

inline bool ParseStatus(const std::string &text, RouterStatus *out,
                        std::string *error) {
  TextBuffer why;
  bool ok = ::ParseStatus(text.c_str(), out, &why);
  *error = Str(why);
  return ok;
}

inline std::string FormatStatusText(const RouterStatus &status) {
  return Built([&](TextBuffer *t) { ::FormatStatusText(status, t); });
}

inline std::string FormatStatusJson(const RouterStatus &status) {
  return Built([&](TextBuffer *t) { ::FormatStatusJson(status, t); });
}

inline std::vector<int> ParseIdList(const char *text) {
  int ids[256];
  // The last argument must match the size of ids. The result is used as a count: 3 returns ids[0]
  // to ids[2], 0 gives an empty vector, and the uninitialised rest is never read.
  size_t n = ::ParseIdList(text, ids, 256);
  return std::vector<int>(ids, ids + n);
}

inline bool ReadWholeFile(const std::string &path, size_t maxBytes,
                          std::vector<uint8_t> *out, std::string *error) {
  TextBuffer bytes, why;
  // The bytes and the message use separate buffers, so out receives whatever was stored in bytes
  // even when ok is false.
  bool ok = ::ReadWholeFile(path.c_str(), maxBytes, &bytes, &why);
  *out = Bytes(bytes);
  *error = Str(why);
  return ok;
}

}  // namespace tooltext

#endif  // CORVANE_TESTS_TOOL_TEXT_H
