#include "frame_line.h"

#include <stdio.h>

#include "corvane.h"
#include "corvane_wire.h"
#include "decode.h"
#include "idnames.h"

// When the time cannot be broken down into local time, the raw seconds are printed instead. The
// microseconds are padded to six digits: 431 gives .000431.
void AppendClock(TextBuffer *out, time_t sec, long usec) {
  struct tm parts;
  if (localtime_r(&sec, &parts) == nullptr)
    out->AddFormat("%lld.%06ld", static_cast<long long>(sec), usec);
  else
    out->AddFormat("%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min,
                   parts.tm_sec, usec);
}

void FormatFrameLine(time_t sec, long usec, const uint8_t *frame, size_t length,
                     bool json, TextBuffer *out) {
  if (length < kFrameHeaderSize) {
    if (json) {
      out->Add("{\"error\":\"short frame\",\"bytes\":\"");
      AppendHex(out, frame, length);
      out->Add("\"}\n");
    } else {
      AppendClock(out, sec, usec);
      out->Add(" short frame raw=");
      AppendHex(out, frame, length);
      out->AddChar('\n');
    }
    return;
  }
  int src = frame[2];
  int dst = frame[3];
  uint32_t msgLen = corvane_get_be32(frame + CORVANE_WIRE_MSG_LEN);
  uint32_t seq = corvane_get_be32(frame + CORVANE_WIRE_SEQ);
  const uint8_t *payload = frame + kFrameHeaderSize;
  size_t have = length - kFrameHeaderSize;
  bool truncated = have < msgLen;
  if (have > msgLen) have = msgLen;

  if (json) {
    out->AddFormat("{\"time\":%lld.%06ld,\"src\":%d,\"src_name\":",
                   static_cast<long long>(sec), usec, src);
    AppendModuleNameJson(out, src);
    out->AddFormat(",\"dst\":%d,\"dst_name\":", dst);
    AppendModuleNameJson(out, dst);
    if (have > 0) {
      out->AddFormat(",\"cmd\":%d,\"cmd_name\":", payload[0]);
      AppendJsonString(out, getStringIpcCmd(payload[0]));
    } else {
      out->Add(",\"cmd\":null,\"cmd_name\":null");
    }
    out->AddFormat(",\"len\":%u,\"seq\":%u,\"payload\":\"", msgLen, seq);
    AppendHex(out, payload, have);
    out->AddChar('"');
    if (truncated) {
      out->Add(",\"truncated\":true");
    } else {
      out->Add(",\"decoded\":");
      DescribePayloadJson(src, dst, payload, have, out);
    }
    out->Add("}\n");
    return;
  }

  AppendClock(out, sec, usec);
  out->AddFormat(" %s -> %s %s len=%u", ModuleLabel(src).text,
                 ModuleLabel(dst).text,
                 have > 0 ? CmdLabel(payload[0]).text : "-", msgLen);
  if (truncated) {
    out->Add(" (truncated)");
  } else {
    size_t before = out->Length();
    out->AddChar(' ');
    DescribePayload(src, dst, payload, have, out);
    if (out->Length() == before + 1) out->Truncate(before);
  }
  out->AddChar('\n');
}

void FormatLostLine(uint32_t lost, bool json, TextBuffer *out) {
  if (json)
    out->AddFormat("{\"lost\":%u}\n", lost);
  else
    out->AddFormat("# the router dropped %u copies for this monitor\n", lost);
}

void FormatLostTotalLine(uint64_t lost, bool json, TextBuffer *out) {
  if (json)
    out->AddFormat("{\"lost_total\":%llu}\n",
                   static_cast<unsigned long long>(lost));
  else
    out->AddFormat("# monitor end: %llu copies lost in all\n",
                   static_cast<unsigned long long>(lost));
}

namespace {

// An optional '-', then 1 to 19 digits: shown as a JSON number.
bool IsJsonInteger(const uint8_t *p, size_t n) {
  if (n > 0 && p[0] == '-') {
    ++p;
    --n;
  }
  // Refuses a lone '-' and an empty value, both of which arrive here with n at 0; the caller then
  // prints them as strings.
  if (n == 0 || n > 19) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

}  // namespace

void FormatEventLine(time_t sec, long usec, const uint8_t *text, size_t length,
                     bool json, TextBuffer *out) {
  if (!json) {
    AppendClock(out, sec, usec);
    out->Add(" event ");
    AppendEscaped(out, text, length);
    out->AddChar('\n');
    return;
  }
  out->AddFormat("{\"time\":%lld.%06ld,\"event\":", static_cast<long long>(sec),
                 usec);
  size_t pos = 0;
  while (pos < length && text[pos] != ' ') ++pos;
  AppendJsonString(out, text, pos);
  while (pos < length) {
    // Stepping over the space guarantees progress. Two spaces in a row, or one at the end, give an
    // empty word, which the eq == start test drops.
    size_t start = ++pos;
    while (pos < length && text[pos] != ' ') ++pos;
    // Stops at the first '=', so "comm=a=b" gives the key comm and the value a=b.
    size_t eq = start;
    while (eq < pos && text[eq] != '=') ++eq;
    if (eq == start || eq == pos) continue;  // not key=value: left out
    out->AddChar(',');
    AppendJsonString(out, text + start, eq - start);
    out->AddChar(':');
    const uint8_t *value = text + eq + 1;
    size_t valueLength = pos - eq - 1;
    if (IsJsonInteger(value, valueLength))
      out->Add(value, valueLength);
    else
      AppendJsonString(out, value, valueLength);
  }
  out->Add("}\n");
}
