// The frame header's numbers are written and read byte by byte: the bytes on
// the wire are the same whatever the host's byte order or word size.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include "peer/peer_state.h"

namespace {

TEST(WireNumbers, BigEndianOnEveryHost) {
  struct Case {
    uint32_t value;
    uint8_t bytes[4];
  };
  const Case cases[] = {
      {258u, {0x00, 0x00, 0x01, 0x02}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x80000001u, {0x80, 0x00, 0x00, 0x01}},
      {0x12345678u, {0x12, 0x34, 0x56, 0x78}},
  };
  for (const Case &c : cases) {
    // Odd offset: payload fields often stand unaligned, which a 32-bit MIPS
    // or ARM load of a whole word would trap on or misread.
    uint8_t buf[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    encode_be32(buf + 1, c.value);
    EXPECT_EQ(0, memcmp(buf + 1, c.bytes, 4)) << std::hex << c.value;
    EXPECT_EQ(0xAA, buf[0]);
    EXPECT_EQ(0xAA, buf[5]);
    EXPECT_EQ(c.value, decode_be32(buf + 1)) << std::hex << c.value;
  }
}

TEST(WireNumbers, SequenceNumberIsWrittenMostSignificantFirstAndWraps) {
  seqCounter.Store(0xFFFFFFFEu, MemoryOrder::kSeqCst);
  uint8_t a[4], b[4], c[4];
  TakeSeqNum(a);
  TakeSeqNum(b);
  TakeSeqNum(c);
  const uint8_t wantA[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  const uint8_t wantB[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t wantC[4] = {0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(a, wantA, 4));
  EXPECT_EQ(0, memcmp(b, wantB, 4));
  EXPECT_EQ(0, memcmp(c, wantC, 4));
  EXPECT_EQ(0, get_last_seq_num());
  seqCounter.Store(0, MemoryOrder::kSeqCst);
}

TEST(WireNumbers, HeaderCheckLooksAtTheMagicBytesOnly) {
  struct Case {
    uint8_t b0, b1;
    int want;
  };
  const Case cases[] = {
      {0xDE, 0x6F, 0}, {0xDE, 0x00, -1}, {0x00, 0x6F, -1}, {0x6F, 0xDE, -1}};
  for (const Case &c : cases) {
    uint8_t h[12];
    memset(h, 0xFF, sizeof h);
    h[0] = c.b0;
    h[1] = c.b1;
    EXPECT_EQ(c.want, CheckMsgHeader(h)) << int(c.b0) << " " << int(c.b1);
  }
  EXPECT_EQ(-1, CheckMsgHeader(nullptr));
}

TEST(WireNumbers, HeaderStructHasTheWireLayout) {
  // MsgHeader is read straight from received blocks: it must have no padding
  // on any ABI.
  EXPECT_EQ(12u, sizeof(MsgHeader));
  EXPECT_EQ(4u, offsetof(MsgHeader, msg_len));
  EXPECT_EQ(8u, offsetof(MsgHeader, seq));
}

#if defined(__i386__)
// The 32-bit x86 build follows current distributions: 64-bit time_t and
// off_t, so time-outs and trace file offsets survive 2038 and 2 GiB.
static_assert(sizeof(time_t) == 8, "32-bit x86 build needs _TIME_BITS=64");
static_assert(sizeof(off_t) == 8, "32-bit x86 build needs 64-bit off_t");
#endif

}  // namespace
