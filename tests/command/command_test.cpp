// Command messages: the payload on the wire, and the refusals and failures
// of sendIpcMsg.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "capture.h"
#include "corvane.h"
#include "fake_router.h"
#include "linked_module.h"
#include "peer/peer_state.h"

namespace {

using corvane_test::Bytes;
using corvane_test::FakeRouter;

using CommandWire = LinkedModule;

// The expected frame carries the length 00 00 00 06, then the sequence number 00 00 00 05, then
// the payload 02 00 02 AA BB 00. Six bytes are one for the command, two for the data length, two
// of data and one closing zero.
TEST_F(CommandWire, SendsTheExampleFrame) {
  // Presetting the counter makes the sequence field predictable. A value left by earlier sends
  // would change the frame.
  seqCounter.Store(5, MemoryOrder::kSeqCst);
  const uint8_t data[] = {0xAA, 0xBB};
  EXPECT_EQ(sendIpcMsg(eModVoip, eGrpVoip, eSet, data, 2), 0);
  EXPECT_EQ(SentAfterRegistration(18),
            (Bytes{0xDE, 0x6F, 0x01, 0x80, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
                   0x00, 0x05, 0x02, 0x00, 0x02, 0xAA, 0xBB, 0x00}));
}

// Builds the expected payload without using the library: command, data size in two bytes with the
// high byte first, the data, and a closing zero. Those four extra bytes are the + 4 in the
// reservation. Only the low 16 bits of the size survive the casts, so 258 gives 01 02 and 65536
// gives 00 00.
Bytes Payload(uint8_t cmd, const Bytes &data) {
  Bytes out;
  out.reserve(data.size() + 4);
  out.push_back(cmd);
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  for (uint8_t b : data) out.push_back(b);
  out.push_back(0);
  return out;
}

// The cases go out one after another over the same link and are compared as one stream. A frame
// with a wrong length or sequence number therefore shows up even if its own payload is right.
TEST_F(CommandWire, PayloadLayouts) {
  struct Case {
    const char *what;
    int src, dst, cmd;
    Bytes data;
    uint8_t wireDst;
    Bytes payload;
  };
  Bytes big(258);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  Bytes huge(65536, 0x5A);
  Bytes hugePayload = Payload(eGet, huge);
  // The length field wraps to zero, yet all 65536 data bytes are still expected on the wire behind
  // it.
  hugePayload[1] = 0x00;  // 65536 modulo 65536
  hugePayload[2] = 0x00;
  const Case cases[] = {
      {"one byte",
       eModVoip,
       eModWeb,
       eGet,
       {0x42},
       eModWeb,
       {eGet, 0x00, 0x01, 0x42, 0x00}},
      {"258 bytes", eModVoip, eModWeb, eGet, big, eModWeb, Payload(eGet, big)},
      {"65536 bytes", eModVoip, eModWeb, eGet, huge, eModWeb, hugePayload},
      {"low bytes of command and destination",
       eModVoip,
       0x1FF,
       0x107,
       {0x01},
       0xFF,
       {0x07, 0x00, 0x01, 0x01, 0x00}},
      {"source argument never on the wire",
       eModSnmp,
       eModWeb,
       eSet,
       {0x09},
       eModWeb,
       {eSet, 0x00, 0x01, 0x09, 0x00}},
  };
  Bytes expected;
  // The expected frames are numbered 1 to 5 in the order of the cases, so a skipped or repeated
  // number breaks the comparison.
  uint32_t seq = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sendIpcMsg(c.src, c.dst, c.cmd, c.data.data(),
                         static_cast<int>(c.data.size())),
              0);
    // The source is fixed at eModVoip here, so the last case, which passes eModSnmp, matches only
    // if the sender ignores that argument.
    Bytes frame = FakeRouter::Frame(eModVoip, c.wireDst, c.payload, seq++);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  // The length field of 258 bytes is 01 02, high byte first.
  ASSERT_EQ(Payload(eGet, big)[1], 0x01);
  // Checks the helper itself. If both it and the sender swapped the two bytes, the stream
  // comparison alone would still pass.
  ASSERT_EQ(Payload(eGet, big)[2], 0x02);
  EXPECT_EQ(SentAfterRegistration(expected.size()), expected);
}

// With the link stopped the send has to fail, and the one error line must identify the message.
// Its msg(7) is the payload size: 3 data bytes plus the 4 bytes around them.
TEST_F(CommandWire, AFailedSendNamesSenderCommandAndDestination) {
  ModulePeerStop();
  // Capturing starts after the stop, so lines traced while stopping are not counted among the
  // expected ones.
  TraceCapture trace(TRACE_ERR);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(sendIpcMsg(eModVoip, eGrpVoip, eSet, data, 3), -1);
  EXPECT_EQ(trace.Lines("[ERR ]"),
            std::vector<std::string>{
                "sendIpcMsg(): voip-[eSet]-voip group send msg(7) ERROR"});
}

// Refusals come before any allocation, and need no link.
TEST(Command, RefusesBadArgumentsBeforeAllocating) {
  const uint8_t data[] = {1};
  // The pointer is tested before the length: null with length 0 reports the pointer. INT_MAX - 3
  // is the smallest positive length whose payload no longer fits an int, as 2147483644 + 4 =
  // 2147483648.
  struct Case {
    const void *data;
    int len;
    const char *message;
  } cases[] = {
      {nullptr, 0, "sendIpcMsg(): null pointer to data"},
      {nullptr, 5, "sendIpcMsg(): null pointer to data"},
      {data, 0, "sendIpcMsg(): data length is zero"},
      {data, -1, "sendIpcMsg(): data length -1 is out of range"},
      {data, INT_MIN, "sendIpcMsg(): data length -2147483648 is out of range"},
      {data, INT_MAX - 3,
       "sendIpcMsg(): data length 2147483644 is out of range"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    TraceCapture trace(TRACE_ERR);
    // Arms the very next allocation, so Injected turns true if the call allocates before it
    // refuses. The capture is set up first to keep its own work out of this.
    alloc_fail::Scope fail(0);
    EXPECT_EQ(sendIpcMsg(eModVoip, eModWeb, eSet, c.data, c.len), -1);
    EXPECT_FALSE(alloc_fail::Injected()) << "allocated before refusing";
    EXPECT_EQ(trace.Lines("[ERR ]"), std::vector<std::string>{c.message});
  }
}

TEST(Command, ReportsAPayloadThatCannotBeAllocated) {
  const uint8_t data[] = {1, 2};
  TraceCapture trace(TRACE_ERR);
  long before = alloc_fail::LiveBlocks();
  {
    // This test sets up no link, so -1 alone would prove little. Injected and the message together
    // show that the refusal came from the allocation.
    alloc_fail::Scope fail(0);
    EXPECT_EQ(sendIpcMsg(eModVoip, eModWeb, eSet, data, 2), -1);
    EXPECT_TRUE(alloc_fail::Injected());
  }
  EXPECT_EQ(trace.Lines("[ERR ]"),
            std::vector<std::string>{
                "sendIpcMsg(): memory for buffer is not allocated"});
  // The count returns to its starting value, so the failed call left no block behind.
  EXPECT_EQ(alloc_fail::LiveBlocks(), before);
}

}  // namespace
