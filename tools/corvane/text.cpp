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

bool ParseHex(const std::string &text, std::vector<uint8_t> *out,
              std::string *error) {
  out->clear();
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    i = 2;
  int high = -1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' ||
        c == '-') {
      if (high >= 0) {
        *error = "a separator splits a byte in the hex data";
        return false;
      }
      continue;
    }
    int v = HexValue(c);
    if (v < 0) {
      *error = std::string("'") +
               EscapeText(reinterpret_cast<uint8_t *>(&c), 1) +
               "' is not a hex digit";
      return false;
    }
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "the hex data has an odd number of digits";
    return false;
  }
  return true;
}

std::string ToHex(const uint8_t *data, size_t len) {
  std::string s;
  s.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s += kHexDigits[data[i] >> 4];
    s += kHexDigits[data[i] & 15];
  }
  return s;
}

std::string EscapeText(const uint8_t *data, size_t len) {
  std::string s;
  s.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case '\n':
        s += "\\n";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\r':
        s += "\\r";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          s += static_cast<char>(c);
        } else {
          s += "\\x";
          s += kHexDigits[c >> 4];
          s += kHexDigits[c & 15];
        }
    }
  }
  return s;
}

std::string JsonString(const uint8_t *data, size_t len) {
  std::string s = "\"";
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\r':
        s += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          s += static_cast<char>(c);
        } else {
          s += "\\u00";
          s += kHexDigits[c >> 4];
          s += kHexDigits[c & 15];
        }
    }
  }
  s += '"';
  return s;
}

bool IsPrintable(const uint8_t *data, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (data[i] < 0x20 || data[i] >= 0x7F) return false;
  return true;
}

bool ReadWholeFile(const std::string &path, size_t max_bytes,
                   std::vector<uint8_t> *out, std::string *error) {
  out->clear();
  bool is_stdin = path == "-";
  FILE *f = is_stdin ? stdin : fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      if (out->size() + n > max_bytes) {
        *error =
            path + " is larger than " + std::to_string(max_bytes) + " bytes";
        ok = false;
        break;
      }
      out->insert(out->end(), buf, buf + n);
    }
    if (n < sizeof buf) {
      if (ferror(f)) {
        *error = "cannot read " + path + ": " + strerror(errno);
        ok = false;
      }
      break;
    }
  }
  if (!is_stdin) fclose(f);
  return ok;
}
