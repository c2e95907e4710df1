// TextBuffer: an append that cannot allocate leaves the text as it was and
// marks the buffer lost for good, whatever comes after.
#include "text_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "alloc_fail.h"

namespace {

TEST(TextBuffer, AFailedAppendKeepsTheTextAndStaysLost) {
  const std::string longText(1000, 'x');
  struct Case {
    const char *name;
    void (*append)(TextBuffer *, const std::string &);
    size_t lengthAfter;  // one char at a time: only the failed one is lost
  };
  const Case cases[] = {
      {"Add", [](TextBuffer *t, const std::string &s) { t->Add(s.c_str()); },
       3},
      {"Add bytes",
       [](TextBuffer *t, const std::string &s) { t->Add(s.data(), s.size()); },
       3},
      {"AddFormat",
       [](TextBuffer *t, const std::string &s) {
         t->AddFormat("%s", s.c_str());
       },
       3},
      {"AddChar",
       [](TextBuffer *t, const std::string &s) {
         for (char c : s) t->AddChar(c);
       },
       3 + 999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TextBuffer t;
    t.Add("abc");
    ASSERT_FALSE(t.Lost());
    {
      alloc_fail::Scope fail(0);
      c.append(&t, longText);
      ASSERT_TRUE(alloc_fail::Injected());
    }
    EXPECT_TRUE(t.Lost());
    EXPECT_EQ(c.lengthAfter, t.Length());
    EXPECT_EQ(0, strncmp("abc", t.Str(), 3));
    // Later appends work again, but the text stays marked as incomplete.
    t.Add("d");
    EXPECT_TRUE(t.Lost());
    EXPECT_EQ('d', t.Str()[t.Length() - 1]);
    t.Set("fresh");
    EXPECT_STREQ("fresh", t.Str());
    EXPECT_TRUE(t.Lost());
  }
}

TEST(TextBuffer, BytesAndTextAreTheSameNulTerminatedContents) {
  TextBuffer t;
  EXPECT_STREQ("", t.Str());
  EXPECT_TRUE(t.Empty());
  t.Add("ab\0cd", 5);
  t.AddFormat("%d", 42);
  ASSERT_EQ(size_t{7}, t.Length());
  EXPECT_EQ(0, memcmp("ab\0cd42", t.Bytes(), 8));
  t.Truncate(2);
  EXPECT_STREQ("ab", t.Str());
  EXPECT_FALSE(t.Lost());
}

}  // namespace
