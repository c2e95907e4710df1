// The frame header as the router reads it: 12 bytes, magic 0xDE 0x6F, src,
// dst, a big-endian 32-bit msg_len, 4 bytes the router passes on unread.
// Numbers are read and written byte by byte.
#ifndef RAREROZ_WIRE_H
#define RAREROZ_WIRE_H

#include <stddef.h>
#include <stdint.h>

namespace rareroz {

constexpr size_t kHeader = 12;
constexpr uint8_t kMagic0 = 0xDE;
constexpr uint8_t kMagic1 = 0x6F;

inline uint32_t Be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void PutBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace rareroz

#endif  // RAREROZ_WIRE_H
