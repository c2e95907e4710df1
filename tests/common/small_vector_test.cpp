/*
 * Exercises a growable array with a small plain struct as its element: growth over many pushes,
 * the two ways of erasing, and a reservation too large to make. The tests start from zeroed
 * vectors and call Release on them by hand. Keys copies the keys out in order, so that whole
 * contents can be compared at once.
 */
#include "small_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Entry {
  int key;
  char tag;
};

std::vector<int> Keys(const SmallVector<Entry> &entries) {
  std::vector<int> keys;
  for (const Entry &entry : entries) keys.push_back(entry.key);
  return keys;
}

TEST(SmallVector, PushGrowsAndKeepsEveryElement) {
  SmallVector<Entry> entries = {};
  EXPECT_TRUE(entries.Empty());
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(entries.Push({i, 'a'}));
  ASSERT_EQ(entries.Size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(entries[i].key, i);
  entries.Release();
  EXPECT_EQ(entries.Size(), 0u);
  EXPECT_EQ(entries.items, nullptr);
}

TEST(SmallVector, EraseAtEachPlace) {
  struct Case {
    size_t index;
    std::vector<int> ordered;
    std::vector<int> unordered;
  };
  // Erase closes the gap and keeps the order. EraseUnordered fills it with the last element:
  // removing index 0 from 0 1 2 3 gives 3 1 2. At the last index both give the same result.
  const Case cases[] = {
      {0, {1, 2, 3}, {3, 1, 2}},
      {1, {0, 2, 3}, {0, 3, 2}},
      {3, {0, 1, 2}, {0, 1, 2}},
  };
  for (const Case &c : cases) {
    SmallVector<Entry> ordered = {};
    SmallVector<Entry> unordered = {};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(ordered.Push({i, 'x'}));
      ASSERT_TRUE(unordered.Push({i, 'x'}));
    }
    ordered.Erase(c.index);
    unordered.EraseUnordered(c.index);
    EXPECT_EQ(Keys(ordered), c.ordered) << c.index;
    EXPECT_EQ(Keys(unordered), c.unordered) << c.index;
    ordered.Release();
    unordered.Release();
  }
}

TEST(SmallVector, ReserveThatCannotBeMadeFailsAndKeepsTheElements) {
  SmallVector<Entry> entries = {};
  ASSERT_TRUE(entries.Push({7, 'k'}));
  // One element more than size_t can express in bytes. If an element took 8 bytes, the product
  // would wrap to 0 and a tiny allocation would pass for a huge one.
  EXPECT_FALSE(entries.Reserve(SIZE_MAX / sizeof(Entry) + 1));
  ASSERT_EQ(entries.Size(), 1u);
  EXPECT_EQ(entries[0].key, 7);
  entries.Clear();
  EXPECT_TRUE(entries.Empty());
  // Clear keeps the storage, so Release is still needed after it.
  EXPECT_NE(entries.items, nullptr);
  entries.Release();
}

}  // namespace
