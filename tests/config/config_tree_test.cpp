// The configuration tree and its operations: building, lookups, dump,
// clearing, their trace lines and their failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "alloc_fail.h"
#include "capture.h"
#include "config_model.h"
#include "corvane.h"

namespace {

// Fixture that gives a test its own object, filled in place as a member. Only the tree hanging
// from it lives on the heap, so TearDown's clearConfig is enough and a test may end with nodes
// still in the object.
class ConfigTree : public ::testing::Test {
 protected:
  // Create hands back the record it was given. A fatal failure here skips the test body, which
  // would otherwise call through operation pointers that were not set.
  void SetUp() override { ASSERT_EQ(create_config_object(&obj), &obj); }
  void TearDown() override { obj.clearConfig(&obj); }

  // Returns what dumpConfig writes as one string. The capture has to exist before the call, or the
  // text would escape it.
  std::string Dump() {
    OutputCapture out;
    obj.dumpConfig(&obj);
    return out.Take();
  }

  config_object_t obj;
};

// Expected thread line of an operation. The number is the process id, so the text has to be built
// at run time.
std::string ThreadLine(const char *op) {
  return std::string(op) + "(): thread: " + std::to_string(getpid());
}

constexpr char kDumpStart[] =
    "================start dump config================\n";
constexpr char kDumpEnd[] =
    "=================end dump config===================\n";

TEST(ConfigObject, CreateAllocatesAnEmptyObjectOrFillsTheGivenRecord) {
  config_object_t *made = create_config_object(nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->emptyConfig(made), 1);
  EXPECT_EQ(made->nodes, nullptr);
  EXPECT_EQ(made->command, -1);
  EXPECT_EQ(made->destination, -1);
  // With no nodes added the object is a single block, so a plain free releases it whole.
  free(made);

  // A record on the stack holds garbage: it is filled in, never released.
  config_object_t record;
  // The fill makes nodes a non-null garbage pointer, so the null check below passes only if create
  // wrote the field.
  memset(&record, 0xA5, sizeof record);
  ASSERT_EQ(create_config_object(&record), &record);
  // Reads the record as an array of function pointers. This relies on the twelve operations being
  // its first members; a data field moved ahead of them would be read as an operation.
  void (*const *ops)(void) = reinterpret_cast<void (*const *)(void)>(&record);
  for (int i = 0; i < 12; ++i) EXPECT_NE(ops[i], nullptr) << "operation " << i;
  EXPECT_EQ(record.nodes, nullptr);
  EXPECT_EQ(record.emptyConfig(&record), 1);
}

TEST(ConfigObject, CreateReportsAFailedAllocation) {
  TraceCapture trace(TRACE_ERR);
  // The argument is the number of allocations let through first, so 0 fails the very next one,
  // which is the object itself.
  alloc_fail::Scope fail(0);
  EXPECT_EQ(create_config_object(nullptr), nullptr);
  EXPECT_EQ(trace.Lines("[ERR ]"),
            std::vector<std::string>{
                "Can't allocate memory at create_config_object:38"});
}

TEST_F(ConfigTree, InitConfigKeepsTheLowBytesAndReleasesTheTree) {
  obj.addConfig(&obj, "A", "p", "v");
  // Counted after the add, when the tree holds five blocks: node record, node name, parameter
  // record, parameter name and value.
  long before = alloc_fail::LiveBlocks();
  TraceCapture trace(TRACE_INFO);
  // 0x104 does not fit in a byte and is cut to 0x04. The two trace lines show that the old tree is
  // released through clearConfig, after initConfig has announced itself.
  EXPECT_EQ(obj.initConfig(&obj, 0x104, 2), 0);
  EXPECT_EQ(trace.Lines("[INFO]"),
            (std::vector<std::string>{ThreadLine("initConfig"),
                                      ThreadLine("clearConfig")}));
  EXPECT_EQ(alloc_fail::LiveBlocks(), before - 5);  // node, name, parameter
  EXPECT_EQ(obj.destination, 4);
  EXPECT_EQ(obj.command, 2);
  EXPECT_EQ(obj.nodes, nullptr);
  EXPECT_EQ(obj.emptyConfig(&obj), 0);  // addressed is not empty

  // -1 is cut to 0xFF as well, so an object addressed this way holds 255 and stays distinct from
  // one not addressed, which holds -1.
  obj.initConfig(&obj, -1, 0x1FF);
  EXPECT_EQ(obj.destination, 0xFF);
  EXPECT_EQ(obj.command, 0xFF);
}

// Six operations announce their thread; the others write no such line.
TEST_F(ConfigTree, ThreadLinesComeFromTheSixAnnouncingOperations) {
  // Added before the capture starts, so the traced addConfig below meets a node and parameter that
  // already exist.
  obj.addConfig(&obj, "lan", "ip", "1");
  TraceCapture trace(TRACE_INFO);
  obj.addConfig(&obj, "lan", "ip", "1");
  obj.findConfig(&obj, "lan", "ip");
  obj.emptyConfig(&obj);
  obj.findNode(&obj, "lan");
  obj.findNodeByPrefix(&obj, "l");
  obj.findNodeExceptPrefix(&obj, "l");
  obj.clearNodeParams(&obj, "x");
  {
    OutputCapture out;
    obj.dumpConfig(&obj);
  }
  // Command 2, name length 0x0001, the name 'A' (0x41), parameter count 0x0000, then the closing
  // zero byte.
  const uint8_t payload[] = {0x02, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00};
  obj.parseConfig(&obj, payload, sizeof payload);  // releases the held tree
  obj.clearConfig(&obj);
  obj.sendConfig(&obj);  // empty: refused before anything is sent
  // The first clearConfig line comes from parseConfig and the last emptyConfig line from
  // sendConfig, which both call those operations themselves. addConfig's own lookups leave no
  // findConfig line. The sixth operation, initConfig, is covered by the test above.
  EXPECT_EQ(trace.Lines(),
            (std::vector<std::string>{
                "[INFO] " + ThreadLine("addConfig"),
                "[INFO] " + ThreadLine("findConfig"),
                "[INFO] " + ThreadLine("emptyConfig"),
                "[INFO] " + ThreadLine("clearConfig"),
                "[INFO] A pointer to the list parameters is empty",
                "[INFO] parameters from message read successfully",
                "[INFO] " + ThreadLine("clearConfig"),
                "[INFO] " + ThreadLine("sendConfig"),
                "[INFO] " + ThreadLine("emptyConfig")}));
}

TEST_F(ConfigTree, AddConfigAppendsAndNeverDuplicates) {
  EXPECT_EQ(obj.addConfig(&obj, "A", "p", "v"), 0);
  EXPECT_EQ(obj.addConfig(&obj, "A", "p", "v"), 0);
  EXPECT_EQ(obj.addConfig(&obj, "B", nullptr, nullptr), 0);
  EXPECT_EQ(obj.addConfig(&obj, "B", nullptr, nullptr), 0);
  // Goes back to A after B was added: the parameter joins the end of A's list and A keeps its
  // place. An empty value is accepted, whereas a null one is refused when a parameter is named.
  EXPECT_EQ(obj.addConfig(&obj, "A", "q", ""), 0);
  EXPECT_EQ(obj.addConfig(&obj, "C", "r", "x"), 0);
  EXPECT_EQ(
      TreeOf(obj),
      (Tree{{"A", {{"p", "v"}, {"q", ""}}}, {"B", {}}, {"C", {{"r", "x"}}}}));

  // The value grows from 1 to 14 characters and is replaced in place, so p still comes before q in
  // the dump.
  EXPECT_EQ(obj.addConfig(&obj, "A", "p", "a longer value"), 0);
  EXPECT_STREQ(obj.findConfig(&obj, "A", "p"), "a longer value");
  EXPECT_EQ(obj.command, -1);  // never addressed

  EXPECT_EQ(Dump(), std::string(kDumpStart) +
                        "node: A\n"
                        "\tname: p, value: a longer value\n"
                        "\tname: q, value: \n"
                        "node: B\n"
                        "node: C\n"
                        "\tname: r, value: x\n" +
                        kDumpEnd);
}

TEST_F(ConfigTree, DumpOfAnEmptyObjectIsTheTwoRules) {
  EXPECT_EQ(Dump(), std::string(kDumpStart) + kDumpEnd);
}

// Case separates both nodes and parameters here: the three adds make two nodes, with ip and IP
// side by side in "lan". A shorter or longer name is no match either.
TEST_F(ConfigTree, NamesCompareExactly) {
  obj.addConfig(&obj, "lan", "ip", "1");
  obj.addConfig(&obj, "LAN", "ip", "2");
  obj.addConfig(&obj, "lan", "IP", "3");
  EXPECT_STREQ(obj.findConfig(&obj, "lan", "ip"), "1");
  EXPECT_STREQ(obj.findConfig(&obj, "LAN", "ip"), "2");
  EXPECT_STREQ(obj.findConfig(&obj, "lan", "IP"), "3");
  EXPECT_EQ(obj.findNode(&obj, "la"), nullptr);
  EXPECT_EQ(obj.findNode(&obj, "lanx"), nullptr);
  ASSERT_NE(obj.findNode(&obj, "LAN"), nullptr);
  EXPECT_STREQ(obj.findNode(&obj, "LAN")->name, "LAN");
}

TEST_F(ConfigTree, MissingTextsAreRefusedWithoutBeingRead) {
  obj.addConfig(&obj, "A", "p", "v");
  TraceCapture trace(TRACE_ERR);
  EXPECT_EQ(obj.addConfig(&obj, nullptr, "p", "v"), -1);
  // The value is checked before the node is created: B is absent from the final tree. The next
  // call shows that a refused replacement leaves the old value alone.
  EXPECT_EQ(obj.addConfig(&obj, "B", "p", nullptr), -1);
  EXPECT_EQ(obj.addConfig(&obj, "A", "p", nullptr), -1);
  EXPECT_EQ(obj.findConfig(&obj, nullptr, "p"), nullptr);
  EXPECT_EQ(obj.findConfig(&obj, "A", nullptr), nullptr);
  EXPECT_EQ(obj.findConfig(&obj, "A", "missing"), nullptr);
  EXPECT_EQ(obj.findConfig(&obj, "missing", "p"), nullptr);
  EXPECT_EQ(obj.findNode(&obj, nullptr), nullptr);
  EXPECT_EQ(obj.findNodeByPrefix(&obj, nullptr), nullptr);
  EXPECT_EQ(obj.findNodeExceptPrefix(&obj, nullptr), nullptr);
  EXPECT_EQ(obj.clearNodeParams(&obj, nullptr), 0);
  // Eleven calls give five lines. Names that are merely not found are silent, and so are null
  // arguments to the node lookups and clearNodeParams, which answer with null or 0.
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                               "[ERR ] addConfig(): null pointer 'node'",
                               "[ERR ] addConfig(): null pointer 'value'",
                               "[ERR ] addConfig(): null pointer 'value'",
                               "[ERR ] findConfig(): null pointer 'node'",
                               "[ERR ] findConfig(): null pointer 'param name'",
                           }));
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));
}

TEST_F(ConfigTree, PrefixLookups) {
  obj.addConfig(&obj, "config.lan", nullptr, nullptr);
  obj.addConfig(&obj, "lan.x", nullptr, nullptr);
  obj.addConfig(&obj, "wan", nullptr, nullptr);
  // Both lookups return the first fitting node in list order, but they treat "config."
  // differently. For "lan", the prefix lookup passes over config.lan and finds lan.x, while the
  // except lookup rules out config.lan as well as lan.x and arrives at wan.
  struct Case {
    const char *text;
    const char *byPrefix;      // nullptr: none
    const char *exceptPrefix;  // nullptr: none
  } cases[] = {
      {"lan", "lan.x", "wan"},
      {"", "config.lan", nullptr},
      {"config.", "config.lan", "lan.x"},
      {"wan", "wan", "config.lan"},
      {"wanx", nullptr, "config.lan"},
      {"c", "config.lan", "lan.x"},
  };
  for (const Case &c : cases) {
    config_node_t *by = obj.findNodeByPrefix(&obj, c.text);
    config_node_t *except = obj.findNodeExceptPrefix(&obj, c.text);
    // EXPECT_STREQ takes null pointers and holds null equal only to null, so a missing node cannot
    // pass for one with an empty name.
    EXPECT_STREQ(by != nullptr ? by->name : nullptr, c.byPrefix) << c.text;
    EXPECT_STREQ(except != nullptr ? except->name : nullptr, c.exceptPrefix)
        << c.text;
  }
  // Every node begins with "config." + the text or with the text.
  config_object_t only;
  // TearDown clears only the fixture's object, so this one must release its own nodes at the end.
  create_config_object(&only);
  only.addConfig(&only, "config.lan", nullptr, nullptr);
  only.addConfig(&only, "lan", nullptr, nullptr);
  EXPECT_EQ(only.findNodeExceptPrefix(&only, "lan"), nullptr);
  only.clearConfig(&only);
}

TEST_F(ConfigTree, ClearNodeParamsEmptiesTheFirstMatchIgnoringCase) {
  obj.addConfig(&obj, "Lan", "ip", "1");
  obj.addConfig(&obj, "lan", "ip", "2");
  obj.addConfig(&obj, "wan", "ip", "3");
  long before = alloc_fail::LiveBlocks();
  // "LAN" equals both "Lan" and "lan" when case is ignored, and the earlier one in the list is
  // emptied. The two can coexist because addConfig compares exactly. The node itself stays, and
  // the result 1 tells that a match was found.
  EXPECT_EQ(obj.clearNodeParams(&obj, "LAN"), 1);
  EXPECT_EQ(alloc_fail::LiveBlocks(), before - 3);  // record, name, value
  EXPECT_EQ(
      TreeOf(obj),
      (Tree{{"Lan", {}}, {"lan", {{"ip", "2"}}}, {"wan", {{"ip", "3"}}}}));
  // Ignoring case does not loosen the length: the whole name must match, and a miss returns 0.
  EXPECT_EQ(obj.clearNodeParams(&obj, "lan."), 0);
  EXPECT_EQ(obj.clearNodeParams(&obj, "la"), 0);
}

TEST_F(ConfigTree, ClearConfigReleasesEverything) {
  long before = alloc_fail::LiveBlocks();
  obj.initConfig(&obj, 4, 2);
  obj.addConfig(&obj, "A", "p", "v");
  obj.addConfig(&obj, "B", nullptr, nullptr);
  EXPECT_EQ(obj.emptyConfig(&obj), 0);
  EXPECT_EQ(obj.clearConfig(&obj), 0);
  // Five blocks for A with its parameter and two for B are back. The object is not among them,
  // since clearConfig leaves the record usable.
  EXPECT_EQ(alloc_fail::LiveBlocks(), before);
  // The address has to return to -1 along with the tree, because an addressed object does not
  // count as empty.
  EXPECT_EQ(obj.emptyConfig(&obj), 1);
  EXPECT_EQ(obj.command, -1);
  EXPECT_EQ(obj.destination, -1);
}

// Allocations of addConfig, in order: node record, node name, then the
// parameter record, its name and its value.
TEST_F(ConfigTree, AddConfigReportsEachFailedAllocation) {
  // skip is the number of allocations that succeed before the failing one, and left is the tree
  // expected afterwards. Skips 0 and 1 hit the node, so nothing remains; skips 2 to 4 hit the
  // parameter, and the finished node stays without it.
  struct Case {
    int skip;
    const char *node;
    const char *param;
    const char *value;
    const char *message;
    Tree left;
  } cases[] = {
      {0, "A", "p", "v", "addConfig(): node is not added (A, p, v)", {}},
      {1, "A", "p", "v", "addConfig(): node is not added (A, p, v)", {}},
      {0,
       "B",
       nullptr,
       nullptr,
       "addConfig(): node is not added (B, (null), (null))",
       {}},
      {2,
       "A",
       "p",
       "v",
       "addConfig(): parameter is not added (A, p, v)",
       {{"A", {}}}},
      {3,
       "A",
       "p",
       "v",
       "addConfig(): parameter is not added (A, p, v)",
       {{"A", {}}}},
      {4,
       "A",
       "p",
       "v",
       "addConfig(): parameter is not added (A, p, v)",
       {{"A", {}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.skip);
    long before = alloc_fail::LiveBlocks();
    {
      TraceCapture trace(TRACE_ERR);
      // The inner block ends the injected failure and the capture before the tree and the block
      // count are examined.
      alloc_fail::Scope fail(c.skip);
      EXPECT_EQ(obj.addConfig(&obj, c.node, c.param, c.value), -1);
      // Confirms that the failure was really triggered, so the -1 has no other cause.
      EXPECT_TRUE(alloc_fail::Injected());
      EXPECT_EQ(trace.Lines("[ERR ]"), std::vector<std::string>{c.message});
    }
    EXPECT_EQ(TreeOf(obj), c.left);
    obj.clearConfig(&obj);
    // Shows that half-built records are given back. With skip 3, for instance, the parameter
    // record was already allocated when its name failed.
    EXPECT_EQ(alloc_fail::LiveBlocks(), before);
  }

  // A parameter that cannot be added to an existing node.
  obj.addConfig(&obj, "A", nullptr, nullptr);
  {
    // The node exists now, so the first allocation is the parameter record, the one that skip 2
    // reached above.
    alloc_fail::Scope fail(0);
    EXPECT_EQ(obj.addConfig(&obj, "A", "p", "v"), -1);
  }
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {}}}));
}

TEST_F(ConfigTree, AReplacedValueThatCannotGrowKeepsTheOldOne) {
  obj.addConfig(&obj, "A", "p", "v");
  TraceCapture trace(TRACE_ERR);
  {
    // Node and parameter both exist, so the first allocation is the room for the longer value. The
    // old text must stay intact until that succeeds, or the lookup below would not find "v".
    alloc_fail::Scope fail(0);
    EXPECT_EQ(obj.addConfig(&obj, "A", "p", "a longer value"), -1);
  }
  // The failure gives exactly one error line, from modifyParam; addConfig returns -1 without
  // adding its own.
  EXPECT_EQ(trace.Lines("[ERR ]"),
            std::vector<std::string>{"modifyParam(): memory is not allocated"});
  EXPECT_STREQ(obj.findConfig(&obj, "A", "p"), "v");
}

}  // namespace
