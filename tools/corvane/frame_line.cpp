#include "frame_line.h"

#include <stdio.h>

#include "corvane.h"
#include "decode.h"
#include "idnames.h"
#include "text.h"

namespace {

uint32_t ReadBe32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

}  // namespace

std::string FormatClock(time_t sec, long usec) {
  struct tm tm_buf;
  char text[32];
  if (localtime_r(&sec, &tm_buf) == nullptr) {
    snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(sec),
             usec);
  } else {
    snprintf(text, sizeof text, "%02d:%02d:%02d.%06ld", tm_buf.tm_hour,
             tm_buf.tm_min, tm_buf.tm_sec, usec);
  }
  return text;
}

std::string FormatFrameLine(time_t sec, long usec, const uint8_t *frame,
                            size_t len, bool json) {
  if (len < kFrameHeaderSize) {
    if (json)
      return "{\"error\":\"short frame\",\"bytes\":\"" + ToHex(frame, len) +
             "\"}\n";
    return FormatClock(sec, usec) + " short frame raw=" + ToHex(frame, len) +
           "\n";
  }
  int src = frame[2];
  int dst = frame[3];
  uint32_t msg_len = ReadBe32(frame + 4);
  uint32_t seq = ReadBe32(frame + 8);
  const uint8_t *payload = frame + kFrameHeaderSize;
  size_t have = len - kFrameHeaderSize;
  bool truncated = have < msg_len;
  if (have > msg_len) have = msg_len;

  if (json) {
    char when[48];
    snprintf(when, sizeof when, "%lld.%06ld", static_cast<long long>(sec),
             usec);
    std::string s = std::string("{\"time\":") + when +
                    ",\"src\":" + std::to_string(src) +
                    ",\"src_name\":" + JsonString(getStringIpcModule(src)) +
                    ",\"dst\":" + std::to_string(dst) +
                    ",\"dst_name\":" + JsonString(getStringIpcModule(dst));
    if (have > 0)
      s += ",\"cmd\":" + std::to_string(payload[0]) +
           ",\"cmd_name\":" + JsonString(getStringIpcCmd(payload[0]));
    else
      s += ",\"cmd\":null,\"cmd_name\":null";
    s += ",\"len\":" + std::to_string(msg_len) +
         ",\"seq\":" + std::to_string(seq) + ",\"payload\":\"" +
         ToHex(payload, have) + "\"";
    if (truncated)
      s += ",\"truncated\":true";
    else
      s += ",\"decoded\":" + DescribePayloadJson(src, dst, payload, have);
    return s + "}\n";
  }

  std::string s = FormatClock(sec, usec) + " " + ModuleLabel(src) + " -> " +
                  ModuleLabel(dst) + " " +
                  (have > 0 ? CmdLabel(payload[0]) : std::string("-")) +
                  " len=" + std::to_string(msg_len);
  if (truncated) {
    s += " (truncated)";
  } else {
    std::string decoded = DescribePayload(src, dst, payload, have);
    if (!decoded.empty()) s += " " + decoded;
  }
  return s + "\n";
}

std::string FormatLostLine(uint32_t lost, bool json) {
  if (json) return "{\"lost\":" + std::to_string(lost) + "}\n";
  return "# the router dropped " + std::to_string(lost) +
         " copies for this monitor\n";
}
