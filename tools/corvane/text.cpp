/*
 * Converts between raw bytes and text: hex is parsed and written, and bytes are escaped for a
 * terminal line or a JSON string. Both escapers and the text check rest on one UTF-8 decoder,
 * which decides whether the bytes at a position form a character; the terminal side adds a filter
 * for controls. Results are appended to the caller's buffer, so output can be built up over
 * several calls. Whole files are read here too, in chunks and under a size limit.
 */
#include "text.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Keeps the first digit of a pair in `high` (-1 between pairs) until the second arrives. Bytes are
// appended as they complete, so after a failure *out still holds those parsed before the error.
// Empty input, or "0x" alone, succeeds and adds nothing.
bool ParseHex(const char *text, size_t length, TextBuffer *out,
              TextBuffer *error) {
  size_t i = 0;
  // Looked for only at the very start: in " 0x41" the blank comes first, so the 'x' is later
  // refused as no digit.
  if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    i = 2;
  int high = -1;
  for (; i < length; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' ||
        c == '-') {
      if (high >= 0) {
        error->Set("a separator splits a byte in the hex data");
        return false;
      }
      continue;
    }
    int v = HexValue(c);
    if (v < 0) {
      error->Set("'");
      // One byte is passed, so the first byte of a multi-byte character counts as cut short and
      // shows as \xHH, for example \xc3.
      AppendEscaped(error, reinterpret_cast<const uint8_t *>(&c), 1);
      error->Add("' is not a hex digit");
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      // "4f" gives 4 << 4 | 15, the byte 0x4F.
      out->AddChar(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    error->Set("the hex data has an odd number of digits");
    return false;
  }
  return true;
}

bool ParseHex(const char *text, TextBuffer *out, TextBuffer *error) {
  return ParseHex(text, strlen(text), out, error);
}

void AppendHex(TextBuffer *out, const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char pair[2] = {kHexDigits[data[i] >> 4], kHexDigits[data[i] & 15]};
    out->Add(pair, 2);
  }
}

size_t Utf8SequenceLength(const uint8_t *p, size_t left) {
  if (left == 0) return 0;
  uint8_t c = p[0];
  if (c < 0x80) return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  uint32_t code = 0;
  // C0 and C1 could only start overlong forms, so they are refused here along with stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    code = c & 0x1F;
    lowest = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    code = c & 0x0F;
    lowest = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    code = c & 0x07;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads p[1] to p[length-1].
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29, U+00E9.
    code = code << 6 | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
  if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return 0;
  return length;
}

namespace {

// A character that may stand as it is on a terminal line: printable ASCII,
// or a UTF-8 sequence that is not a C1 control (U+0080 to U+009F, which
// some terminals obey). Its length, or 0.
size_t PrintableLength(const uint8_t *p, size_t left) {
  size_t n = Utf8SequenceLength(p, left);
  if (n == 1) return p[0] >= 0x20 && p[0] < 0x7F ? 1 : 0;
  if (n == 2 && p[0] == 0xC2 && p[1] < 0xA0) return 0;
  return n;
}

}  // namespace

void AppendEscaped(TextBuffer *out, const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    // ASCII gets 0 here and goes to the switch. So does a C1 control, byte by byte: C2 85 comes
    // out as \xc2\x85.
    size_t n = c >= 0x80 ? PrintableLength(data + i, length - i) : 0;
    if (n > 1) {
      out->Add(data + i, n);
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
      continue;
    }
    switch (c) {
      case '\n':
        out->Add("\\n");
        break;
      case '\t':
        out->Add("\\t");
        break;
      case '\r':
        out->Add("\\r");
        break;
      case '"':
        out->Add("\\\"");
        break;
      case '\\':
        out->Add("\\\\");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out->AddChar(static_cast<char>(c));
        } else {
          char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
          out->Add(escape, 4);
        }
    }
  }
}

void AppendEscaped(TextBuffer *out, const char *text) {
  AppendEscaped(out, reinterpret_cast<const uint8_t *>(text), strlen(text));
}

// Line ends and tabs count as controls, so text of several lines gives false; empty data gives
// true.
bool IsUtf8Text(const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length;) {
    size_t n = PrintableLength(data + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendJsonString(TextBuffer *out, const uint8_t *data, size_t length) {
  out->AddChar('"');
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case '"':
        out->Add("\\\"");
        break;
      case '\\':
        out->Add("\\\\");
        break;
      case '\n':
        out->Add("\\n");
        break;
      case '\t':
        out->Add("\\t");
        break;
      case '\r':
        out->Add("\\r");
        break;
      default: {
        if (c >= 0x20 && c < 0x7F) {
          out->AddChar(static_cast<char>(c));
          break;
        }
        // Unlike AppendEscaped, this lets C1 controls in valid UTF-8 through, since JSON allows
        // them unescaped.
        size_t n = c >= 0x80 ? Utf8SequenceLength(data + i, length - i) : 0;
        if (n > 1) {
          out->Add(data + i, n);
          i += n - 1;
          break;
        }
        char escape[6] = {
            '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out->Add(escape, 6);
      }
    }
  }
  out->AddChar('"');
}

void AppendJsonString(TextBuffer *out, const char *text) {
  AppendJsonString(out, reinterpret_cast<const uint8_t *>(text), strlen(text));
}

bool IsPrintable(const uint8_t *data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] < 0x20 || data[i] >= 0x7F) return false;
  return true;
}

bool ReadWholeFile(const char *path, size_t maxBytes, TextBuffer *out,
                   TextBuffer *error) {
  bool isStdin = strcmp(path, "-") == 0;
  FILE *f = isStdin ? stdin : fopen(path, "rb");
  if (f == nullptr) {
    error->Set("");
    error->AddFormat("cannot open %s: %s", path, strerror(errno));
    return false;
  }
  uint8_t chunk[16384];
  bool ok = true;
  size_t total = 0;
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, f);
    if (n > 0) {
      // Checked before appending, so *out never receives more than maxBytes from this call; a file
      // of exactly maxBytes passes.
      if (total + n > maxBytes) {
        error->Set("");
        error->AddFormat("%s is larger than %zu bytes", path, maxBytes);
        ok = false;
        break;
      }
      out->Add(chunk, n);
      total += n;
    }
    // A short count means end of file or an error, and ferror tells which. A file of exactly 16384
    // bytes takes a second round that reads 0.
    if (n < sizeof chunk) {
      if (ferror(f)) {
        error->Set("");
        error->AddFormat("cannot read %s: %s", path, strerror(errno));
        ok = false;
      }
      break;
    }
  }
  if (!isStdin) fclose(f);
  // The appends above are not checked one by one; a lost allocation is caught here, once, for all
  // of them.
  if (ok && out->Lost()) {
    error->Set(kOutOfMemory);
    ok = false;
  }
  return ok;
}
