// n puts under one hold of the ring's lock (RingPutMany) against the same n
// puts made one by one: each case runs on two rings set up alike, and the
// two must end in the same state: the same slot contents and positions, the
// same count, the same overwrites, the same blocks freed and the same ones
// left with the caller. The room RingPutMany returns is what RingRoom finds
// right after it.
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "corvane.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "test_block.h"

namespace {

// The one ring of the process that a bound applies to is the one bound
// last: binding this one, which is never used, leaves every other unbound.
mqueue_t unusedRing;

// Prefilled blocks have ids from 100 on, the batch's from 0.
constexpr int kFirstPrefillId = 100;

struct PutManyCase {
  const char *name;
  int32_t capacity;  // below 1: the set-up fails, the ring has no storage
  size_t bound;      // bytes; 0 for a ring without a bound in bytes
  std::vector<size_t> prefill;  // put one by one before the batch
  int takes;                    // then taken, to move the read position
  // Raises left before the count reaches SEM_VALUE_MAX when the batch
  // starts; -1 leaves the count as the puts and takes made it.
  int raisesLeft;
  std::vector<size_t> batch;
  // Ids of the blocks the ring freed (overwritten or released by the bound),
  // sorted: pins down that the case does what its name says.
  std::vector<int> freed;
};

// The state a ring is in after a case, with blocks named by their ids.
struct RingState {
  std::vector<int> slots;  // -1 for an empty slot
  long readPos = -1;
  long writePos = -1;
  int count = -1;
  uint32_t overwrites = 0;
  size_t heldBytes = 0;
  std::vector<int> freed;     // sorted
  std::vector<int> returned;  // left with the caller, in batch order
  int32_t room = -1;
};

void ExpectSameState(const RingState &one, const RingState &many) {
  EXPECT_EQ(one.slots, many.slots) << "slot contents";
  EXPECT_EQ(one.readPos, many.readPos) << "read position";
  EXPECT_EQ(one.writePos, many.writePos) << "write position";
  EXPECT_EQ(one.count, many.count) << "the semaphore's count";
  EXPECT_EQ(one.overwrites, many.overwrites) << "ringOverwriteCount";
  EXPECT_EQ(one.heldBytes, many.heldBytes) << "bytes held";
  EXPECT_EQ(one.freed, many.freed) << "blocks freed by the ring";
  EXPECT_EQ(one.returned, many.returned) << "blocks left with the caller";
  EXPECT_EQ(one.room, many.room) << "room left";
}

// Runs the case on a fresh ring, the batch as one RingPutMany or as that
// many mqueue_put calls, and reads the state the ring is left in; then
// releases everything, the blocks left with the caller included.
RingState RunCase(const PutManyCase &c, bool asOneBatch) {
  RingState state;
  std::vector<void *> storage(
      c.capacity > 0 ? static_cast<size_t>(c.capacity) : 1, nullptr);
  mqueue_t ring;
  bool hasStorage = mqueue_init(&ring, storage.data(), c.capacity) == 0;
  if (c.bound > 0) {
    RingBindBytes(&ring, c.bound, TestBlockSize);
  } else {
    RingBindBytes(&unusedRing, 1, TestBlockSize);
  }

  // Every block of the case by address; a block still in a slot is alive,
  // so no address stands for two of them.
  std::map<const void *, int> ids;
  std::vector<int> gone;  // taken by the case's takes
  for (size_t i = 0; i < c.prefill.size(); ++i) {
    int id = kFirstPrefillId + static_cast<int>(i);
    void *block = MakeBlock(c.prefill[i], id);
    ids[block] = id;
    if (mqueue_put(&ring, block) != 0) {
      ADD_FAILURE() << "prefill put " << i << " refused";
      free(block);
      gone.push_back(id);
    }
  }
  for (int i = 0; i < c.takes; ++i) {
    void *m = mqueue_tryget(&ring);
    if (m != nullptr) gone.push_back(static_cast<TestBlock *>(m)->id);
    free(m);
  }
  if (c.raisesLeft >= 0) {
    sem_destroy(&ring.available);
    sem_init(&ring.available, 0, SEM_VALUE_MAX - c.raisesLeft);
  }

  std::vector<void *> msgs;
  for (size_t i = 0; i < c.batch.size(); ++i) {
    msgs.push_back(MakeBlock(c.batch[i], static_cast<int>(i)));
    ids[msgs.back()] = static_cast<int>(i);
  }
  uint32_t before = ringOverwriteCount.Load(MemoryOrder::kSeqCst);
  if (asOneBatch) {
    state.room = RingPutMany(&ring, msgs.data(), static_cast<int>(msgs.size()));
    EXPECT_EQ(RingRoom(&ring), state.room)
        << "the room returned is RingRoom's right after the puts";
  } else {
    for (void *&m : msgs) {
      if (mqueue_put(&ring, m) == 0) m = nullptr;
    }
    state.room = RingRoom(&ring);
  }
  state.overwrites = ringOverwriteCount.Load(MemoryOrder::kSeqCst) - before;
  for (void *m : msgs) {
    if (m != nullptr) state.returned.push_back(ids.at(m));
  }

  std::vector<int> kept;
  if (hasStorage) {
    for (int32_t i = 0; i < ring.capacity; ++i) {
      void *slot = ring.elements[i];
      auto found = ids.find(slot);
      state.slots.push_back(slot == nullptr      ? -1
                            : found != ids.end() ? found->second
                                                 : -2);
      if (slot != nullptr) kept.push_back(state.slots.back());
    }
    state.readPos = static_cast<long>(ring.readPos - ring.elements);
    state.writePos = static_cast<long>(ring.writePos - ring.elements);
  }
  sem_getvalue(&ring.available, &state.count);
  state.heldBytes = RingHeldBytes(&ring);
  for (const auto &block : ids) {
    int id = block.second;
    auto in = [id](const std::vector<int> &v) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    if (!in(kept) && !in(gone) && !in(state.returned)) {
      state.freed.push_back(id);
    }
  }
  std::sort(state.freed.begin(), state.freed.end());

  // The count may stand near SEM_VALUE_MAX: the slots are emptied directly
  // rather than taken.
  for (void *m : msgs) free(m);
  if (hasStorage) {
    for (int32_t i = 0; i < ring.capacity; ++i) {
      free(ring.elements[i]);
      ring.elements[i] = nullptr;
    }
  }
  RingBindBytes(&unusedRing, 1, TestBlockSize);
  sem_destroy(&ring.available);
  pthread_mutex_destroy(&ring.lock);
  return state;
}

void CompareWithSinglePuts(const std::vector<PutManyCase> &cases) {
  for (const PutManyCase &c : cases) {
    SCOPED_TRACE(c.name);
    RingState one = RunCase(c, false);
    RingState many = RunCase(c, true);
    EXPECT_EQ(c.freed, one.freed) << "the case as single puts";
    ExpectSameState(one, many);
    EXPECT_EQ(std::count(one.slots.begin(), one.slots.end(), -2), 0)
        << "a slot holds a block that is none of the case's";
  }
}

constexpr size_t kBound = 1000;

TEST(RingPutMany, EndsAsTheSamePutsOneByOne) {
  CompareWithSinglePuts({
      {"empty ring", 8, 0, {}, 0, -1, {1, 1, 1}, {}},
      {"a batch that fills the ring exactly",
       4,
       0,
       {},
       0,
       -1,
       {1, 1, 1, 1},
       {}},
      {"a batch that wraps round the end",
       4,
       0,
       {1, 1, 1},
       3,
       -1,
       {1, 1, 1},
       {}},
      {"a batch into a full ring overwrites the oldest",
       4,
       0,
       {1, 1, 1, 1},
       0,
       -1,
       {1, 1},
       {100, 101}},
      {"a batch longer than the capacity overwrites its own first puts",
       3,
       0,
       {1},
       0,
       -1,
       {1, 1, 1, 1, 1},
       {0, 1, 100}},
      {"a batch behind a slot that an overwrite emptied",
       2,
       0,
       {1, 1, 1},
       2,
       -1,
       {1, 1},
       {100}},
      {"bound: a block larger than the bound releases all older at the "
       "next put",
       8,
       kBound,
       {300, 300},
       0,
       -1,
       {100, 2 * kBound, 10},
       {0, 1, 100, 101}},
      {"bound: the last block is kept however large, and so are the older "
       "within the bound",
       8,
       kBound,
       {300, 300},
       0,
       -1,
       {100, 2 * kBound},
       {}},
      {"bound: small blocks that end exactly at the bound keep every block",
       8,
       kBound,
       {400},
       0,
       -1,
       {300, 300, 300},
       {}},
      {"bound: small blocks one past the bound release the oldest only",
       8,
       kBound,
       {400},
       0,
       -1,
       {300, 300, 300, 300},
       {100}},
      {"bound: a full bound ring, overwrites and releases together",
       3,
       kBound,
       {600, 600},
       0,
       -1,
       {600, 600},
       {100, 101}},
      {"every raise fails at the largest count", 4, 0, {}, 0, 0, {1, 1, 1}, {}},
      {"the last two raises fail", 4, 0, {}, 0, 2, {1, 1, 1, 1}, {}},
      {"one raise left, into a full ring",
       2,
       0,
       {1, 1},
       0,
       1,
       {1, 1},
       {100, 101}},
      {"no storage: every put is refused", 0, 0, {}, 0, -1, {1, 1, 1}, {}},
  });
}

// Raises that fail at the count's largest value: a put whose raise fails
// leaves the ring as it was, so a later put of the same batch into its slot
// (a batch longer than the ring) must not overwrite and free it, and the
// bound's release must not count its bytes and free older blocks that the
// single puts keep. Both need a count near SEM_VALUE_MAX.
TEST(RingPutMany, FailedRaisesEndAsTheSamePutsOneByOne) {
  CompareWithSinglePuts({
      {"every raise fails, the batch longer than the ring",
       2,
       0,
       {},
       0,
       0,
       {1, 1, 1},
       {}},
      {"every raise fails in a bound ring",
       8,
       kBound,
       {600},
       0,
       0,
       {500, 10},
       {}},
  });
}

TEST(RingPutMany, AnEmptyBatchChangesNothing) {
  void *slots[2] = {};
  mqueue_t ring;
  ASSERT_EQ(0, mqueue_init(&ring, slots, 2));
  void *m = MakeBlock(1, 0);
  ASSERT_EQ(0, mqueue_put(&ring, m));
  EXPECT_EQ(0, RingPutMany(&ring, nullptr, 0));
  EXPECT_EQ(slots + 1, ring.writePos);
  EXPECT_EQ(m, slots[0]);
  int count = 0;
  sem_getvalue(&ring.available, &count);
  EXPECT_EQ(1, count);
  mqueue_close(&ring, slots);
}

}  // namespace
