// Library parameters, the header check, the sequence counter and its line.
//
// The test links with -Wl,--wrap=malloc, so that a case can make one of the
// library's allocations fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "peer/peer_state.h"
#include "support/child_process.h"

namespace {

// -1: every allocation succeeds; n >= 0: the allocation n calls from now
// fails, once.
int failingAllocation = -1;

}  // namespace

// With --wrap=malloc the linker sends the malloc calls it resolves to __wrap_malloc and binds
// __real_malloc to the C library's own function, so the wrapper can forward without calling
// itself.
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
  // The decrement follows the comparison. Starting from 1, the first call sees 1 and succeeds, the
  // second sees 0 and fails, and the value rests at -1, so later calls succeed again. The test for
  // >= 0 comes first so that -1 is never counted down.
  if (failingAllocation >= 0 && failingAllocation-- == 0) return nullptr;
  return __real_malloc(size);
}

namespace {

// The stored group list up to and including its first 0, "absent" if none.
std::vector<int> StoredGroups() {
  std::vector<int> list;
  // No byte reads as -1, so an absent list stays distinct from a present but empty one, which
  // gives {0}.
  if (libParams.groupList == nullptr) return {-1};
  const uint8_t *p = libParams.groupList;
  // The 0 is pushed before it is tested, so it is part of the result. The walk has no other bound
  // and relies on the stored terminator.
  do list.push_back(*p);
  while (*p++ != 0);
  return list;
}

std::string StoredPath() {
  return libParams.socketPath ? libParams.socketPath : "<absent>";
}

class LibParamsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // libParams belongs to the whole process, so copies left here would reach the next test.
    FreeLibParams();
    failingAllocation = -1;
  }
};

TEST_F(LibParamsTest, StoresCopies) {
  struct Case {
    int moduleId;
    std::vector<uint8_t> ids;
    bool idsGiven;
    int count;
    const char *path;
    int storedId;
    std::vector<int> groups;  // up to the first 0; {-1} when absent
  };
  // The id keeps its low eight bits: 0x105 is stored as 5 and -1 as 0xFF. A count of 0 stores a
  // lone terminator even for a null list, while a negative count, or a null list with a positive
  // count, stores none.
  const Case cases[] = {
      {0x105, {0x81, 0x80}, true, 2, "/tmp/r.sock", 5, {0x81, 0x80, 0}},
      {-1, {0x81}, true, 0, "p", 0xFF, {0}},
      {3, {}, false, 0, "p", 3, {0}},
      {4, {0x81, 0x00, 0x82}, true, 3, "p", 4, {0x81, 0}},
      {6, {0x00, 0x81}, true, 2, "p", 6, {0}},
      {7, {0x81}, true, -1, "p", 7, {-1}},
      {8, {}, false, 2, "p", 8, {-1}},
      {9, {0xFE}, true, 1, nullptr, 9, {0xFE, 0}},
  };
  for (const Case &c : cases) {
    const uint8_t *ids = c.idsGiven ? c.ids.data() : nullptr;
    // Nothing is freed between cases, so each call also has to replace what the previous case
    // stored.
    InitLibParams(c.moduleId, ids, c.count, c.path);
    SCOPED_TRACE("module id " + std::to_string(c.moduleId));
    EXPECT_EQ(libParams.moduleId, c.storedId);
    // For {0x81, 0x00, 0x82} this sees only {0x81, 0}; the loop further down compares the bytes
    // behind the inner 0.
    EXPECT_EQ(StoredGroups(), c.groups);
    EXPECT_EQ(StoredPath(), c.path ? c.path : "<absent>");
    if (c.path != nullptr) {
      EXPECT_NE(libParams.socketPath, c.path);
    }
    if (c.count > 0 && ids != nullptr) {
      EXPECT_NE(libParams.groupList, ids);
      // count + 1 bytes: all given ids, then one 0.
      for (int i = 0; i < c.count; ++i)
        EXPECT_EQ(libParams.groupList[i], ids[i]);
      EXPECT_EQ(libParams.groupList[c.count], 0);
    }
  }
}

TEST_F(LibParamsTest, ReplaceAndFree) {
  const uint8_t first[] = {0x80}, second[] = {0x84, 0x89};
  char path[] = "/run/first.sock";
  InitLibParams(1, first, 1, path);
  path[5] = 'X';  // the library keeps its own copy
  EXPECT_EQ(StoredPath(), "/run/first.sock");
  InitLibParams(4, second, 2, "/run/second.sock");
  EXPECT_EQ(libParams.moduleId, 4);
  EXPECT_EQ(StoredGroups(), (std::vector<int>{0x84, 0x89, 0}));
  EXPECT_EQ(StoredPath(), "/run/second.sock");

  FreeLibParams();
  FreeLibParams();  // nothing left to release
  EXPECT_EQ(libParams.groupList, nullptr);
  EXPECT_EQ(libParams.socketPath, nullptr);
  // Releasing drops the two copies but leaves the module id as it was last set.
  EXPECT_EQ(libParams.moduleId, 4);
}

// A copy that cannot be allocated is left absent (and traced); the other
// copy is still made, and the previous ones are released either way.
TEST_F(LibParamsTest, AllocationFailure) {
  const uint8_t ids[] = {0x81};
  struct Case {
    int failing;  // which allocation of the call fails
    std::vector<int> groups;
    const char *path;
  };
  // The group list is allocated first and the path second, so failing 0 loses the list and failing
  // 1 the path. Swapping the two allocations in InitLibParams would break these rows.
  const Case cases[] = {{0, {-1}, "/new"}, {1, {0x81, 0}, "<absent>"}};
  for (const Case &c : cases) {
    // The child keeps the trace settings out of the other tests and lets its stderr be captured.
    ChildResult r = RunInChild([&] {
      InitTrace("params");
      SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
      InitLibParams(1, ids, 1, "/old");
      // Set only after "/old" is stored, so that the count starts with the second call's own
      // allocations.
      failingAllocation = c.failing;
      InitLibParams(2, ids, 1, "/new");
      bool ok = libParams.moduleId == 2 && StoredGroups() == c.groups &&
                StoredPath() == c.path;
      return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << "failing allocation " << c.failing;
    EXPECT_NE(r.err.find("[params] [ERR ] Can't allocate memory at "
                         "InitLibParams:"),
              std::string::npos)
        << r.err;
  }
}

TEST(MsgHeaderTest, CheckMsgHeader) {
  struct Case {
    std::vector<uint8_t> bytes;
    int result;
  };
  // Only the first two bytes decide, and their order matters: the second row fills the other ten
  // with arbitrary values and passes, the last has the right pair swapped and fails.
  const Case cases[] = {
      {{0xDE, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xDE, 0x6F, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 0},
      {{0xDE, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {{0x00, 0x6F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {{0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {{0x6F, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CheckMsgHeader(c.bytes.data()), c.result)
        << int(c.bytes[0]) << " " << int(c.bytes[1]);
  EXPECT_EQ(CheckMsgHeader(nullptr), -1);
  EXPECT_EQ(sizeof(MsgHeader), 12u);
}

TEST(MsgHeaderTest, BigEndianFields) {
  uint8_t b[4];
  // 258 is 1 * 256 + 2, which gives the bytes 0, 0, 1, 2.
  encode_be32(b, 258);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0, 0, 1, 2}));
  encode_be32(b, 0xDEADBEEF);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4),
            (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(decode_be32(b), 0xDEADBEEFu);
}

// What a fresh process reports, then two frames numbered 0 and 1.
TEST(SeqCounterTest, FreshProcess) {
  // A child starts from this process's counter, so the expected values need that no earlier test
  // here has taken a number outside a child.
  ChildResult r = RunInChild([] {
    // This is the counter minus one, hence -1 before any frame, whereas print_seq_info shows the
    // counter itself, the number the next frame will get.
    printf("last %d\n", get_last_seq_num());
    print_seq_info();
    uint8_t seq[2][4];
    TakeSeqNum(seq[0]);
    TakeSeqNum(seq[1]);
    printf("seq %d%d%d%d %d%d%d%d\n", seq[0][0], seq[0][1], seq[0][2],
           seq[0][3], seq[1][0], seq[1][1], seq[1][2], seq[1][3]);
    printf("last %d\n", get_last_seq_num());
    print_seq_info();
    FreeLibParams();  // the counter is never reset
    printf("last %d\n", get_last_seq_num());
    return 0;
  });
  EXPECT_EQ(r.out,
            "last -1\n"
            "corvane: KERNMOD seq = 0\n"
            "seq 0000 0001\n"
            "last 1\n"
            "corvane: KERNMOD seq = 2\n"
            "last 1\n");
}

TEST(SeqCounterTest, WrapsAfter2To32) {
  ChildResult r = RunInChild([] {
    // Two below the wrap, so three takes cover both sides of it. The last number is returned
    // signed, which is why 0xFFFFFFFE appears as -2.
    seqCounter.Store(0xFFFFFFFEu, MemoryOrder::kSeqCst);
    for (int i = 0; i < 3; ++i) {
      uint8_t seq[4];
      TakeSeqNum(seq);
      printf("%02X%02X%02X%02X last %d\n", seq[0], seq[1], seq[2], seq[3],
             get_last_seq_num());
    }
    return 0;
  });
  EXPECT_EQ(r.out,
            "FFFFFFFE last -2\n"
            "FFFFFFFF last -1\n"
            "00000000 last 0\n");
}

TEST(SeqCounterTest, SeqInfoLineByModuleId) {
  const char *const tags[] = {"KERNMOD", "VOIPMOD", "WEBSMOD", "SNMPMOD",
                              "CONFMOD", "SYSTMOD", "SWIDMOD", "UPGMOD"};
  ChildResult r = RunInChild([] {
    seqCounter.Store(41, MemoryOrder::kSeqCst);
    // Only ids 0 to 7 have a tag; the expected text has no line for 8 to 255, so those must print
    // nothing.
    for (int id = 0; id < 256; ++id) {
      InitLibParams(id, nullptr, 0, nullptr);
      print_seq_info();
    }
    // Reduced to 5 on storing, so it prints the tag of id 5.
    InitLibParams(0x105, nullptr, 0, nullptr);
    print_seq_info();
    seqCounter.Store(0x80000000u, MemoryOrder::kSeqCst);
    print_seq_info();
    return 0;
  });
  std::string expected;
  for (const char *tag : tags)
    expected += std::string("corvane: ") + tag + " seq = 41\n";
  expected += "corvane: SYSTMOD seq = 41\n";
  expected += "corvane: SYSTMOD seq = -2147483648\n";
  EXPECT_EQ(r.out, expected);
}

TEST(ModuleLoopTest, Flag) {
  ChildResult r = RunInChild([] {
    // Read before any store, to see the initial value. The flag is kept as a plain number, so -7
    // must come back unchanged.
    int atLoad = GetModuleLoop();
    SetModuleLoop(-7);
    int set = GetModuleLoop();
    SetModuleLoop(0);
    return atLoad == 0 && set == -7 && GetModuleLoop() == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0);
}

}  // namespace
