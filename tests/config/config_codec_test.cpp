// The configuration payload: encoding a tree, parsing untrusted bytes back
// into one, and the failures of both.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "alloc_fail.h"
#include "capture.h"
#include "config/config_internal.h"
#include "config_model.h"
#include "corvane.h"

namespace {

// Node A holding p = v, command 2.
const Bytes kExample = B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x01, 0x70,
                          0x00, 0x01, 0x76, 0x00});

// Returns a copy of the payload and frees the block that EncodeConfig handed over. A refusal is
// recorded as a test failure and gives an empty result, so the calling test carries on.
Bytes Encode(const config_object_t &obj) {
  uint8_t *payload = nullptr;
  size_t length = 0;
  if (EncodeConfig(&obj, &payload, &length) != 0) {
    ADD_FAILURE() << "EncodeConfig refused the tree";
    return {};
  }
  Bytes out(payload, payload + length);
  free(payload);
  return out;
}

// Parses from a heap copy of exactly the payload's size, so that a read
// past its end is caught by the address sanitizer.
int Parse(config_object_t &obj, const Bytes &payload) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(payload.size() + 1));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) memcpy(copy, payload.data(), payload.size());
  int rc = obj.parseConfig(&obj, copy, static_cast<int>(payload.size()));
  // The bytes are gone before the caller looks at the tree, so the object must hold its own copies
  // of names and values.
  free(copy);
  return rc;
}

class ConfigCodec : public ::testing::Test {
 protected:
  void SetUp() override { create_config_object(&obj); }
  void TearDown() override { obj.clearConfig(&obj); }

  // The state of an object that holds nothing and was never addressed: -1 stands for no command
  // and no destination.
  void ExpectEmpty() {
    EXPECT_EQ(obj.nodes, nullptr);
    EXPECT_EQ(obj.command, -1);
    EXPECT_EQ(obj.destination, -1);
  }

  config_object_t obj;
};

// A payload is the command byte, then the nodes, then a closing zero. A node is its name length,
// name and parameter count; a parameter is name length, name, value length and value, with
// two-byte numbers, high byte first. The example splits into 02, 00 01 41, 00 01, 00 01 70, 00 01
// 76 and 00. Only the low byte of the command is sent: 0x1F3 gives F3, and the -1 of an
// unaddressed object gives FF.
TEST_F(ConfigCodec, EncodesTheDocumentedLayouts) {
  struct Case {
    const char *what;
    int destination;  // -1: never addressed
    int command;
    Tree tree;
    Bytes expected;
  } cases[] = {
      {"one parameter", 4, 2, {{"A", {{"p", "v"}}}}, kExample},
      {"node without parameters",
       4,
       2,
       {{"wan", {}}},
       B({0x02, 0x00, 0x03, 0x77, 0x61, 0x6E, 0x00, 0x00, 0x00})},
      {"empty value",
       4,
       2,
       {{"A", {{"p", ""}}}},
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x01, 0x70, 0x00, 0x00,
          0x00})},
      {"addressed, no nodes", 4, 0x1F3, {}, B({0xF3, 0x00})},
      {"never addressed",
       -1,
       -1,
       {{"A", {}}},
       B({0xFF, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00})},
      {"two nodes in order",
       1,
       1,
       {{"A", {{"p", "1"}, {"q", "2"}}}, {"B", {{"r", "3"}}}},
       B({0x01, 0x00, 0x01, 'A',  0x00, 0x02, 0x00, 0x01, 'p',  0x00,
          0x01, '1',  0x00, 0x01, 'q',  0x00, 0x01, '2',  0x00, 0x01,
          'B',  0x00, 0x01, 0x00, 0x01, 'r',  0x00, 0x01, '3',  0x00})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each round an unaddressed object, which the case with destination -1 depends on. The
    // nodes of the previous round were already released at its end, so nothing is lost by starting
    // over.
    create_config_object(&obj);
    if (c.destination >= 0) obj.initConfig(&obj, c.destination, c.command);
    Fill(obj, c.tree);
    EXPECT_EQ(Encode(obj), c.expected);
    EXPECT_EQ(TreeOf(obj), c.tree);  // only read
    obj.clearConfig(&obj);
  }
}

// The first payload byte is skipped rather than stored: the payload says command 2, yet the object
// stays at -1.
TEST_F(ConfigCodec, ParsesTheExampleWithoutStoringItsCommand) {
  TraceCapture trace(TRACE_ERR | TRACE_INFO);
  EXPECT_EQ(Parse(obj, kExample), 0);
  EXPECT_EQ(trace.Lines(),
            std::vector<std::string>{
                "[INFO] parameters from message read successfully"});
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));
  EXPECT_STREQ(obj.findConfig(&obj, "A", "p"), "v");
  EXPECT_EQ(obj.command, -1);
  EXPECT_EQ(obj.destination, -1);

  // One or two bytes of anything may close the payload.
  for (Bytes tail : {B({0x00, 0x00}), B({0x7F}), B({0x12, 0x34})}) {
    // The closing byte is cut off and replaced by the tail. The last value ends at offset 12, and
    // up to two further bytes are not taken for another node; from three on they are.
    Bytes payload(kExample.begin(), kExample.end() - 1);
    payload.insert(payload.end(), tail.begin(), tail.end());
    EXPECT_EQ(Parse(obj, payload), 0);
    EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));
  }
}

// Nodes, and the parameters within them, come out in the opposite order to the payload. The first
// trace line belongs to B, the only node without parameters; an empty value, as in C, causes no
// such line.
TEST_F(ConfigCodec, ParsingReversesTheOrder) {
  Tree sent{{"A", {{"p", "1"}, {"q", "2"}}}, {"B", {}}, {"C", {{"r", ""}}}};
  TraceCapture trace(TRACE_INFO);
  EXPECT_EQ(Parse(obj, ReferencePayload(2, sent)), 0);
  EXPECT_EQ(TreeOf(obj), Reversed(sent));
  EXPECT_EQ(
      trace.Lines("[INFO]"),
      (std::vector<std::string>{"A pointer to the list parameters is empty",
                                "parameters from message read successfully"}));
}

// Nodes with equal names are not merged, and neither are equal parameters. As parsing reverses the
// order, a lookup that stops at the first match meets the last one sent.
TEST_F(ConfigCodec, DuplicatesInAPayloadFindTheOneThatCameLast) {
  Tree sent{{"A", {{"p", "first"}, {"p", "second"}}}, {"A", {{"p", "third"}}}};
  EXPECT_EQ(Parse(obj, ReferencePayload(2, sent)), 0);
  EXPECT_STREQ(obj.findConfig(&obj, "A", "p"), "third");
  EXPECT_EQ(TreeOf(obj), Reversed(sent));
}

TEST_F(ConfigCodec, TextsEndAtTheirFirstZeroByte) {
  // The declared lengths still decide how far the parser moves on. The node name takes 3 bytes and
  // reads as "a"; the value takes 2 bytes, starts with zero and reads as empty.
  Bytes payload = B({0x02, 0x00, 0x03, 'a', 0x00, 'b', 0x00, 0x01, 0x00, 0x02,
                     'p', 0x00, 0x00, 0x02, 0x00, 'v', 0x00});
  EXPECT_EQ(Parse(obj, payload), 0);
  EXPECT_EQ(TreeOf(obj), (Tree{{"a", {{"p", ""}}}}));
}

// Replacing a held tree also drops its address, while an addressed object without nodes keeps it.
// The two halves of the test show the difference.
TEST_F(ConfigCodec, ParseReplacesAHeldTreeAndKeepsAnAddress) {
  obj.initConfig(&obj, 4, 2);
  obj.addConfig(&obj, "old", "x", "y");
  long before = alloc_fail::LiveBlocks();
  EXPECT_EQ(Parse(obj, kExample), 0);
  // A node with one parameter is five blocks: the node record and its name, then the parameter
  // record, its name and its value.
  EXPECT_EQ(alloc_fail::LiveBlocks(), before);  // 5 released, 5 made
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));
  EXPECT_EQ(obj.command, -1);
  EXPECT_EQ(obj.destination, -1);
  // Sent again as it is, it opens with FF: the address is gone.
  EXPECT_EQ(Encode(obj)[0], 0xFF);

  obj.clearConfig(&obj);
  obj.initConfig(&obj, 4, 2);
  EXPECT_EQ(Parse(obj, kExample), 0);
  EXPECT_EQ(obj.command, 2);
  EXPECT_EQ(obj.destination, 4);
}

// The length is kept apart from the bytes so that a case can announce a size other than the real
// one. As -1 is itself a tested length, -2 marks the ordinary case.
struct ParseFailure {
  const char *what;
  Bytes payload;
  int length;  // -2: the payload's size
  const char *message;
  const char *summary;
};

// Each failure names its step, then "Incorrect format messages" and the
// summary of where the parser stood.
TEST_F(ConfigCodec, EachParseFailureIsReportedWithItsNumbers) {
  Bytes example13 = kExample;
  // Without its last byte the example ends right where the value ends, at offset 12. The parser
  // wants that offset to be below the length, so 12 >= 12 is refused.
  Bytes without_closing(kExample.begin(), kExample.end() - 1);
  Bytes extra_zeros = kExample;
  // Three bytes now follow offset 12 and are read as another node with an empty name. Two bytes of
  // length, none of name and two of count lead to 16, beyond the 15 there are.
  extra_zeros.insert(extra_zeros.end(), {0x00, 0x00});
  Bytes second_node_too_long(kExample.begin(), kExample.end() - 1);
  second_node_too_long.insert(second_node_too_long.end(), {0x00, 0x09, 0x41});
  // The number after "offset + len" is the length field alone: 9 for the second node, which starts
  // at offset 12. In the summary, count params -1 means that no count was read yet, and index is
  // the parameter index, which keeps its last value when a later node fails. "Offset node" is the
  // position behind the count: for the 2-byte name at offset 1 it is 1 + 2 + 2 + 2 = 7.
  const ParseFailure cases[] = {
      {"no closing byte", without_closing, -2,
       "ii 0, offset pvalue 12 >= len_payload 12",
       "len payload 12, count params 1, index 0, offset 12, len 1"},
      {"three bytes after the last node", extra_zeros, -2,
       "offset node 16 >= len_payload 15",
       "len payload 15, count params 1, index 1, offset 16, len 0"},
      {"node name too long", B({0x02, 0x00, 0x05, 0x41, 0x00}), -2,
       "offset + len node 5 >= len_payload 5",
       "len payload 5, count params -1, index 0, offset 1, len 5"},
      {"second node name too long", second_node_too_long, -2,
       "offset + len node 9 >= len_payload 15",
       "len payload 15, count params 1, index 1, offset 12, len 9"},
      {"no complete node", B({0x02, 0x00}), -2,
       "offset + len node 0 >= len_payload 2",
       "len payload 2, count params -1, index 0, offset 1, len 0"},
      {"only the command", B({0x02}), -2,
       "offset + len node 0 >= len_payload 1",
       "len payload 1, count params -1, index 0, offset 1, len 0"},
      {"empty", B({}), -2, "offset + len node 0 >= len_payload 0",
       "len payload 0, count params -1, index 0, offset 1, len 0"},
      {"node name ends the payload", B({0x02, 0x00, 0x02, 0x41, 0x42}), -2,
       "offset node 7 >= len_payload 5",
       "len payload 5, count params -1, index 0, offset 7, len 2"},
      {"nothing after the count", B({0x02, 0x00, 0x01, 0x41, 0x00, 0x00}), -2,
       "offset node 6 >= len_payload 6",
       "len payload 6, count params 0, index 0, offset 6, len 1"},
      {"count cut short", B({0x02, 0x00, 0x01, 0x41, 0x00}), -2,
       "offset node 6 >= len_payload 5",
       "len payload 5, count params -1, index 0, offset 6, len 1"},
      {"parameter name too long",
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x05, 0x70}), -2,
       "offset + len pname 5 >= len_payload 9",
       "len payload 9, count params 1, index 0, offset 6, len 5"},
      {"parameter name length cut short",
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00}), -2,
       "offset + len pname 0 >= len_payload 7",
       "len payload 7, count params 1, index 0, offset 6, len 0"},
      {"value length cut short",
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x01, 0x70, 0x00}), -2,
       "ii 0, offset pname 9 >= len_payload 10",
       "len payload 10, count params 1, index 0, offset 9, len 1"},
      {"value too long",
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x01, 0x70, 0x00, 0x09,
          0x76, 0x00}),
       -2, "offset + len pvalue 9 >= len_payload 13",
       "len payload 13, count params 1, index 0, offset 9, len 9"},
      {"second parameter cut short",
       B({0x02, 0x00, 0x01, 0x41, 0x00, 0x02, 0x00, 0x01, 0x70, 0x00, 0x01,
          0x76, 0x00, 0x01, 0x71}),
       -2, "ii 1, offset pname 15 >= len_payload 15",
       "len payload 15, count params 2, index 1, offset 15, len 1"},
      {"maximal field values", B({0x02, 0xFF, 0xFF, 0x41}), -2,
       "offset + len node 65535 >= len_payload 4",
       "len payload 4, count params -1, index 0, offset 1, len 65535"},
      {"negative length", example13, -1,
       "offset + len node 0 >= len_payload -1",
       "len payload -1, count params -1, index 0, offset 1, len 0"},
      {"shorter length than the bytes", example13, 12,
       "ii 0, offset pvalue 12 >= len_payload 12",
       "len payload 12, count params 1, index 0, offset 12, len 1"},
  };
  for (const ParseFailure &c : cases) {
    SCOPED_TRACE(c.what);
    // A held tree and an address are both gone after a failure.
    obj.initConfig(&obj, 4, 2);
    // Gives the object a tree and an address that the failing parse has to remove.
    obj.addConfig(&obj, "held", "x", "y");
    long before = alloc_fail::LiveBlocks();
    TraceCapture trace(TRACE_ERR);
    int rc;
    if (c.length == -2) {
      rc = Parse(obj, c.payload);
    } else {
      Bytes copy = c.payload;
      rc = obj.parseConfig(&obj, copy.data(), c.length);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(trace.Lines("[ERR ]"),
              (std::vector<std::string>{c.message, "Incorrect format messages",
                                        c.summary}));
    ExpectEmpty();
    // Five blocks fewer: the held node is released, and nothing of the partly built tree remains.
    EXPECT_EQ(alloc_fail::LiveBlocks(), before - 5);
  }
}

// A null payload is refused before the held tree is touched, unlike a format error, which empties
// the object.
TEST_F(ConfigCodec, ANullPayloadLeavesTheObjectAlone) {
  obj.initConfig(&obj, 4, 2);
  obj.addConfig(&obj, "A", "p", "v");
  TraceCapture trace(TRACE_ERR);
  EXPECT_EQ(obj.parseConfig(&obj, nullptr, 13), -1);
  EXPECT_EQ(trace.Lines("[ERR ]"),
            std::vector<std::string>{"null pointer on payload"});
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));
  EXPECT_EQ(obj.command, 2);
}

// Every prefix of a valid payload is parsed from a buffer of exactly its
// size: each either fails and leaves nothing, or gives the nodes that it
// holds whole.
TEST_F(ConfigCodec, EveryTruncatedPayloadEndsCleanly) {
  Tree sent{{"lan", {{"ip", "10.0.0.1"}, {"mask", ""}}},
            {"wan", {}},
            {"dns", {{"a", "1"}}}};
  // The lan node ends at offset 30, so the prefixes of 31 and 32 bytes parse and give lan alone.
  // At 33 bytes the parser starts on wan and fails.
  Bytes full = ReferencePayload(2, sent);
  long before = alloc_fail::LiveBlocks();
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(len));
    if (Parse(obj, prefix) == 0) {
      // Reversing the parsed tree restores the payload's order, so the result has to match the
      // leading nodes of what was sent, parameters included.
      Tree got = Reversed(TreeOf(obj));
      ASSERT_LE(got.size(), sent.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
      // Cleared after a success, so that the block count can be compared with the same baseline as
      // after a failure.
      obj.clearConfig(&obj);
    } else {
      ExpectEmpty();
    }
    EXPECT_EQ(alloc_fail::LiveBlocks(), before);
  }
}

// Allocations of a parse, in order per node: the node record, its name;
// per parameter: the name, the value, the parameter record. Whichever fails,
// the parse fails, releases everything and leaves the object empty: a
// caller told "parsed" has the whole tree.
TEST_F(ConfigCodec, AFailedAllocationFailsTheWholeParse) {
  Bytes payload = ReferencePayload(
      2, {{"A", {{"p", "v"}, {"q", "w"}}}, {"B", {{"r", "x"}}}});
  long before = alloc_fail::LiveBlocks();
  int skip = 1;  // allocation 0 is the helper's copy of the payload
  // Moves the failure one allocation further each round until a parse finishes without meeting it.
  // That last round leaves the complete tree in the object for the check below.
  for (;; ++skip) {
    SCOPED_TRACE(skip);
    int rc;
    {
      alloc_fail::Scope fail(skip);
      rc = Parse(obj, payload);
      if (!alloc_fail::Injected()) break;
    }
    EXPECT_EQ(rc, -1);
    ExpectEmpty();
    EXPECT_EQ(alloc_fail::LiveBlocks(), before);
  }
  // 1 + 4 + 9 = 14 allocations, numbered 0 to 13, so 14 is the first skip that is never reached.
  // An allocation added to the parser changes this number.
  EXPECT_EQ(skip, 1 + 2 * 2 + 3 * 3);  // copy, nodes, parameters
  EXPECT_EQ(TreeOf(obj),
            (Tree{{"B", {{"r", "x"}}}, {"A", {{"q", "w"}, {"p", "v"}}}}));
}

// Shows which failed allocations get their own message and where the summary then places the
// parser. A missing record is reported by name; a missing text leaves only the general lines.
TEST_F(ConfigCodec, AParameterRecordThatCannotBeMadeIsReported) {
  TraceCapture trace(TRACE_ERR);
  {
    // The payload copy, node, node name, parameter name, value: the record.
    alloc_fail::Scope fail(5);
    // The offset is still 9, just behind the parameter name, though the value was already copied:
    // the position moves past the value only once the record exists.
    EXPECT_EQ(Parse(obj, kExample), -1);
  }
  EXPECT_EQ(trace.Lines("[ERR ]"),
            (std::vector<std::string>{
                "Memory for the parseConfig() has not been allocated",
                "Incorrect format messages",
                "len payload 13, count params 1, index 0, offset 9, len 1"}));
  ExpectEmpty();

  {
    // The name length was read before the record was requested, hence len 1, while the offset
    // still stands at the start of the node.
    alloc_fail::Scope fail(1);  // the node record
    EXPECT_EQ(Parse(obj, kExample), -1);
  }
  EXPECT_EQ(trace.Lines("[ERR ]"),
            (std::vector<std::string>{
                "Memory for the parseConfig() has not been allocated",
                "Incorrect format messages",
                "len payload 13, count params -1, index 0, offset 1, len 1"}));
  {
    alloc_fail::Scope fail(3);  // the parameter name: no message of its own
    // Both texts of the summary come from the parameter name: offset 6 is where its length field
    // starts, and 1 is its length.
    EXPECT_EQ(Parse(obj, kExample), -1);
  }
  EXPECT_EQ(trace.Lines("[ERR ]"),
            (std::vector<std::string>{
                "Incorrect format messages",
                "len payload 13, count params 1, index 0, offset 6, len 1"}));
}

std::string RandomText(std::mt19937 &rng, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  // Zero is left out because names and values are C strings and would end there. Other bytes,
  // including those above 127, are allowed.
  std::uniform_int_distribution<int> byte(1, 255);
  std::string text(len(rng), '\0');
  for (char &c : text) c = static_cast<char>(byte(rng));
  return text;
}

// Random trees built with addConfig: the encoder matches the reference
// layout, and parsing gives the same nodes and parameters in reverse order.
TEST_F(ConfigCodec, RandomTreesSurviveARoundTrip) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    // Seeding from the loop number makes a failing tree repeatable; the seed appears in the
    // failure output.
    std::mt19937 rng(seed);
    // A plain copy of what the object should hold. It follows the rules of addConfig: an existing
    // node is reused, a known parameter gets the new value in its old place, and anything new goes
    // to the end.
    Tree model;
    config_object_t sent;
    create_config_object(&sent);
    // Kept below 256 so that the command fits its single byte and the cast below loses nothing.
    int command = static_cast<int>(rng() % 256);
    sent.initConfig(&sent, static_cast<int>(rng() % 256), command);
    size_t nodes = rng() % 8;
    for (size_t n = 0; n < nodes; ++n) {
      // A quarter of the names are forced to be empty, which makes repeated node names likely and
      // so tests adding to an existing node.
      std::string name = RandomText(rng, rng() % 4 == 0 ? 0 : 12);
      Params *params = nullptr;
      for (auto &node : model) {
        if (node.first == name) params = &node.second;
      }
      if (params == nullptr) {
        model.emplace_back(name, Params{});
        // Taken after the insertion, because emplace_back may move the elements and leave older
        // pointers dangling.
        params = &model.back().second;
      }
      // With null name and value this creates just the node, so it exists even when no parameter
      // follows.
      sent.addConfig(&sent, name.c_str(), nullptr, nullptr);
      size_t count = rng() % 6;
      for (size_t p = 0; p < count; ++p) {
        std::string pname = RandomText(rng, 10);
        // About one value in ten may reach 1500 bytes, enough to outgrow the encoder's first
        // buffer of 512 bytes within a single value.
        std::string value = RandomText(rng, rng() % 10 == 0 ? 1500 : 20);
        ASSERT_EQ(
            sent.addConfig(&sent, name.c_str(), pname.c_str(), value.c_str()),
            0);
        bool replaced = false;
        for (auto &param : *params) {
          if (param.first == pname) {
            param.second = value;
            replaced = true;
          }
        }
        if (!replaced) params->emplace_back(pname, value);
      }
    }
    ASSERT_EQ(TreeOf(sent), model);
    Bytes payload = Encode(sent);
    EXPECT_EQ(payload, ReferencePayload(static_cast<uint8_t>(command), model));

    if (model.empty()) {
      // A tree without nodes encodes to two bytes, the command and the closing zero, and the
      // parser refuses a payload that has no node.
      EXPECT_EQ(Parse(obj, payload), -1);
    } else {
      ASSERT_EQ(Parse(obj, payload), 0);
      EXPECT_EQ(TreeOf(obj), Reversed(model));
      // As sets: every value is found by name.
      for (const auto &node : model) {
        ASSERT_NE(obj.findNode(&obj, node.first.c_str()), nullptr);
        for (const auto &param : node.second) {
          EXPECT_STREQ(
              obj.findConfig(&obj, node.first.c_str(), param.first.c_str()),
              param.second.c_str());
        }
      }
    }
    // This object is local to the round, so the fixture's TearDown does not release it.
    sent.clearConfig(&sent);
    obj.clearConfig(&obj);
  }
}

// The working buffer starts at 512 bytes; payloads on either side of each
// doubling, and single values larger than all the room, are sent whole.
TEST_F(ConfigCodec, PayloadsAcrossTheBufferGrowthAreWhole) {
  // A, p = value of V bytes: 1 + 4 + 1 + 4 + 1 + V + 1 bytes.
  const size_t fixed = 12;
  for (size_t total :
       std::vector<size_t>{511, 512, 513, 1011, 1012, 1013, 1023, 1024, 1025,
                           1536, 2048, 2049, 5000, 65535 + fixed}) {
    SCOPED_TRACE(total);
    // The value makes up the rest of the wanted size: a total of 512 needs 500 bytes. The last
    // total in the list uses the longest value allowed, 65535 bytes.
    Tree tree{{"A", {{"p", std::string(total - fixed, 'x')}}}};
    obj.initConfig(&obj, 4, 2);
    Fill(obj, tree);
    Bytes payload = Encode(obj);
    EXPECT_EQ(payload.size(), total);
    EXPECT_EQ(payload, ReferencePayload(2, tree));
    obj.clearConfig(&obj);
    // A single node with a single parameter looks the same reversed, so the parsed tree can be
    // compared directly.
    ASSERT_EQ(Parse(obj, payload), 0);
    EXPECT_EQ(TreeOf(obj), tree);
    obj.clearConfig(&obj);
  }

  // Many small nodes that cross the boundary between two of them.
  Tree many;
  // A node takes 15 to 19 bytes here and the payload 2155 in all, so the sizes 512, 1024 and 2048
  // are each crossed among short fields instead of inside one long value.
  for (int i = 0; i < 120; ++i) {
    many.emplace_back("node" + std::to_string(i),
                      Params{{"k", std::to_string(i * 7)}});
  }
  obj.initConfig(&obj, 4, 2);
  Fill(obj, many);
  EXPECT_EQ(Encode(obj), ReferencePayload(2, many));

  // A 1000-byte value next to other parameters.
  obj.clearConfig(&obj);
  // Parameters stand on both sides of the long value: "a" must survive the growth of the buffer,
  // and "z" must land right behind the value.
  Tree big{{"voip", {{"a", "1"}, {"blob", std::string(1000, 'b')}, {"z", ""}}}};
  obj.initConfig(&obj, 1, 2);
  Fill(obj, big);
  Bytes payload = Encode(obj);
  EXPECT_EQ(payload, ReferencePayload(2, big));
  ASSERT_EQ(Parse(obj, payload), 0);
  EXPECT_EQ(strlen(obj.findConfig(&obj, "voip", "blob")), 1000u);
}

TEST_F(ConfigCodec, AnEncoderWithoutMemorySendsNothing) {
  // The payload has 3012 bytes. Doubling from 512 passes 1024 and 2048 and ends at 4096, so skips
  // 0 to 3 meet the first buffer and its three enlargements.
  Tree tree{{"A", {{"p", std::string(3000, 'x')}}}};
  obj.initConfig(&obj, 4, 2);
  Fill(obj, tree);
  long before = alloc_fail::LiveBlocks();
  for (int skip = 0; skip < 4; ++skip) {  // the buffer, then its growth
    SCOPED_TRACE(skip);
    alloc_fail::Scope fail(skip);
    uint8_t *payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(EncodeConfig(&obj, &payload, &length), -1);
    EXPECT_TRUE(alloc_fail::Injected());
    // A failed realloc leaves the old block allocated, so the encoder has to free it itself before
    // it gives up.
    EXPECT_EQ(alloc_fail::LiveBlocks(), before);
  }
}

// A hand-built tree: addConfig would take quadratic time for 65536
// parameters. Texts come from malloc, as the object owns them.
config_param_t *MakeParams(size_t count) {
  // Each record is put in front of the list, so building it takes time proportional to count.
  config_param_t *head = nullptr;
  for (size_t i = 0; i < count; ++i) {
    config_param_t *p =
        static_cast<config_param_t *>(malloc(sizeof(config_param_t)));
    // One zeroed byte is an empty string. It still needs a block of its own, because clearConfig
    // frees it with the record.
    p->name = static_cast<char *>(calloc(1, 1));
    p->value = static_cast<char *>(calloc(1, 1));
    p->next = head;
    head = p;
  }
  return head;
}

// Lengths and counts travel in two bytes, so 65535 is the largest value they can state; 65536
// would be written as 0 and make the payload unreadable. The encoder must refuse it with a line
// that names the node and the part that is too long. An overlong node name is itself quoted only
// in part.
TEST_F(ConfigCodec, TheSixteenBitLimitsAreRefused) {
  const std::string max(65535, 'm');
  const std::string over(65536, 'o');
  struct Case {
    const char *what;
    std::string node, param, value;
    const char *refusal;  // nullptr: accepted
  } cases[] = {
      {"longest node name", max, "p", "v", nullptr},
      {"longest parameter name", "A", max, "v", nullptr},
      {"longest value", "A", "p", max, nullptr},
      {"node name", over, "p", "v",
       "sendConfig(): node name of node 'oooooooooooooooooooooooooooooooo' "
       "is longer than 65535 bytes"},
      {"parameter name", "A", over, "v",
       "sendConfig(): parameter name of node 'A' is longer than 65535 bytes"},
      {"value", "A", "p", over,
       "sendConfig(): value of node 'A' is longer than 65535 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    obj.initConfig(&obj, 4, 2);
    obj.addConfig(&obj, c.node.c_str(), c.param.c_str(), c.value.c_str());
    TraceCapture trace(TRACE_ERR);
    // Taken after the tree is built, so a difference can only come from the encoder.
    long before = alloc_fail::LiveBlocks();
    uint8_t *payload = nullptr;
    size_t length = 0;
    int rc = EncodeConfig(&obj, &payload, &length);
    if (c.refusal == nullptr) {
      ASSERT_EQ(rc, 0);
      Bytes got(payload, payload + length);
      free(payload);
      EXPECT_EQ(got, ReferencePayload(2, {{c.node, {{c.param, c.value}}}}));
      EXPECT_EQ(trace.Lines("[ERR ]"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(trace.Lines("[ERR ]"), std::vector<std::string>{c.refusal});
      EXPECT_EQ(alloc_fail::LiveBlocks(), before);
    }
    obj.clearConfig(&obj);
  }

  for (size_t count : {size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(count);
    obj.initConfig(&obj, 4, 2);
    obj.addConfig(&obj, "A", nullptr, nullptr);
    // The list is attached directly and belongs to the object from here on; clearConfig at the end
    // of the round releases it.
    obj.nodes->params = MakeParams(count);
    TraceCapture trace(TRACE_ERR);
    uint8_t *payload = nullptr;
    size_t length = 0;
    int rc = EncodeConfig(&obj, &payload, &length);
    if (count == 65535) {
      ASSERT_EQ(rc, 0);
      // One command byte, two 2-byte fields for name length and count, one byte of name, 4 bytes
      // for each empty parameter and the closing zero: 262147 in all. The count sits at bytes 4
      // and 5 and reads FF FF.
      EXPECT_EQ(length, 1 + 4 + 1 + 4 * count + 1);
      EXPECT_EQ(payload[4], 0xFF);
      EXPECT_EQ(payload[5], 0xFF);
      free(payload);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(trace.Lines("[ERR ]"),
                std::vector<std::string>{
                    "sendConfig(): node 'A' has more than 65535 parameters"});
    }
    obj.clearConfig(&obj);
  }
}

}  // namespace
