/*
 * Checks a growable byte buffer: appending raw bytes, text and formatted text, shortening the
 * contents, handing the allocation over, and refusing impossible reservations. The tests start
 * from a zeroed ByteBuffer and end with Release, or with free on the block that Take gave out. The
 * layout they rely on is that data[length] holds a terminating zero and that capacity includes
 * that byte, so contents of length bytes need a capacity of at least length + 1.
 */
#include "byte_buffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(ByteBuffer, AppendsBytesTextAndFormatsAsOneString) {
  ByteBuffer buffer = {};
  EXPECT_STREQ(buffer.String(), "");
  ASSERT_TRUE(buffer.AppendString("id="));
  ASSERT_TRUE(buffer.AppendFormat("%d", 42));
  ASSERT_TRUE(buffer.AppendChar(' '));
  // The length 7 stops before the z, so the total is 3 + 2 + 1 + 7 = 13.
  ASSERT_TRUE(buffer.Append("name=xyz", 7));
  EXPECT_EQ(buffer.length, 13u);
  EXPECT_STREQ(buffer.String(), "id=42 name=xy");
  EXPECT_EQ(buffer.data[buffer.length], '\0');
  buffer.Release();
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, 0u);
}

TEST(ByteBuffer, KeepsNulBytesAndTerminatesAfterThem) {
  ByteBuffer buffer = {};
  // The explicit length carries the zero byte in; measuring the text would stop after the a.
  ASSERT_TRUE(buffer.Append("a\0b", 3));
  EXPECT_EQ(buffer.length, 3u);
  EXPECT_EQ(std::string(buffer.data, buffer.length), std::string("a\0b", 3));
  EXPECT_EQ(buffer.data[3], '\0');
  buffer.Release();
}

// Formatted text around the room left in the allocation: text one byte
// shorter than the room, text that just fits, one byte too long, and long
// text that forces several doublings must all come out whole.
TEST(ByteBuffer, FormatsTextOnBothSidesOfTheRoomLeft) {
  for (long delta : {-1L, 0L, 1L, 500L, 70000L}) {
    ByteBuffer buffer = {};
    ASSERT_TRUE(buffer.AppendString("x"));
    // One byte of the allocation is kept for the terminator. With a capacity of 64 and one byte
    // held, the room would be 62, and a delta of 0 fills it exactly.
    long room = static_cast<long>(buffer.capacity - buffer.length - 1);
    std::string text(static_cast<size_t>(room + delta), 'q');
    ASSERT_TRUE(buffer.AppendFormat("%s", text.c_str()));
    EXPECT_EQ(std::string(buffer.String()), "x" + text) << delta;
    EXPECT_EQ(buffer.length, text.size() + 1) << delta;
    EXPECT_EQ(buffer.data[buffer.length], '\0');
    buffer.Release();
  }
}

TEST(ByteBuffer, ClearTruncateAndTakeKeepOrHandOverTheAllocation) {
  ByteBuffer buffer = {};
  ASSERT_TRUE(buffer.AppendString("hello world"));
  buffer.Truncate(5);
  EXPECT_STREQ(buffer.String(), "hello");
  buffer.Truncate(9);  // longer than the contents: nothing changes
  EXPECT_STREQ(buffer.String(), "hello");
  char *kept = buffer.data;
  buffer.Clear();
  // The same pointer shows that Clear empties the buffer but keeps its allocation for reuse.
  EXPECT_EQ(buffer.data, kept);
  EXPECT_STREQ(buffer.String(), "");
  ASSERT_TRUE(buffer.AppendString("mine"));
  size_t length = 0;
  // Take passes ownership to the caller, who must free the block. The buffer is left with no
  // allocation, so a second Take returns nullptr.
  char *taken = buffer.Take(&length);
  EXPECT_EQ(length, 4u);
  EXPECT_STREQ(taken, "mine");
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.capacity, 0u);
  free(taken);
  EXPECT_EQ(buffer.Take(nullptr), nullptr);
}

TEST(ByteBuffer, AReservationThatCannotBeMadeFailsAndKeepsTheContents) {
  ByteBuffer buffer = {};
  ASSERT_TRUE(buffer.AppendString("kept"));
  // Adding the contents and the terminator to such sizes overflows size_t. In the second call
  // SIZE_MAX - 4 + 4 still fits, and the terminator alone wraps it to 0.
  EXPECT_FALSE(buffer.Reserve(SIZE_MAX));
  EXPECT_FALSE(buffer.Reserve(SIZE_MAX - buffer.length));
  EXPECT_STREQ(buffer.String(), "kept");
  size_t capacity = buffer.capacity;
  // This is exactly the room left, so nothing grows; one byte more, below, must enlarge the
  // allocation.
  EXPECT_TRUE(buffer.Reserve(capacity - buffer.length - 1));
  EXPECT_EQ(buffer.capacity, capacity);
  EXPECT_TRUE(buffer.Reserve(capacity - buffer.length));
  EXPECT_GT(buffer.capacity, capacity);
  buffer.Release();
}

}  // namespace
