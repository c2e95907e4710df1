#include "json_request.h"

#include <string.h>

#include "idnames.h"

namespace {

// The limit of nested objects a request may hold ("config" is the deepest).
constexpr int kMaxNodes = 4096;

class Reader {
 public:
  Reader(const uint8_t *text, size_t length, TextBuffer *error)
      : p_(text), end_(text + length), error_(error) {}

  void SkipBlanks() {
    while (p_ < end_ &&
           (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
      ++p_;
  }
  bool AtEnd() {
    SkipBlanks();
    return p_ == end_;
  }
  bool Peek(char c) {
    SkipBlanks();
    return p_ < end_ && *p_ == c;
  }
  bool Expect(char c) {
    SkipBlanks();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return Fail("expected '%c' at offset %zu", c);
  }
  bool Fail(const char *format, char c = 0) {
    if (error_->Empty()) error_->AddFormat(format, c, Offset());
    return false;
  }
  bool FailText(const char *text) {
    if (error_->Empty()) error_->AddFormat("%s at offset %zu", text, Offset());
    return false;
  }
  size_t Offset() const { return static_cast<size_t>(p_ - start()); }

  // A string's bytes, appended to *out.
  bool String(TextBuffer *out) {
    if (!Expect('"')) return false;
    while (p_ < end_) {
      uint8_t c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return FailText("a control byte in a string");
      if (c != '\\') {
        out->AddChar(static_cast<char>(c));
        continue;
      }
      if (p_ == end_) break;
      uint8_t e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->AddChar(static_cast<char>(e));
          break;
        case 'b':
          out->AddChar('\b');
          break;
        case 'f':
          out->AddChar('\f');
          break;
        case 'n':
          out->AddChar('\n');
          break;
        case 'r':
          out->AddChar('\r');
          break;
        case 't':
          out->AddChar('\t');
          break;
        case 'u': {
          unsigned v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return FailText("a cut \\u escape");
            uint8_t h = *p_++;
            unsigned d = h >= '0' && h <= '9'   ? h - '0'
                         : h >= 'a' && h <= 'f' ? h - 'a' + 10
                         : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                : 16;
            if (d == 16) return FailText("a bad \\u escape");
            v = v << 4 | d;
          }
          if (v > 0xff) return FailText("a character above \\u00ff");
          out->AddChar(static_cast<char>(v));
          break;
        }
        default:
          return FailText("a bad escape");
      }
    }
    return FailText("an unterminated string");
  }

  // An unsigned integer.
  bool Number(long *out) {
    SkipBlanks();
    long v = 0;
    const uint8_t *from = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && v < 100000)
      v = v * 10 + (*p_++ - '0');
    if (p_ == from) return FailText("expected a number");
    *out = v;
    return true;
  }

  void SetStart(const uint8_t *s) { start_ = s; }

 private:
  const uint8_t *start() const { return start_; }
  const uint8_t *p_;
  const uint8_t *end_;
  const uint8_t *start_ = nullptr;
  TextBuffer *error_;
};

void AddBe16(TextBuffer *out, size_t v) {
  out->AddChar(static_cast<char>((v >> 8) & 0xff));
  out->AddChar(static_cast<char>(v & 0xff));
}

bool AddCounted(TextBuffer *out, const TextBuffer &bytes, Reader *r) {
  if (bytes.Length() > 0xffff)
    return r->FailText("a name or value over 65535 bytes");
  AddBe16(out, bytes.Length());
  out->Add(bytes.Bytes(), bytes.Length());
  return true;
}

// {"node":{"param":"value",...},...} into the body of a configuration
// payload (after its command byte, before its closing 0).
bool Config(Reader *r, TextBuffer *out) {
  if (!r->Expect('{')) return false;
  int nodes = 0;
  if (r->Peek('}'))
    return r->Expect('}') && r->FailText("a configuration without nodes");
  for (;;) {
    TextBuffer name;
    if (!r->String(&name)) return false;
    if (name.Empty()) return r->FailText("an empty node name");
    if (++nodes > kMaxNodes) return r->FailText("too many nodes");
    if (!AddCounted(out, name, r) || !r->Expect(':') || !r->Expect('{'))
      return false;
    TextBuffer params;
    size_t count = 0;
    if (!r->Peek('}')) {
      for (;;) {
        TextBuffer param, value;
        if (!r->String(&param) || !r->Expect(':') || !r->String(&value))
          return false;
        if (param.Empty()) return r->FailText("an empty parameter name");
        if (!AddCounted(&params, param, r) || !AddCounted(&params, value, r))
          return false;
        ++count;
        if (r->Peek(',')) {
          r->Expect(',');
          continue;
        }
        break;
      }
    }
    if (!r->Expect('}')) return false;
    if (count > 0xffff) return r->FailText("too many parameters");
    AddBe16(out, count);
    out->Add(params.Bytes(), params.Length());
    if (r->Peek(',')) {
      r->Expect(',');
      continue;
    }
    return r->Expect('}');
  }
}

}  // namespace

bool JsonRequestToPayload(const uint8_t *text, size_t length,
                          TextBuffer *payload, TextBuffer *error) {
  Reader r(text, length, error);
  r.SetStart(text);
  int code = -1;
  TextBuffer data, config;
  bool haveData = false, haveConfig = false;
  if (!r.Expect('{')) return false;
  if (!r.Peek('}')) {
    for (;;) {
      TextBuffer key;
      if (!r.String(&key) || !r.Expect(':')) return false;
      if (strcmp(key.Str(), "cmd") == 0 && key.Length() == 3) {
        if (r.Peek('"')) {
          TextBuffer name, why;
          if (!r.String(&name)) return false;
          if (!ResolveCmdCode(name.Str(), &code, &why) || code < 0 ||
              code > 255)
            return r.FailText("an unknown command");
        } else {
          long v = 0;
          if (!r.Number(&v)) return false;
          if (v > 255) return r.FailText("a command above 255");
          code = static_cast<int>(v);
        }
      } else if (strcmp(key.Str(), "data") == 0 && key.Length() == 4 &&
                 !haveData) {
        if (!r.String(&data)) return false;
        haveData = true;
      } else if (strcmp(key.Str(), "hex") == 0 && key.Length() == 3 &&
                 !haveData) {
        TextBuffer hex, why;
        if (!r.String(&hex)) return false;
        if (!ParseHex(hex.Str(), hex.Length(), &data, &why))
          return r.FailText("bad hex digits");
        haveData = true;
      } else if (strcmp(key.Str(), "config") == 0 && key.Length() == 6 &&
                 !haveConfig) {
        if (!Config(&r, &config)) return false;
        haveConfig = true;
      } else {
        return r.FailText("an unknown or repeated key");
      }
      if (r.Peek(',')) {
        r.Expect(',');
        continue;
      }
      break;
    }
  }
  if (!r.Expect('}')) return false;
  if (!r.AtEnd()) return r.FailText("text after the object");
  if (code < 0) return r.FailText("no \"cmd\"");
  if (haveData && haveConfig) return r.FailText("both data and config");
  payload->AddChar(static_cast<char>(code));
  if (haveConfig) {
    payload->Add(config.Bytes(), config.Length());
  } else {
    if (data.Length() > 0xffff) return r.FailText("data over 65535 bytes");
    AddBe16(payload, data.Length());
    payload->Add(data.Bytes(), data.Length());
  }
  payload->AddChar('\0');
  if (payload->Lost() || data.Lost() || config.Lost()) {
    error->Set(kOutOfMemory);
    return false;
  }
  return true;
}
