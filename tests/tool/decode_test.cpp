// Payload decoders of corvane: configuration payloads (accepting exactly
// what a receiver's parser accepts), command messages, the router's answers,
// and the decoded part of a frame line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode.h"
#include "tool_text.h"

namespace {

using tooltext::ConfigTreeInline;
using tooltext::ConfigTreeJson;
using tooltext::ConfigTreeLines;
using tooltext::DescribePayload;
using tooltext::DescribePayloadJson;
using tooltext::ParseHex;
using tooltext::Str;
using tooltext::ToHex;

using Bytes = std::vector<uint8_t>;

Bytes Hex(const char *text) {
  Bytes b;
  std::string error;
  EXPECT_TRUE(ParseHex(text, &b, &error)) << error;
  return b;
}

// Node A with p = v, command 02: the smallest complete payload.
const char kSimple[] = "02 0001 41 0001 0001 70 0001 76 00";

TEST(CorvaneConfigDecode, DecodesInPayloadOrder) {
  // lan{ip, mask} then wan{} then an empty value, command eSet.
  Bytes p =
      Hex("02"
          "0003 6c616e 0002"
          "  0002 6970 0008 31302e302e302e31"
          "  0004 6d61736b 0009 3235352e302e302e30"
          "0003 77616e 0000"
          "0001 78 0001 0001 65 0000"
          "00");
  ConfigTree tree;
  TextBuffer why;
  ASSERT_EQ(DecodeConfigPayload(p.data(), p.size(), &tree, &why), 0)
      << why.Str();
  EXPECT_EQ(tree.command, 2);
  ASSERT_EQ(tree.nodes.Size(), 3u);
  EXPECT_EQ(ConfigTreeLines(tree),
            "lan.ip=10.0.0.1\nlan.mask=255.0.0.0\nwan\nx.e=\n");
  EXPECT_EQ(ConfigTreeInline(tree),
            "lan{ip=\"10.0.0.1\" mask=\"255.0.0.0\"} wan{} x{e=\"\"}");
  EXPECT_EQ(ConfigTreeJson(tree),
            "{\"command\":2,\"command_name\":\"eSet\",\"nodes\":["
            "{\"name\":\"lan\",\"params\":[{\"name\":\"ip\",\"value\":"
            "\"10.0.0.1\"},{\"name\":\"mask\",\"value\":\"255.0.0.0\"}]},"
            "{\"name\":\"wan\",\"params\":[]},"
            "{\"name\":\"x\",\"params\":[{\"name\":\"e\",\"value\":\"\"}]}]}");
}

// The closing byte: one or two bytes after the last node end the payload,
// three or more are read as a further node; without any, the test after the
// last value fails.
TEST(CorvaneConfigDecode, TrailingBytesAsTheReceiverReadsThem) {
  struct Case {
    std::string hex;
    bool ok;
  };
  const Case cases[] = {
      {kSimple, true},
      {std::string(kSimple) + "00", true},  // closing byte as 00 00
      {std::string(kSimple, sizeof kSimple - 3), false},  // no closing byte
      {std::string(kSimple) + "0000", false},  // 3 bytes: a further node
      {"02 0003 77616e 0000 00", true},        // node without parameters
      {"02 0003 77616e 0000", false},          // nothing after the count
      {"02 00", false},                        // no node at all
      {"02 0005 41 00", false},                // name runs past the end
      {"", false},
      {"02", false},
      {"02 ffff", false},
  };
  for (const Case &c : cases) {
    Bytes p = Hex(c.hex.c_str());
    TextBuffer why;
    EXPECT_EQ(DecodeConfigPayload(p.data(), p.size(), nullptr, &why) == 0, c.ok)
        << c.hex << ": " << why.Str();
    if (!c.ok) {
      EXPECT_FALSE(why.Empty()) << c.hex;
    }
  }
}

// A prefix of a valid payload parses only where one or two bytes follow a
// complete node (they read as the closing byte); every other prefix fails
// cleanly, and (under the sanitizers) nothing past the prefix is read: each
// is copied into a block of exactly its size.
TEST(CorvaneConfigDecode, EveryTruncatedPrefixFailsCleanly) {
  // Node lan (ends at offset 22) with two parameters, node w, closing byte.
  Bytes full =
      Hex("05 0003 6c616e 0002 0002 6970 0003 612e62 0001 6d 0000"
          "0001 77 0000 00");
  ASSERT_EQ(DecodeConfigPayload(full.data(), full.size(), nullptr, nullptr), 0);
  for (size_t n = 0; n < full.size(); ++n) {
    uint8_t *exact = n ? new uint8_t[n] : nullptr;
    std::copy(full.begin(), full.begin() + n, exact);
    ConfigTree tree;
    TextBuffer why;
    bool parsed = DecodeConfigPayload(exact, n, &tree, &why) == 0;
    EXPECT_EQ(parsed, n == 23 || n == 24) << n << ": " << why.Str();
    if (parsed) {
      EXPECT_EQ(ConfigTreeLines(tree), "lan.ip=a.b\nlan.m=\n");
    }
    delete[] exact;
  }
}

TEST(CorvaneConfigDecode, KeepsOddBytesVisible) {
  // A name with a 0 byte and a value with a newline and a high byte.
  Bytes p = Hex("01 0002 6100 0001 0001 70 0003 0a ff 22 00");
  ConfigTree tree;
  ASSERT_EQ(DecodeConfigPayload(p.data(), p.size(), &tree, nullptr), 0);
  EXPECT_EQ(ConfigTreeLines(tree), "a\\x00.p=\\n\\xff\\\"\n");
  EXPECT_NE(ConfigTreeJson(tree).find("\"a\\u0000\""), std::string::npos);
}

TEST(CorvaneCommandDecode, LengthFieldAndClosingByte) {
  struct Case {
    const char *hex;
    bool ok;
    size_t dataLength;
  };
  const Case cases[] = {
      {"02 0002 aabb 00", true, 2},
      {"01 0000 00", true, 0},
      {"02 0003 aabb 00", false, 0},  // field says 3
      {"02 0002 aabb 01", false, 0},  // no closing 0
      {"02 00 00", false, 0},         // too short
      {"", false, 0},
  };
  for (const Case &c : cases) {
    Bytes p = Hex(c.hex);
    CommandPayload cmd;
    ASSERT_EQ(DecodeCommandPayload(p.data(), p.size(), &cmd) == 0, c.ok)
        << c.hex;
    if (c.ok) {
      EXPECT_EQ(cmd.dataLength, c.dataLength) << c.hex;
    }
  }
  // 65536 data bytes: the field holds the length modulo 65536.
  Bytes big(65540, 0);
  big[0] = 3;
  CommandPayload cmd;
  ASSERT_EQ(DecodeCommandPayload(big.data(), big.size(), &cmd), 0);
  EXPECT_EQ(cmd.dataLength, 65536u);
}

TEST(CorvanePayloadLine, DescribesEachKind) {
  struct Case {
    int src, dst;
    const char *hex;
    const char *text;
  };
  const Case cases[] = {
      {2, 0, "00 fe", "register group=all modules(254)"},
      {0, 2, "6f de", "registered"},
      {0, 2, "07 00 fd 14", "error eErrModuleNotFound id=unknown(20)"},
      {0, 2, "07 00 fe 04", "error eErrModuleUnavailable id=configd(4)"},
      {0, 2, "07 00 10 04", "error code 16 id=configd(4)"},
      {2, 4, "01 0000 00", "cmd data(0)"},
      {2, 4, "02 0002 6869 00", "cmd data(2)=6869 \"hi\""},
      {2, 4, "02 0003 686900 00", "cmd data(3)=686900 \"hi\""},
      {2, 4, "02 0002 00ff 00", "cmd data(2)=00ff"},
      {4, 2, kSimple, "config A{p=\"v\"}"},
      {2, 4, "09 08 07", "raw=090807"},
      {2, 4, "", ""},
      // 6F DE from a module is no registration reply; 07 from a module is
      // no error answer.
      {3, 2, "6f de", "raw=6fde"},
      {3, 2, "07 0001 41 00", "cmd data(1)=41 \"A\""},
  };
  for (const Case &c : cases) {
    Bytes p = Hex(c.hex);
    EXPECT_EQ(DescribePayload(c.src, c.dst, p.data(), p.size()), c.text)
        << c.hex;
  }
  Bytes long_raw(100, 0xAB);
  EXPECT_EQ(DescribePayload(2, 4, long_raw.data(), long_raw.size()),
            "raw=" + ToHex(long_raw.data(), 32) + "...");
}

TEST(CorvanePayloadLine, JsonOfEachKind) {
  Bytes cmd = Hex("02 0002 6869 00");
  EXPECT_EQ(DescribePayloadJson(2, 4, cmd.data(), cmd.size()),
            "{\"kind\":\"command\",\"data\":\"6869\",\"text\":\"hi\"}");
  Bytes cfg = Hex(kSimple);
  EXPECT_EQ(DescribePayloadJson(4, 2, cfg.data(), cfg.size()),
            "{\"kind\":\"config\",\"nodes\":[{\"name\":\"A\",\"params\":"
            "[{\"name\":\"p\",\"value\":\"v\"}]}]}");
  Bytes err = Hex("07 00 fb 08");
  EXPECT_EQ(DescribePayloadJson(0, 8, err.data(), err.size()),
            "{\"kind\":\"error\",\"code\":-5,\"code_name\":\"eErrBadId\","
            "\"id\":8,\"id_name\":\"cli\"}");
}

}  // namespace
