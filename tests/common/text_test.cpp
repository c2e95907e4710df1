/*
 * Checks the text helpers at their edges: bounded formatting, decimal parsing, comparison,
 * splitting and copying out of a span. The parsing and splitting tests walk a table of cases and
 * print the input text when one fails. Output variables start from a recognisable value or are
 * compared after a failure, so the tests fix what a refused call leaves behind as well as its
 * result.
 */
#include "text.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace {

TEST(FormatInto, SaysWhetherTheTextFitted) {
  char out[6];
  EXPECT_TRUE(FormatInto(out, sizeof(out), "%s", "abcde"));  // 5 + NUL
  EXPECT_STREQ(out, "abcde");
  EXPECT_FALSE(FormatInto(out, sizeof(out), "%s", "abcdef"));
  EXPECT_STREQ(out, "abcde");
  // With size 0 there is no room even for the terminator, so nothing can fit.
  EXPECT_FALSE(FormatInto(out, 0, "x"));
}

TEST(ParseUnsigned, AcceptsDecimalsUpToTheLimitOnly) {
  struct Case {
    const char *text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // 18446744073709551616 is UINT64_MAX + 1: multiplying 1844674407370955161 by 10 and adding 6
  // wraps to 0 in 64 bits, so a limit check made only on the finished sum would accept it.
  const Case cases[] = {
      {"0", 0, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999", UINT64_MAX, false, 0},
      {"007", 10, true, 7},
      {"", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"1x", 10, false, 0},
      // A limit below 9: a digit above the limit alone is too large.
      {"5", 3, false, 0},
      {"3", 3, true, 3},
      {"9", 0, false, 0},
      {"2", 1, false, 0},
  };
  for (const Case &c : cases) {
    // A preset no case expects: a refused text must leave it untouched.
    uint64_t value = 12345;
    EXPECT_EQ(ParseUnsigned(c.text, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
  }
}

TEST(ParseSigned, AcceptsDecimalsWithinTheRangeOnly) {
  struct Case {
    const char *text;
    int64_t min, max;
    bool ok;
    int64_t value;
  };
  // INT64_MIN has a magnitude one above INT64_MAX, so its digits do not fit an int64_t before the
  // sign is applied. "-0" is plain 0 and still has to lie within the range.
  const Case cases[] = {
      {"-128", -128, 127, true, -128},
      {"-129", -128, 127, false, 0},
      {"127", -128, 127, true, 127},
      {"128", -128, 127, false, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
      {"5", 5, 9, true, 5},
      {"4", 5, 9, false, 0},
      {"-0", 1, 9, false, 0},
      {"-0", 0, 9, true, 0},
      {"-3", -9, -5, false, 0},
      {"-5", -9, -5, true, -5},
      {"-", -9, 9, false, 0},
      {"", -9, 9, false, 0},
  };
  for (const Case &c : cases) {
    int64_t value = 777;
    EXPECT_EQ(ParseSigned(c.text, c.min, c.max, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 777) << c.text;
  }
}

TEST(Text, ComparesAndMatchesPrefixes) {
  EXPECT_TRUE(TextEqual("ab", "ab"));
  EXPECT_FALSE(TextEqual("ab", "abc"));
  EXPECT_TRUE(TextEqual(nullptr, nullptr));
  // Null equals only null; an empty text is a different value.
  EXPECT_FALSE(TextEqual("", nullptr));
  EXPECT_TRUE(StartsWith("--admin-mode", "--admin"));
  EXPECT_TRUE(StartsWith("x", ""));
  EXPECT_FALSE(StartsWith("--ad", "--admin"));
}

TEST(SplitNext, YieldsEveryPieceEmptyOnesIncluded) {
  struct Case {
    const char *text;
    std::vector<std::string> pieces;
  };
  // A text with n separators gives n + 1 pieces. After "a," the remainder is empty yet one piece
  // is still due, so an empty remainder alone cannot mean the end.
  const Case cases[] = {
      {"", {""}},        {"a", {"a"}},      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}}, {",a", {"", "a"}},
  };
  for (const Case &c : cases) {
    TextSpan rest = SplitStart(c.text);
    TextSpan piece;
    std::vector<std::string> pieces;
    while (SplitNext(&rest, ',', &piece))
      pieces.emplace_back(piece.data, piece.length);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

TEST(TextSpan, ComparesAndCopiesWithinTheBuffer) {
  TextSpan rest = SplitStart("monitor events");
  TextSpan word;
  ASSERT_TRUE(SplitNext(&rest, ' ', &word));
  EXPECT_TRUE(word.Equals("monitor"));
  EXPECT_FALSE(word.Equals("monitors"));
  EXPECT_FALSE(word.Equals("monito"));
  char out[8];
  EXPECT_TRUE(word.CopyTo(out, sizeof(out)));  // 7 + NUL
  EXPECT_STREQ(out, "monitor");
  // Seven bytes hold six characters and the NUL: the copy is cut and terminated, and the result
  // reports the loss.
  EXPECT_FALSE(word.CopyTo(out, 7));
  EXPECT_STREQ(out, "monito");
}

}  // namespace
