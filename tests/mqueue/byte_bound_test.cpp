// The ring's bound in bytes: beyond the bound, not counting the block just
// put, the oldest blocks are released as an overwrite releases them (the
// slot stays empty and costs one take that returns NULL), and the order in
// which the slots are taken stays that of the ring.
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "mqueue/ring_internal.h"
#include "peer/peer_state.h"
#include "test_block.h"

namespace {

constexpr size_t kBound = kRxQueueByteBound;

// Steps of a case: a put of a block counting size bytes, a take, or the
// producer's shed before its next block.
struct Step {
  enum Kind { kPut, kTake, kShed } kind;
  size_t size;
};
Step Put(size_t size) {
  return {Step::kPut, size};
}
Step Take() {
  return {Step::kTake, 0};
}
Step Shed() {
  return {Step::kShed, 0};
}

struct BoundCase {
  const char *name;
  int32_t slots;
  std::vector<Step> steps;
  // Every take, those of the steps and then the ones that empty the ring:
  // the id of the put whose block came out, -1 for NULL.
  std::vector<int> taken;
  uint32_t released;  // overwrites, of slots and of bytes together
};

std::vector<BoundCase> BoundCases() {
  const size_t half = kBound / 2;
  return {
      {"exactly the bound, then one more put: all are kept",
       8,
       {Put(half), Put(half), Put(100)},
       {0, 1, 2},
       0},
      {"one byte over the bound, then one more put: the oldest goes",
       8,
       {Put(half + 1), Put(half), Put(100)},
       {-1, 1, 2},
       1},
      {"the block just put is kept, however large",
       8,
       {Put(4 * kBound)},
       {0},
       0},
      {"a large block releases every older one at the next put",
       8,
       {Put(100), Put(100), Put(100), Put(kBound + 1), Put(1)},
       {-1, -1, -1, -1, 4},
       4},
      {"only as many of the oldest go as the bound needs",
       8,
       {Put(half), Put(half), Put(half), Put(1)},
       {-1, 1, 2, 3},
       1},
      {"taken blocks no longer count",
       8,
       {Put(kBound), Take(), Put(kBound), Put(1)},
       {0, 1, 2},
       0},
      {"a full ring still overwrites by slots, counted alike",
       2,
       {Put(kBound), Put(1), Put(1)},
       {2, 1, -1},
       1},
      {"the oldest in put order goes, also after a slot overwrite",
       3,
       {Put(1), Put(half + 1), Put(half + 1), Put(1)},
       {3, -1, 2, -1},
       2},
      {"the producer's shed keeps exactly the bound",
       8,
       {Put(half), Put(half), Shed()},
       {0, 1},
       0},
      {"the producer's shed releases what lies one byte over it",
       8,
       {Put(half + 1), Put(half), Shed()},
       {-1, 1},
       1},
  };
}

int TakenId(void *msg) {
  if (msg == nullptr) return -1;
  int id = static_cast<TestBlock *>(msg)->id;
  free(msg);
  return id;
}

TEST(RingByteBound, ReleasesTheOldestBeyondTheBound) {
  for (const BoundCase &c : BoundCases()) {
    SCOPED_TRACE(c.name);
    std::vector<void *> storage(static_cast<size_t>(c.slots));
    mqueue_t ring;
    ASSERT_EQ(0, mqueue_init(&ring, storage.data(), c.slots));
    RingBindBytes(&ring, kBound, TestBlockSize);
    uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);

    std::vector<int> taken;
    int next = 0;
    for (const Step &step : c.steps) {
      if (step.kind == Step::kPut) {
        ASSERT_EQ(0, mqueue_put(&ring, MakeBlock(step.size, next++)));
      } else if (step.kind == Step::kTake) {
        taken.push_back(TakenId(mqueue_tryget(&ring)));
      } else {
        RingShedBytes(&ring);
      }
    }
    for (int count = 0; sem_getvalue(&ring.available, &count) == 0 && count;) {
      taken.push_back(TakenId(mqueue_tryget(&ring)));
    }
    EXPECT_EQ(c.taken, taken);
    EXPECT_EQ(c.released,
              ringOverwriteCount.Load(MemoryOrder::kRelaxed) - before);
    EXPECT_EQ(0u, RingHeldBytes(&ring)) << "every byte was accounted for";
    mqueue_close(&ring, storage.data());
  }
}

// A ring nobody bound keeps whatever its slots hold.
TEST(RingByteBound, AnUnboundRingCountsSlotsOnly) {
  void *storage[4];
  mqueue_t bound;
  ASSERT_EQ(0, mqueue_init(&bound, nullptr, 4));
  RingBindBytes(&bound, kBound, TestBlockSize);
  mqueue_t plain;
  ASSERT_EQ(0, mqueue_init(&plain, storage, 4));
  uint32_t before = ringOverwriteCount.Load(MemoryOrder::kRelaxed);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, mqueue_put(&plain, MakeBlock(kBound, i)));
  }
  RingShedBytes(&plain);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, TakenId(mqueue_tryget(&plain)));
  EXPECT_EQ(before, ringOverwriteCount.Load(MemoryOrder::kRelaxed));
  EXPECT_EQ(0u, RingHeldBytes(&plain));
  mqueue_close(&plain, storage);
  mqueue_close(&bound, nullptr);
}

}  // namespace
