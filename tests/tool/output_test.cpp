// What corvane writes: frame lines, pcap bytes, the status table and the
// name tables.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin.h"
#include "frame_line.h"
#include "idnames.h"
#include "pcap.h"
#include "status.h"
#include "tool_text.h"
#include "watch.h"

namespace {

using tooltext::FormatFrameLine;
using tooltext::FormatLostLine;
using tooltext::FormatNameTables;
using tooltext::FormatStatusJson;
using tooltext::FormatStatusText;
using tooltext::ParseHex;
using tooltext::ParseIdList;
using tooltext::ParseStatus;
using tooltext::ReadWholeFile;
using tooltext::ToHex;

using Bytes = std::vector<uint8_t>;

// Turns a spaced hex string into bytes, so the cases below can group digits by field. It uses
// EXPECT because an ASSERT cannot return from a function with a result: on a bad string the test
// is marked failed but runs on with whatever ParseHex left in b.
Bytes Hex(const char *text) {
  Bytes b;
  std::string error;
  EXPECT_TRUE(ParseHex(text, &b, &error)) << error;
  return b;
}

class CorvaneOutput : public ::testing::Test {
 protected:
  // The expected lines hold a time of day, so the zone has to be fixed: 1797795601 reads as
  // 19:40:01 in UTC and as another hour in most other zones. The setting belongs to the process
  // and stays in force after the test.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // A changed TZ takes effect for certain once tzset has run; localtime_r, for one, is not
    // required to look at the variable itself.
    tzset();
  }
};

// 2026-12-22 19:40:01 UTC
constexpr time_t kWhen = 1797795601;

// Each frame is a 12-byte header (de6f, source, destination, 4-byte payload length, 4-byte
// sequence number, high byte first) and then the payload. The second case adds up to its stated
// 0000000d: 03, 0001 41, 0001, 0001 70, 0001 76 and 00 make 1+3+2+3+3+1 = 13 bytes.
TEST_F(CorvaneOutput, FrameLines) {
  struct Case {
    const char *frame;
    const char *line;
  };
  const Case cases[] = {
      {"de6f 02 04 00000004 00000007 01 0000 00",
       "19:40:01.000042 web(2) -> configd(4) eGet(1) len=4 cmd data(0)\n"},
      {"de6f 04 02 0000000d 00000001 03 0001 41 0001 0001 70 0001 76 00",
       "19:40:01.000042 configd(4) -> web(2) eResponse(3) len=13 config "
       "A{p=\"v\"}\n"},
      {"de6f 00 08 00000004 00000000 07 00 fe 04",
       "19:40:01.000042 ipc-core(0) -> cli(8) eIpcErr(7) len=4 error "
       "eErrModuleUnavailable id=configd(4)\n"},
      {"de6f 08 00 00000002 00000000 00 fe",
       "19:40:01.000042 cli(8) -> ipc-core(0) unknown(0) len=2 register "
       "group=all modules(254)\n"},
      {"de6f 02 80 00000000 00000000",
       "19:40:01.000042 web(2) -> voip group(128) - len=0\n"},
      // A frame shorter than its msg_len is shown as cut, not decoded.
      {"de6f 02 14 00000009 00000000 01 02",
       "19:40:01.000042 web(2) -> unknown(20) eGet(1) len=9 (truncated)\n"},
      {"de6f 02", "19:40:01.000042 short frame raw=de6f02\n"},
  };
  // The real size goes in beside the bytes, so the formatter can compare it with the length in the
  // header: the sixth case claims 9 payload bytes and has 2. The last case has 3 bytes, too few
  // for a header, and comes out as raw hex.
  for (const Case &c : cases) {
    Bytes f = Hex(c.frame);
    EXPECT_EQ(FormatFrameLine(kWhen, 42, f.data(), f.size(), false), c.line)
        << c.frame;
  }
}

TEST_F(CorvaneOutput, FrameJson) {
  // The payload is 02, 0002, 6869 and 00, which makes the stated 6 bytes; the data length inside
  // it counts the two data bytes alone. Sequence number 00000107 must come out in decimal, as 263.
  Bytes f = Hex("de6f 02 04 00000006 00000107 02 0002 6869 00");
  // The 5 microseconds must be padded to six digits: .000005, not .5.
  EXPECT_EQ(FormatFrameLine(kWhen, 5, f.data(), f.size(), true),
            "{\"time\":1797795601.000005,\"src\":2,\"src_name\":\"web\","
            "\"dst\":4,\"dst_name\":\"configd\",\"cmd\":2,\"cmd_name\":"
            "\"eSet\",\"len\":6,\"seq\":263,\"payload\":\"0200026869"
            "00\",\"decoded\":{\"kind\":\"command\",\"data\":\"6869\","
            "\"text\":\"hi\"}}\n");
  // UTF-8 data is text, on the line and in JSON; Latin-1 data is not.
  struct Utf8Case {
    const char *frame;
    const char *json;  // the decoded part
    const char *line;  // the end of the line
  };
  // The first two cases differ in how the last letter is encoded. c3a9 is a complete UTF-8
  // sequence, so a text is given beside the hex; a lone e9 at the end starts a sequence that never
  // finishes, so the hex stands alone and JSON has no "text" key.
  const Utf8Case utf8[] = {
      {"de6f 02 04 00000009 00000001 02 0005 636166c3a9 00",
       "\"decoded\":{\"kind\":\"command\",\"data\":\"636166c3a9\",\"text\":"
       "\"caf\xc3\xa9\"}}\n",
       "cmd data(5)=636166c3a9 \"caf\xc3\xa9\"\n"},
      {"de6f 02 04 00000008 00000001 02 0004 636166e9 00",
       "\"decoded\":{\"kind\":\"command\",\"data\":\"636166e9\"}}\n",
       "cmd data(4)=636166e9\n"},
      {"de6f 02 04 00000011 00000001 02 0001 4e 0001 0004 73736964 0002 c3a9 "
       "00",
       "\"decoded\":{\"kind\":\"config\",\"nodes\":[{\"name\":\"N\",\"params\":"
       "[{\"name\":\"ssid\",\"value\":\"\xc3\xa9\"}]}]}}\n",
       "config N{ssid=\"\xc3\xa9\"}\n"},
  };
  for (const Utf8Case &c : utf8) {
    Bytes frame = Hex(c.frame);
    std::string json =
        FormatFrameLine(kWhen, 5, frame.data(), frame.size(), true);
    std::string text =
        FormatFrameLine(kWhen, 5, frame.data(), frame.size(), false);
    // "decoded" is the last member of the object, so the rest of the string from there on is
    // exactly what the case expects, closing brace and newline included. Were the key absent,
    // substr would throw and the test would fail.
    EXPECT_EQ(json.substr(json.find("\"decoded\"")), c.json) << c.frame;
    // Compares the tail of the line, which leaves the time, names and length to the FrameLines
    // test.
    EXPECT_EQ(text.substr(text.size() - strlen(c.line)), c.line) << c.frame;
  }
  // A header with a payload length of 0 has no command byte. JSON must say null here, since 0
  // would read as a real command code.
  Bytes empty = Hex("de6f 02 04 00000000 00000000");
  std::string line =
      FormatFrameLine(kWhen, 5, empty.data(), empty.size(), true);
  EXPECT_NE(line.find("\"cmd\":null"), std::string::npos) << line;
  EXPECT_EQ(FormatLostLine(3, true), "{\"lost\":3}\n");
}

// Headers are compared as hex text, byte by byte, so a field written in the order of the host
// would show on a little-endian machine.
TEST_F(CorvaneOutput, PcapFileIsHostIndependent) {
  uint8_t header[kPcapFileHeaderSize];
  EncodePcapFileHeader(header);
  // In pcap terms: the magic number, version 2.4, two zero fields, a snap length of 0x00040000
  // (262144) and link type 0x93 (147).
  EXPECT_EQ(ToHex(header, sizeof header),
            "a1b2c3d4"
            "00020004"
            "00000000"
            "00000000"
            "00040000"
            "00000093");
  uint8_t rec[kPcapRecordHeaderSize];
  // The seconds have four different bytes, so any swap is visible. 999999, the largest microsecond
  // value, is 000f423f, and both lengths of 14 are 0000000e.
  EncodePcapRecordHeader(rec, 0x01020304, 999999, 14, 14);
  EXPECT_EQ(ToHex(rec, sizeof rec), "01020304000f423f0000000e0000000e");

  char path[] = "/tmp/corvane-pcap-XXXXXX";
  // mkstemp creates the file to reserve a unique name, and its descriptor is closed at once
  // because the writer opens by path. Open therefore has to accept a file that exists and is
  // empty.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Bytes frame = Hex("de6f 02 04 00000002 00000000 00 fe");
  // 100 bytes over the snap length. The content is no valid frame, which the writer must not mind:
  // it stores bytes without decoding them.
  Bytes big(kPcapSnapLen + 100, 0x5A);
  {
    // The block ends the writer's life before the file is read. Nothing closes it by hand, so the
    // checks below rely on its destructor leaving a complete file.
    PcapWriter w;
    TextBuffer error;
    ASSERT_TRUE(w.Open(path, &error)) << error.Str();
    ASSERT_TRUE(w.Write(7, 8, frame.data(), frame.size(), &error))
        << error.Str();
    // Cutting a frame is not an error: Write still returns true.
    ASSERT_TRUE(w.Write(9, 10, big.data(), big.size(), &error)) << error.Str();
  }
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(ReadWholeFile(path, 1 << 20, &file, &error)) << error;
  unlink(path);
  // File header 24, then 16 + 14 for the small frame and 16 + 262144 for the cut one. This must be
  // an ASSERT, since the offsets below (24, 40, 54) would otherwise read past the end of a short
  // file.
  ASSERT_EQ(file.size(), 24u + 16 + frame.size() + 16 + kPcapSnapLen);
  EXPECT_EQ(ToHex(file.data() + 24, 16), "00000007000000080000000e0000000e");
  EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 40 + 14), frame);
  // The large frame is cut at the snap length, its true length kept.
  EXPECT_EQ(ToHex(file.data() + 54, 16), "000000090000000a0004000000040064");
}

const char kStatus[] =
    "router pid=812 uptime_ms=53012 connections=3 modules=2 frames_routed=1200 "
    "bytes_routed=90211 drop_core=1 drop_spoofed=0 new_counter=5\n"
    "module id=1 pid=900 uid=0 groups=128,129 frames_in=600 bytes_in=45000 "
    "frames_out=600 bytes_out=45211 drop_queue_full=2 drop_disconnected=0 "
    "queued_bytes=0\n"
    "module id=4 pid=901 uid=1000 groups= frames_in=600 bytes_in=45211 "
    "frames_out=600 bytes_out=45000 drop_queue_full=0 queued_bytes=12 "
    "drop_spoofed=1\n"
    "end\n";

// Follows one answer of the router through ParseStatus into both output forms. kStatus holds a key
// the table has no column for (new_counter), a module without groups, and modules whose sets of
// counters differ.
TEST_F(CorvaneOutput, StatusParsesAndShows) {
  RouterStatus status;
  std::string error;
  ASSERT_TRUE(ParseStatus(kStatus, &status, &error)) << error;
  ASSERT_EQ(status.modules.Size(), 2u);
  EXPECT_TRUE(StatusHasModule(status, 4));
  EXPECT_FALSE(StatusHasModule(status, 8));
  EXPECT_EQ(status.Number(status.router, "frames_routed"), 1200u);
  // An absent key reads as 0, so a caller of Number cannot tell it from a counter that is there
  // and zero.
  EXPECT_EQ(status.Number(status.router, "missing_key"), 0u);
  // The text leaves out counters that are zero: drop_spoofed=0 is missing from the events line,
  // while new_counter=5 appears although it has no column. For configd, drop_spoofed=1 gets a line
  // of its own yet the DROPS column stays 0. A missing comm and an empty group list both show as
  // "-".
  EXPECT_EQ(
      FormatStatusText(status),
      "router: pid 812, up 53.0 s, connections 3, modules 2\n"
      "routed: 1200 frames, 90211 bytes\n"
      "events: drop_core=1 new_counter=5\n"
      "MODULE                       PID    UID COMM             FRAMES_IN "
      "    BYTES_IN FRAMES_OUT    BYTES_OUT   DROPS    QUEUED GROUPS\n"
      "voip(1)                      900      0 -                      600 "
      "       45000        600        45211       2         0 voip "
      "group(128),network group(129)\n"
      "    drop_queue_full=2\n"
      "configd(4)                   901   1000 -                      600 "
      "       45211        600        45000       0        12 -\n"
      "    drop_spoofed=1\n");
  // Unlike the text, JSON keeps the zero counters. The fields follow the order of the input, with
  // the module's name put in front, groups turned into an array of numbers, and "monitors" present
  // even when empty.
  EXPECT_EQ(FormatStatusJson(status),
            "{\"router\":{\"pid\":812,\"uptime_ms\":53012,\"connections\":3,"
            "\"modules\":2,\"frames_routed\":1200,\"bytes_routed\":90211,"
            "\"drop_core\":1,\"drop_spoofed\":0,\"new_counter\":5},"
            "\"modules\":[{\"name\":\"voip\",\"id\":1,\"pid\":900,\"uid\":0,"
            "\"groups\":[128,129],\"frames_in\":600,\"bytes_in\":45000,"
            "\"frames_out\":600,\"bytes_out\":45211,\"drop_queue_full\":2,"
            "\"drop_disconnected\":0,\"queued_bytes\":0},{\"name\":"
            "\"configd\",\"id\":4,\"pid\":901,\"uid\":1000,\"groups\":[],"
            "\"frames_in\":600,\"bytes_in\":45211,\"frames_out\":600,"
            "\"bytes_out\":45000,\"drop_queue_full\":0,\"queued_bytes\":12,"
            "\"drop_spoofed\":1}],\"monitors\":[]}"
            "\n");
}

// The rates of status --watch from two samples 500 ms apart, as a line
// per module and as the JSON record's "rates": only a module that both
// samples hold with the same process counts (a restarted one starts
// afresh), and a counter that went back (a router restarted) gives 0.
TEST_F(CorvaneOutput, WatchRatesFromTwoSamples) {
  static WatchSample before, now;
  // Static samples keep their values if the test is repeated in one process, so both are cleared
  // on each run. Zero also carries meaning: a pid of 0 says that the module is not in that sample.
  memset(&before, 0, sizeof before);
  memset(&now, 0, sizeof now);
  before.ms = 10000;
  now.ms = 10500;
  const uint64_t router[2][2] = {{100, 5000}, {150, 6000}};
  for (int k = 0; k < 2; ++k) {
    // Row 0 of counts holds the router's own totals, frames and then bytes; the other rows filled
    // here are indexed by module id.
    before.counts[0][k] = router[0][k];
    now.counts[0][k] = router[1][k];
  }
  struct Module {
    int id;
    uint64_t pidBefore, pidNow;  // 0: not in that sample
    // The counters are in the order frames in, bytes in, frames out, bytes out.
    uint64_t countsBefore[kRateCounters], countsNow[kRateCounters];
  };
  const Module modules[] = {
      {1, 900, 900, {10, 1000, 20, 2000}, {60, 1500, 20, 2100}},
      {4, 901, 902, {0, 0, 0, 0}, {5, 50, 5, 50}},          // restarted
      {5, 0, 903, {0, 0, 0, 0}, {1, 10, 1, 10}},            // new
      {50, 904, 904, {80, 800, 9, 90}, {10, 100, 10, 95}},  // went back
  };
  for (const Module &m : modules) {
    before.pid[m.id] = m.pidBefore;
    now.pid[m.id] = m.pidNow;
    for (int k = 0; k < kRateCounters; ++k) {
      before.counts[m.id][k] = m.countsBefore[k];
      now.counts[m.id][k] = m.countsNow[k];
    }
  }
  auto rates = [](const WatchSample &a, const WatchSample &b, bool json) {
    return tooltext::Built([&](TextBuffer *t) { FormatRates(a, b, json, t); });
  };
  // Over 500 ms a difference counts double: the router's 100 to 150 frames give 100 per second,
  // and voip's 1000 to 1500 bytes give 1000. Module 50 shows that counters are judged one by one:
  // 80 to 10 gives 0, but 9 to 10 still gives 2. Modules 4 and 5 have no line.
  EXPECT_EQ(rates(before, now, false),
            "rates per second: frames_routed=100 bytes_routed=2000\n"
            "  voip(1)                  frames_in=100 bytes_in=1000 "
            "frames_out=0 bytes_out=200\n"
            "  unknown(50)              frames_in=0 bytes_in=0 frames_out=2 "
            "bytes_out=10\n");
  // The JSON form is a fragment to be put inside an open object: it starts with a comma and has
  // neither the outer brace nor a newline.
  EXPECT_EQ(rates(before, now, true),
            ",\"rates\":{\"interval_ms\":500,\"frames_routed\":100,\"bytes_"
            "routed\":2000,"
            "\"modules\":[{\"id\":1,\"frames_in\":100,\"bytes_in\":1000,"
            "\"frames_out\":0,\"bytes_out\":200},{\"id\":50,"
            "\"frames_in\":0,\"bytes_in\":0,\"frames_out\":2,"
            "\"bytes_out\":10}]}");
  // No module in both: an empty list.
  now.pid[1] = now.pid[50] = 0;
  // The router's rates do not depend on the modules, so they stay as they were.
  EXPECT_EQ(rates(before, now, true),
            ",\"rates\":{\"interval_ms\":500,\"frames_routed\":100,\"bytes_"
            "routed\":2000,"
            "\"modules\":[]}");
  // Nothing before the first sample, nor from a sample not later.
  static WatchSample none;
  memset(&none, 0, sizeof none);
  for (bool json : {false, true}) {
    EXPECT_EQ(rates(none, now, json), "");
    // A sample compared with itself spans 0 ms, for which no rate can be computed; the result must
    // be empty rather than a division by zero.
    EXPECT_EQ(rates(now, now, json), "");
  }
}

// A router with the operators' fields: process names, held modules,
// monitors and its version.
TEST_F(CorvaneOutput, StatusShowsProcessesHeldModulesAndMonitors) {
  // The second comm holds one backslash, written as two in this literal. The first module is held
  // and the second is not, though both carry held_ms.
  const char text[] =
      "router pid=812 uptime_ms=1000 connections=3 modules=2 monitors=1 "
      "frames_routed=0 bytes_routed=0 version=1.0.0\n"
      "module id=4 pid=901 uid=0 comm=configd groups= frames_in=0 bytes_in=0 "
      "frames_out=0 bytes_out=0 queued_bytes=0 held=1 held_ms=120\n"
      "module id=2 pid=902 uid=0 comm=web_\\x groups= frames_in=0 "
      "bytes_in=0 frames_out=0 bytes_out=0 queued_bytes=0 held=0 "
      "held_ms=0\n"
      "monitor pid=950 uid=0 comm=corvane lost=7 queued_bytes=12 events=1\n"
      "end\n";
  RouterStatus status;
  std::string error;
  ASSERT_TRUE(ParseStatus(text, &status, &error)) << error;
  ASSERT_EQ(status.monitors.Size(), 1u);
  // The backslash is doubled on output, and the padding counts the escaped form: it is 7
  // characters, like configd, so the columns still line up. held=0 prints no "held for" line, and
  // events=1 becomes the closing word "events".
  EXPECT_EQ(
      FormatStatusText(status),
      "router: pid 812, up 1.0 s, connections 3, modules 2, monitors 1, "
      "version 1.0.0\n"
      "routed: 0 frames, 0 bytes\n"
      "events: none\n"
      "MODULE                       PID    UID COMM             FRAMES_IN "
      "    BYTES_IN FRAMES_OUT    BYTES_OUT   DROPS    QUEUED GROUPS\n"
      "configd(4)                   901      0 configd                  0 "
      "           0          0            0       0         0 -\n"
      "    held for 120 ms\n"
      "web(2)                       902      0 web_\\\\x                  0 "
      "           0          0            0       0         0 -\n"
      "monitor: pid 950, uid 0, comm corvane, lost 7, queued 12 bytes, "
      "events\n");
  std::string json = FormatStatusJson(status);
  EXPECT_NE(json.find("\"comm\":\"configd\",\"groups\":[],"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"held\":1,\"held_ms\":120}"), std::string::npos);
  EXPECT_NE(json.find(",\"monitors\":[{\"pid\":950,\"uid\":0,\"comm\":"
                      "\"corvane\",\"lost\":7,\"queued_bytes\":12,"
                      "\"events\":1}]}\n"),
            std::string::npos)
      << json;
}

TEST_F(CorvaneOutput, EventLines) {
  struct Case {
    const char *event;
    const char *text;
    const char *json;
  };
  // The first word is the event's name and the rest are fields. In JSON a numeric value, even a
  // negative one such as -5, stands without quotes, while comm and reason are quoted. The escaped
  // newline in the third case keeps an event on one line of output.
  const Case cases[] = {
      {"register id=4 pid=901 comm=configd",
       "19:40:01.000042 event register id=4 pid=901 comm=configd\n",
       "{\"time\":1797795601.000042,\"event\":\"register\",\"id\":4,"
       "\"pid\":901,\"comm\":\"configd\"}\n"},
      {"refused id=4 group=254 code=-5 pid=7",
       "19:40:01.000042 event refused id=4 group=254 code=-5 pid=7\n",
       "{\"time\":1797795601.000042,\"event\":\"refused\",\"id\":4,"
       "\"group\":254,\"code\":-5,\"pid\":7}\n"},
      // Untrusted text: escaped, and words that are no key=value left out
      // of the JSON.
      {"disconnect id=0 odd \"x\n reason=eof",
       "19:40:01.000042 event disconnect id=0 odd \\\"x\\n reason=eof\n",
       "{\"time\":1797795601.000042,\"event\":\"disconnect\",\"id\":0,"
       "\"reason\":\"eof\"}\n"},
      {"", "19:40:01.000042 event \n",
       "{\"time\":1797795601.000042,\"event\":\"\"}\n"},
  };
  for (const Case &c : cases) {
    const uint8_t *text = reinterpret_cast<const uint8_t *>(c.event);
    // The formatter gets a pointer and a length, and the length leaves out the closing zero byte.
    size_t length = strlen(c.event);
    EXPECT_EQ(tooltext::Built([&](TextBuffer *t) {
                FormatEventLine(kWhen, 42, text, length, false, t);
              }),
              c.text);
    EXPECT_EQ(tooltext::Built([&](TextBuffer *t) {
                FormatEventLine(kWhen, 42, text, length, true, t);
              }),
              c.json);
  }
  EXPECT_EQ(tooltext::Built(
                [](TextBuffer *t) { FormatLostTotalLine(19000, false, t); }),
            "# monitor end: 19000 copies lost in all\n");
  EXPECT_EQ(
      tooltext::Built([](TextBuffer *t) { FormatLostTotalLine(3, true, t); }),
      "{\"lost_total\":3}\n");
}

TEST_F(CorvaneOutput, StatusRefusals) {
  struct Case {
    const char *text;
    const char *fragment;
  };
  // The router line and the closing "end" are both required, and a field without "=" is refused.
  // The empty text shows which complaint comes first: it lacks both, and the error is about the
  // router line.
  const Case cases[] = {
      {"error unknown request\n", "the router answered: error unknown request"},
      {"module id=1\nend\n", "no router line"},
      {"router pid=1\nmodule id=1\n", "ended early"},
      {"router pid=1\nmodule id\nend\n", "malformed field"},
      {"", "no router line"},
  };
  for (const Case &c : cases) {
    RouterStatus status;
    std::string error;
    EXPECT_FALSE(ParseStatus(c.text, &status, &error)) << c.text;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
  }
  // Unknown record kinds are skipped; so is anything after "end".
  RouterStatus status;
  std::string error;
  EXPECT_TRUE(ParseStatus("router pid=1\nmonitor id=3\nend\ngarbage\n", &status,
                          &error))
      << error;
  // The monitor line must not be counted as a module.
  EXPECT_TRUE(status.modules.Empty());
  // Entries that are no id are dropped without an error: the empty one, x, and 300, which does not
  // fit in the one-byte id of a frame. The others keep their order.
  EXPECT_EQ(ParseIdList("128,,x,300,129"), (std::vector<int>{128, 129}));
}

TEST_F(CorvaneOutput, MonitorRecordHead) {
  // The head is 24 bytes: seconds, microseconds and lost count, then the 12-byte frame header. The
  // decoder is given no size, so its caller must have all 24 bytes ready.
  Bytes head = Hex("00000010 00000020 00000003 de6f 02 04 00000004 00000000");
  MonitorRecordHead rec;
  TextBuffer error;
  ASSERT_TRUE(DecodeMonitorRecordHead(head.data(), &rec, &error))
      << error.Str();
  EXPECT_EQ(rec.sec, 16u);
  EXPECT_EQ(rec.usec, 32u);
  EXPECT_EQ(rec.lost, 3u);
  EXPECT_EQ(rec.msgLen, 4u);
  // The same head with de00 in place of de6f, so the refusal can come from the magic alone.
  Bytes bad_magic =
      Hex("00000010 00000020 00000000 de00 02 04 00000004 00000000");
  EXPECT_FALSE(DecodeMonitorRecordHead(bad_magic.data(), &rec, &error));
  // The length is 0x01000001, or 16777217, one more than 16 MiB. It must be refused from the head,
  // before a caller could size a buffer by it.
  Bytes huge = Hex("00000010 00000020 00000000 de6f 02 04 01000001 00000000");
  EXPECT_FALSE(DecodeMonitorRecordHead(huge.data(), &rec, &error));
}

TEST_F(CorvaneOutput, NameTables) {
  std::string text = FormatNameTables(false);
  // rfind with position 0 can match at the start alone, so this checks that the text begins with
  // the module table.
  EXPECT_EQ(
      text.rfind("Modules:\n    0  0x00  eModIpcCore              ipc-core\n",
                 0),
      0u)
      << text.substr(0, 200);
  EXPECT_NE(
      text.find(
          "\nGroups:\n  128  0x80  eGrpVoip                 voip group\n"),
      std::string::npos);
  EXPECT_NE(text.find("  254  0xFE  eGrpAllModules           all modules\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nCommands:\n    1  0x01  eGet\n"), std::string::npos);
  EXPECT_NE(text.find("  125  0x7D  eCheckSync\n"), std::string::npos);
  // A code without a name gets no row, rather than one that says "unknown".
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  std::string json = FormatNameTables(true);
  EXPECT_EQ(json.rfind("{\"modules\":[{\"id\":0,\"enum\":\"eModIpcCore\","
                       "\"name\":\"ipc-core\"},",
                       0),
            0u);
  // The closing brackets in the fragment also check that command 125 ends its list and that the
  // commands are the last member of the object.
  EXPECT_NE(json.find("{\"code\":125,\"name\":\"eCheckSync\"}]}"),
            std::string::npos);
}

}  // namespace
