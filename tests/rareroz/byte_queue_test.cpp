// The router's byte queue: where its buffer grows, and its bound (the
// largest power of two of size_t: 2 GiB on a 32-bit router, whose frames
// reach nearly that), past which room is refused with the queue untouched.
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "byte_queue.h"

// The test links with -Wl,--wrap=malloc: the queue's allocations come here,
// which records the largest request and refuses any of a GiB or more, so
// that a request near the bound costs no memory.
namespace {
// volatile: the compiler takes malloc for one that touches no variable.
volatile size_t mallocAsked = 0;
}  // namespace

extern "C" {
void *__real_malloc(size_t size);
void *__wrap_malloc(size_t size) {
  if (size > mallocAsked) mallocAsked = size;
  return size >= (size_t{1} << 30) ? nullptr : __real_malloc(size);
}
}

namespace {

using rareroz::ByteQueue;

const char kHeld[] = "sixteen bytes ok";  // 16 bytes and its NUL

// A queue holding kHeld's 16 bytes in its first buffer (256 bytes).
struct HeldQueue {
  HeldQueue() {
    memset(&queue, 0, sizeof queue);
    EXPECT_TRUE(queue.Append(kHeld, 16));
  }
  ~HeldQueue() { queue.Clear(); }
  bool Intact() const {
    return queue.size() == 16 && memcmp(queue.data(), kHeld, 16) == 0;
  }
  ByteQueue queue;
};

TEST(ByteQueue, GrowsOnlyWhenTheRoomIsShort) {
  struct Case {
    size_t more;
    size_t capacity;  // after Reserve(more)
  };
  const Case cases[] = {
      {240, 256},  // the largest that fits the first buffer
      {241, 512},  // the smallest that does not: one doubling
      {496, 512},
      {497, 1024},
  };
  for (const Case &c : cases) {
    HeldQueue held;
    uint8_t *room = held.queue.Reserve(c.more);
    ASSERT_NE(room, nullptr) << c.more;
    EXPECT_EQ(held.queue.capacity(), c.capacity) << c.more;
    EXPECT_EQ(room, held.queue.data() + 16) << c.more;
    EXPECT_TRUE(held.Intact()) << c.more;
  }
}

TEST(ByteQueue, RoomPastItsBoundIsRefusedWithoutAskingForMemory) {
  const size_t bound = ByteQueue::kMaxBytes;
  struct Case {
    size_t more;
    size_t asked;  // what malloc is asked for, 0: nothing
  };
  // With 16 bytes held: the largest request within the bound asks for the
  // bound itself (which the stand-in allocator refuses); every larger one
  // is refused before any allocation, however close to the top of size_t
  // (where the sum and the doubling would wrap).
  const Case cases[] = {
      {bound - 16, bound}, {bound - 15, 0},    {bound, 0},
      {SIZE_MAX - 16, 0},  {SIZE_MAX - 15, 0}, {SIZE_MAX, 0},
  };
  for (const Case &c : cases) {
    HeldQueue held;
    mallocAsked = 0;
    uint8_t *room = held.queue.Reserve(c.more);
    size_t asked = mallocAsked;
    EXPECT_EQ(room, nullptr) << c.more;
    EXPECT_EQ(asked, c.asked) << c.more;
    EXPECT_TRUE(held.Intact()) << c.more;
  }
}

}  // namespace
