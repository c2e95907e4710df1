// The frame header as the router reads it (corvane_wire.h): 12 bytes, magic
// 0xDE 0x6F, src, dst, a big-endian 32-bit msg_len, 4 bytes the router
// passes on unread. Numbers are read and written byte by byte.
#ifndef RAREROZ_WIRE_H
#define RAREROZ_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "corvane_wire.h"

namespace rareroz {

constexpr size_t kHeader = CORVANE_WIRE_HEADER_SIZE;
constexpr uint8_t kMagic0 = CORVANE_WIRE_MAGIC0;
constexpr uint8_t kMagic1 = CORVANE_WIRE_MAGIC1;

inline uint32_t Be32(const uint8_t *p) {
  return corvane_get_be32(p);
}
inline void PutBe32(uint8_t *p, uint32_t v) {
  corvane_put_be32(p, v);
}
inline void PutBe16(uint8_t *p, uint16_t v) {
  corvane_put_be16(p, v);
}

}  // namespace rareroz

#endif  // RAREROZ_WIRE_H
