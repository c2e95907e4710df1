#include "frame_line.h"

#include <stdio.h>

#include "corvane.h"
#include "decode.h"
#include "idnames.h"

namespace {

uint32_t ReadBe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace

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
  uint32_t msgLen = ReadBe32(frame + 4);
  uint32_t seq = ReadBe32(frame + 8);
  const uint8_t *payload = frame + kFrameHeaderSize;
  size_t have = length - kFrameHeaderSize;
  bool truncated = have < msgLen;
  if (have > msgLen) have = msgLen;

  if (json) {
    out->AddFormat("{\"time\":%lld.%06ld,\"src\":%d,\"src_name\":",
                   static_cast<long long>(sec), usec, src);
    AppendJsonString(out, getStringIpcModule(src));
    out->AddFormat(",\"dst\":%d,\"dst_name\":", dst);
    AppendJsonString(out, getStringIpcModule(dst));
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
