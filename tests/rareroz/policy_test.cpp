// The policy file's parser and its decisions, in process.
#include "policy.h"

#include <gtest/gtest.h>

namespace {

using rareroz::Credentials;
using rareroz::Policy;

// The caller releases c.groups.
Credentials Cred(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  Credentials c;
  c.uid = uid;
  c.gid = gid;
  // EXPECT rather than ASSERT: a fatal assertion returns with no value, so it cannot stand in a
  // function that returns Credentials.
  for (gid_t g : groups) EXPECT_TRUE(c.groups.Push(g));
  return c;
}

// An error message owned for the length of a test.
struct ErrorText {
  ByteBuffer buffer = {};
  // Runs also when a failed ASSERT returns early from the test, so no path has to release the
  // buffer by hand.
  ~ErrorText() { buffer.Release(); }
  std::string text() const { return buffer.String(); }
};

TEST(Policy, WithoutAFileEverythingIsAllowed) {
  Policy p;
  // Neither Parse nor Load has run, so there are no rules to consult and both kinds of id are let
  // through.
  EXPECT_FALSE(p.enabled());
  EXPECT_TRUE(p.AllowsModule(Cred(1000, 1000), 5));
  EXPECT_TRUE(p.AllowsGroup(Cred(1000, 1000), 200));
}

TEST(Policy, OnlyWhatARuleAllows) {
  Policy p;
  ErrorText error;
  ASSERT_TRUE(
      p.Parse("# comment only\n"
              "\n"
              "uid:0 module *\n"
              "uid:1000\tmodule 1,5-7  # trailing comment\n"
              "gid:50 group 130-131\n"
              "* module 100\n"
              "user:root group 128\n",
              "test", &error.buffer))
      << error.text();
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool module;
    uint8_t id;
    bool allowed;
  };
  // Ranges include both ends and rules apply per kind. For uid 1000, "1,5-7" admits 6 but neither
  // 4 nor 8. Gid 50 opens groups 130 and 131 but gives uid 1001 no module 5. Uid 1234 matches only
  // the "*" rule, hence 100 and not 99.
  const Case cases[] = {
      {0, 0, {}, true, 1, true},
      {0, 0, {}, true, 127, true},
      {1000, 1000, {}, true, 1, true},
      {1000, 1000, {}, true, 6, true},
      {1000, 1000, {}, true, 4, false},
      {1000, 1000, {}, true, 8, false},
      {1001, 50, {}, true, 5, false},
      {1001, 50, {}, false, 130, true},
      {1001, 9, {7, 50}, false, 131, true},  // a supplementary group
      {1001, 9, {7}, false, 131, false},
      {1001, 50, {}, false, 132, false},
      {1234, 1234, {}, true, 100, true},
      {1234, 1234, {}, true, 99, false},
      {0, 0, {}, false, 128, true},
      {0, 0, {}, false, 129, false},
  };
  for (const Case &k : cases) {
    Credentials c = Cred(k.uid, k.gid, k.groups);
    EXPECT_EQ(k.module ? p.AllowsModule(c, k.id) : p.AllowsGroup(c, k.id),
              k.allowed)
        << "uid " << k.uid << (k.module ? " module " : " group ") << int{k.id};
    // Each round builds its own credentials, and nothing else frees their groups.
    c.groups.Release();
  }
  // The gid:50 rule can hinge on supplementary groups, as the case of gid 9 with {7, 50} shows, so
  // the caller's groups have to be known.
  EXPECT_TRUE(p.NeedsGroups());
}

TEST(Policy, RejectsMalformedLinesWithTheirNumber) {
  struct Case {
    const char *text;
    const char *error;
  };
  const Case cases[] = {
      {"uid:0 module\n", "test:1: expected PRINCIPAL KIND IDS"},
      {"\nuid:0 module 1 2\n", "test:2: expected"},
      {"uid:x module 1\n", "test:1: bad uid 'x'"},
      {"gid:-1 module 1\n", "test:1: bad gid"},
      {"someone module 1\n", "test:1: bad principal 'someone'"},
      {"user:no-such-user-here module 1\n", "test:1: unknown user"},
      {"group:no-such-group-here module 1\n", "test:1: unknown group"},
      {"uid:0 modules 1\n", "test:1: kind must be module or group"},
      {"uid:0 module 0\n", "test:1: bad module id or range '0' (1..127)"},
      {"uid:0 module 128\n", "test:1: bad module id"},
      {"uid:0 group 127\n", "test:1: bad group id or range '127' (128..253)"},
      {"uid:0 group 254\n", "test:1: bad group id"},
      {"uid:0 module 7-5\n", "test:1: bad module id or range '7-5'"},
      {"uid:0 module 1,,2\n", "test:1: bad module id or range ''"},
      {"uid:0 module 1x\n", "test:1: bad module id"},
  };
  for (const Case &k : cases) {
    // A fresh policy for each case, so that enabled() below shows the effect of this one failed
    // parse.
    Policy p;
    ErrorText error;
    EXPECT_FALSE(p.Parse(k.text, "test", &error.buffer)) << k.text;
    // Only the start of the message is compared, so an expected text may stop short of the
    // details.
    EXPECT_EQ(error.text().compare(0, strlen(k.error), k.error), 0)
        << k.text << " gave " << error.text();
    EXPECT_FALSE(p.enabled());
  }
}

TEST(Policy, AFailedReloadKeepsTheRules) {
  Policy p;
  ErrorText error;
  ASSERT_TRUE(p.Parse("uid:5 module 9\n", "a", &error.buffer));
  // 900 is above the module limit of 127, so this parse fails and the rule from "a" must still
  // answer.
  EXPECT_FALSE(p.Parse("uid:5 module 900\n", "b", &error.buffer));
  EXPECT_TRUE(p.AllowsModule(Cred(5, 5), 9));
  EXPECT_FALSE(p.Load("/nonexistent/policy", &error.buffer));
  // Searched for anywhere in the text, as the same buffer was also passed to the failed Parse.
  EXPECT_NE(error.text().find("cannot read policy file /nonexistent/policy"),
            std::string::npos);
  EXPECT_TRUE(p.AllowsModule(Cred(5, 5), 9));
}

}  // namespace
