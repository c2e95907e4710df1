// corvane_wire.h against the parts that speak the bytes it describes: the
// library's frame header, and a live rareroz read through the header and
// through the corvane tool's decoders. A part that drifts from the header
// (a field moved, a greeting changed, a status key renamed, added or
// dropped) fails here.
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "admin.h"
#include "corvane.h"
#include "corvane_wire.h"
#include "exchange.h"
#include "harness/harness.h"
#include "status.h"

namespace {

using harness::Bytes;

// The size_t braces give both sides of each comparison one type. The struct's first field has no
// offset constant in the header, so its place is checked against a plain 0.
TEST(WireHeader, TheLibrarysHeaderStructHasItsLayout) {
  EXPECT_EQ(size_t{CORVANE_WIRE_HEADER_SIZE}, sizeof(MsgHeader));
  EXPECT_EQ(size_t{0}, offsetof(MsgHeader, magic));
  EXPECT_EQ(size_t{CORVANE_WIRE_SRC}, offsetof(MsgHeader, src));
  EXPECT_EQ(size_t{CORVANE_WIRE_DST}, offsetof(MsgHeader, dst));
  EXPECT_EQ(size_t{CORVANE_WIRE_MSG_LEN}, offsetof(MsgHeader, msg_len));
  EXPECT_EQ(size_t{CORVANE_WIRE_SEQ}, offsetof(MsgHeader, seq));
}

TEST(WireHeader, NumbersAreBigEndianAtAnyOffset) {
  // The 0xAA bytes are guards: a store that writes more than its four bytes, or starts one byte
  // off, changes one of them and fails the whole-array compare below.
  uint8_t b[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  corvane_put_be32(b + 1, 0x12345678u);
  const uint8_t want32[7] = {0xAA, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xAA};
  EXPECT_EQ(0, memcmp(b, want32, sizeof b));
  EXPECT_EQ(0x12345678u, corvane_get_be32(b + 1));
  // 0xFE01 has its top bit set, so a getter that sign-extended the value would return a negative
  // number and not compare equal. The store takes up the last two guard bytes, b[5] and b[6].
  corvane_put_be16(b + 5, 0xFE01);
  EXPECT_EQ(0xFE, b[5]);
  EXPECT_EQ(0x01, b[6]);
  EXPECT_EQ(0xFE01, corvane_get_be16(b + 5));
}

// Fills out with exactly n bytes, or returns false on a time-out, an error or the end of the
// stream. With n of 0 it succeeds without touching fd, which an event with an empty text relies
// on.
bool ReadAll(int fd, uint8_t *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole read: every chunk that arrives starts it
    // again.
    if (poll(&p, 1, 5000 * harness::SlowFactor()) <= 0) return false;
    // A stream may hand over fewer bytes than asked for, hence the loop. Asking for no more than n
    // - got leaves the next record in the socket for the next call.
    ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The keys of each status line kind as the router sent them.
std::map<std::string, std::set<std::string>> KeysByKind(
    const std::string &answer) {
  // Values are dropped and lines of one kind share one set: "x a=1 b=2" followed by "x a=3" gives
  // x the keys a and b.
  std::map<std::string, std::set<std::string>> keys;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    // Makes the entry even when no words follow, so that a line with a kind and no keys, like the
    // end line, still shows up in the map.
    keys[kind];
    for (std::string w; words >> w;)
      keys[kind].insert(w.substr(0, w.find('=')));
  }
  return keys;
}

class WireHeaderRouter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(router_.Start()); }

  // Declared before router_, which is built from it. Members are destroyed in reverse order, so
  // the router goes before its directory does.
  harness::TempDir dir_;
  harness::RouterProcess router_{dir_};
};

TEST_F(WireHeaderRouter, RegistrationReplyAndMonitorRecordsHaveTheLayout) {
  struct Case {
    const char *request;
    const char *greeting;
    bool kindByte;
  };
  const Case cases[] = {
      {"monitor\n", CORVANE_MONITOR_GREETING, false},
      {"monitor events\n", CORVANE_MONITOR_EVENTS_GREETING, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    int mon = harness::ConnectUnix(router_.admin());
    ASSERT_GE(mon, 0);
    ASSERT_EQ(write(mon, c.request, strlen(c.request)),
              static_cast<ssize_t>(strlen(c.request)));
    uint8_t greeting[CORVANE_MONITOR_GREETING_SIZE];
    // The greeting is awaited before the module connects: it shows that the router has taken the
    // monitor command, so the request below cannot pass unseen.
    ASSERT_TRUE(ReadAll(mon, greeting, sizeof greeting));
    EXPECT_EQ(0, memcmp(greeting, c.greeting, sizeof greeting));

    // A registration request built from the header; the router answers in
    // the same layout, and the monitor sees the request first.
    harness::RawClient module(router_.socket());
    ASSERT_TRUE(
        module.Send(harness::Frame(eModSnmp, eModIpcCore, {0x00, 0xFE}, 7)));
    Bytes reply = module.Read();
    // Fatal on a mismatch, because the checks below index into the reply and would read past the
    // end of a short one.
    ASSERT_EQ(reply.size(), size_t{CORVANE_WIRE_HEADER_SIZE + 2});
    EXPECT_EQ(CORVANE_WIRE_MAGIC0, reply[0]);
    EXPECT_EQ(CORVANE_WIRE_MAGIC1, reply[1]);
    EXPECT_EQ(eModIpcCore, reply[CORVANE_WIRE_SRC]);
    EXPECT_EQ(eModSnmp, reply[CORVANE_WIRE_DST]);
    // The length field counts the payload alone: with the 12-byte header this reply is 14 bytes
    // long and the field says 2.
    EXPECT_EQ(2u, corvane_get_be32(&reply[CORVANE_WIRE_MSG_LEN]));
    EXPECT_EQ(7u, corvane_get_be32(&reply[CORVANE_WIRE_SEQ]));
    // The tool's reading of a received block agrees.
    FrameView view = ViewFrame(reply.data());
    EXPECT_EQ(eModIpcCore, view.src);
    EXPECT_EQ(eModSnmp, view.dst);
    EXPECT_EQ(7u, view.seq);
    EXPECT_EQ(size_t{2}, view.payloadLength);
    // The view points into the reply's own bytes rather than at a copy, so it is good only while
    // reply lives and is not resized.
    EXPECT_EQ(reply.data() + CORVANE_WIRE_HEADER_SIZE, view.payload);

    // Event records (connect) come before the frame in CVMON2: skip them.
    uint8_t head[CORVANE_MONITOR_RECORD_HEAD + 1];
    for (;;) {
      // The kind byte is read only where the stream has one. In the plain stream that read would
      // swallow the frame's first byte and shift all that follows.
      ASSERT_TRUE(ReadAll(mon, head,
                          CORVANE_MONITOR_RECORD_HEAD + (c.kindByte ? 1 : 0)));
      // The order of the two tests matters: without a kind byte, the last byte of head was never
      // filled and must not be looked at.
      if (!c.kindByte ||
          head[CORVANE_MONITOR_RECORD_HEAD] == CORVANE_MONITOR_FRAME_RECORD)
        break;
      ASSERT_EQ(CORVANE_MONITOR_EVENT_RECORD,
                head[CORVANE_MONITOR_RECORD_HEAD]);
      // An event is a two-byte big-endian length and that many bytes of text. Both must be
      // consumed in full for the next pass to start on a record head.
      uint8_t len[2];
      ASSERT_TRUE(ReadAll(mon, len, 2));
      Bytes text(corvane_get_be16(len));
      ASSERT_TRUE(ReadAll(mon, text.data(), text.size()));
    }
    EXPECT_EQ(0u, corvane_get_be32(head + CORVANE_MONITOR_LOST));
    EXPECT_LT(corvane_get_be32(head + CORVANE_MONITOR_USEC), 1000000u);
    uint8_t frame[CORVANE_WIRE_HEADER_SIZE];
    ASSERT_TRUE(ReadAll(mon, frame, sizeof frame));
    // Source and destination are the other way round from the reply above, which shows that this
    // record is the request.
    EXPECT_EQ(eModSnmp, frame[CORVANE_WIRE_SRC]);
    EXPECT_EQ(eModIpcCore, frame[CORVANE_WIRE_DST]);
    EXPECT_EQ(7u, corvane_get_be32(frame + CORVANE_WIRE_SEQ));

    // The tool decodes the same record head, as a CVMON1 record.
    uint8_t record[CORVANE_MONITOR_RECORD_HEAD + CORVANE_WIRE_HEADER_SIZE];
    // Copies the head without its kind byte, so the frame header follows it directly in both
    // passes, as the decoder expects.
    memcpy(record, head, CORVANE_MONITOR_RECORD_HEAD);
    memcpy(record + CORVANE_MONITOR_RECORD_HEAD, frame, sizeof frame);
    MonitorRecordHead rec;
    TextBuffer error;
    ASSERT_TRUE(DecodeMonitorRecordHead(record, &rec, &error)) << error.Str();
    EXPECT_EQ(corvane_get_be32(head + CORVANE_MONITOR_SEC), rec.sec);
    EXPECT_EQ(corvane_get_be32(head + CORVANE_MONITOR_USEC), rec.usec);
    EXPECT_EQ(0u, rec.lost);
    // This comes from the frame header behind the record head, not from the head itself: the
    // request's payload was two bytes.
    EXPECT_EQ(2u, rec.msgLen);
    close(mon);
  }
}

TEST_F(WireHeaderRouter, StatusLinesHaveExactlyTheHeadersKeys) {
  // Compared as a whole, so a kind or key too many fails just as a missing one does. A new status
  // key has to be added here as well as in the header.
  const std::map<std::string, std::set<std::string>> want = {
      {CORVANE_STATUS_ROUTER,
       {CORVANE_STATUS_PID,
        CORVANE_STATUS_UPTIME_MS,
        CORVANE_STATUS_CONNECTIONS,
        CORVANE_STATUS_MODULES,
        CORVANE_STATUS_FRAMES_ROUTED,
        CORVANE_STATUS_BYTES_ROUTED,
        CORVANE_STATUS_DELIVERIES,
        CORVANE_STATUS_DROP_UNREGISTERED,
        CORVANE_STATUS_DROP_SPOOFED,
        CORVANE_STATUS_DROP_CORE,
        CORVANE_STATUS_DROP_NO_MEMBER,
        CORVANE_STATUS_DROP_TO_SELF,
        CORVANE_STATUS_DROP_QUEUE_FULL,
        CORVANE_STATUS_DROP_DISCONNECTED,
        CORVANE_STATUS_ERR_MODULE_UNAVAILABLE,
        CORVANE_STATUS_ERR_MODULE_NOT_FOUND,
        CORVANE_STATUS_CLOSED_BAD_MAGIC,
        CORVANE_STATUS_CLOSED_TOO_LONG,
        CORVANE_STATUS_CLOSED_REG_TIMEOUT,
        CORVANE_STATUS_CLOSED_PARTIAL_TIMEOUT,
        CORVANE_STATUS_CLOSED_QUEUE_FULL,
        CORVANE_STATUS_REFUSED_CONN_LIMIT,
        CORVANE_STATUS_POLICY_REFUSALS,
        CORVANE_STATUS_REGISTRATIONS,
        CORVANE_STATUS_REGISTRATION_ERRORS,
        CORVANE_STATUS_PAUSES,
        CORVANE_STATUS_MONITOR_LOST,
        CORVANE_STATUS_QUEUE_MEMORY,
        CORVANE_STATUS_FULL_QUEUE,
        CORVANE_STATUS_MONITORS,
        CORVANE_STATUS_VERSION}},
      {CORVANE_STATUS_MODULE,
       {CORVANE_STATUS_ID,
        CORVANE_STATUS_PID,
        CORVANE_STATUS_UID,
        CORVANE_STATUS_GROUPS,
        CORVANE_STATUS_FRAMES_IN,
        CORVANE_STATUS_BYTES_IN,
        CORVANE_STATUS_FRAMES_OUT,
        CORVANE_STATUS_BYTES_OUT,
        CORVANE_STATUS_DROP_QUEUE_FULL,
        CORVANE_STATUS_DROP_DISCONNECTED,
        CORVANE_STATUS_QUEUED_BYTES,
        CORVANE_STATUS_DROP_SPOOFED,
        CORVANE_STATUS_DROP_CORE,
        CORVANE_STATUS_DROP_NO_MEMBER,
        CORVANE_STATUS_DROP_TO_SELF,
        CORVANE_STATUS_SENT_DROP_QUEUE_FULL,
        CORVANE_STATUS_SENT_DROP_DISCONNECTED,
        CORVANE_STATUS_ERR_ANSWERS,
        CORVANE_STATUS_PAUSED,
        CORVANE_STATUS_COMM,
        CORVANE_STATUS_HELD,
        CORVANE_STATUS_HELD_MS}},
      {CORVANE_STATUS_MONITOR,
       {CORVANE_STATUS_PID, CORVANE_STATUS_UID, CORVANE_STATUS_COMM,
        CORVANE_STATUS_LOST, CORVANE_STATUS_QUEUED_BYTES,
        CORVANE_STATUS_EVENTS}},
      {CORVANE_STATUS_END, {}},
  };
  // The module and the monitor must both stay connected while the status is asked for, or the
  // answer has no line of their kinds to compare.
  harness::RawClient module(router_.socket());
  ASSERT_FALSE(module.Register(eModSnmp, eGrpSnmp).empty());
  int mon = harness::ConnectUnix(router_.admin());
  ASSERT_GE(mon, 0);
  ASSERT_EQ(write(mon, "monitor\n", 8), 8);
  uint8_t greeting[CORVANE_MONITOR_GREETING_SIZE];
  ASSERT_TRUE(ReadAll(mon, greeting, sizeof greeting));

  std::string answer = harness::AdminRequest(router_.admin(), "status");
  EXPECT_EQ(want, KeysByKind(answer)) << answer;

  // The tool reads the answer by the same names.
  RouterStatus status;
  TextBuffer error;
  ASSERT_TRUE(ParseStatus(answer.c_str(), &status, &error)) << error.Str();
  EXPECT_EQ(1u, status.Number(status.router, CORVANE_STATUS_MODULES));
  EXPECT_EQ(1u, status.Number(status.router, CORVANE_STATUS_MONITORS));
  // Fatal, since the next check takes element 0.
  ASSERT_EQ(size_t{1}, status.modules.Size());
  EXPECT_EQ(uint64_t{eModSnmp},
            status.Number(status.modules[0], CORVANE_STATUS_ID));
  ASSERT_EQ(size_t{1}, status.monitors.Size());
  // The monitor connection was opened by this test process, so the pid the router reports for it
  // is our own.
  EXPECT_EQ(static_cast<uint64_t>(getpid()),
            status.Number(status.monitors[0], CORVANE_STATUS_PID));
  close(mon);
}

}  // namespace
