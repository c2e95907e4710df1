// The router's byte queue: where its buffer grows, and that a request for
// room near the top of size_t is refused with the queue untouched, or
// granted whole (a 32-bit router holds frames of nearly 2 GiB, half of what
// its size_t counts).
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "byte_queue.h"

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

TEST(ByteQueue, RoomNearTheTopOfSizeTIsRefusedOrWhole) {
  const size_t top = SIZE_MAX;
  const size_t half = top / 2 + 1;  // the largest power of two
  // Each request, added to the 16 bytes held, goes past the largest power of
  // two (where doubling the buffer would wrap to 0) or past size_t itself.
  const size_t requests[] = {
      top - 15,   // 16 + n wraps to 0
      top,        // and far past it
      half - 15,  // 16 + n is one past the largest power of two
      half,       // the largest power of two itself, beside what is held
      top - 16,   // 16 + n is size_t's largest value
  };
  for (size_t n : requests) {
    HeldQueue held;
    uint8_t *room = held.queue.Reserve(n);
    // Memory for all of it would be granted only whole: the room promised
    // must be there.
    if (room != nullptr) {
      EXPECT_GE(held.queue.capacity() - held.queue.size(), n) << n;
      EXPECT_EQ(room, held.queue.data() + 16) << n;
    }
    EXPECT_TRUE(held.Intact()) << n;
  }
}

}  // namespace
