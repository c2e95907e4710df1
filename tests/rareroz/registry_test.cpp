// The registry without sockets: binding ids, joining and leaving groups,
// and what each kind of destination resolves to.
#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "corvane.h"
#include "registry.h"

namespace {

using rareroz::Connection;
using rareroz::Destination;
using rareroz::Registry;

// Connections as the loop makes them: zero-filled.
class RegistryTest : public ::testing::Test {
 protected:
  // The connections come from calloc, so they are released with free and no destructor runs. The
  // registry is destroyed after this body and must not touch them by then.
  ~RegistryTest() override {
    for (Connection *c : made_) free(c);
  }
  // The fixture keeps ownership; tests must not free the result, even after Forget.
  Connection *Make() {
    Connection *c = static_cast<Connection *>(calloc(1, sizeof(Connection)));
    made_.push_back(c);
    return c;
  }
  // Copies the list left by the latest Resolve, so call that first. The comparison is sensitive to
  // order.
  std::vector<Connection *> Targets() const {
    const SmallVector<Connection *> &t = registry_.Targets();
    return std::vector<Connection *>(t.items, t.items + t.count);
  }

  Registry registry_;
  std::vector<Connection *> made_;
};

TEST_F(RegistryTest, EachKindOfDestinationResolves) {
  ASSERT_TRUE(registry_.Reserve());
  Connection *a = Make();
  Connection *b = Make();
  Connection *c = Make();
  registry_.Bind(a, 5);
  registry_.Bind(b, 6);
  registry_.Bind(c, 7);
  // Module 6 joins before module 5, so join order and id order differ and the group case below can
  // tell them apart.
  ASSERT_TRUE(registry_.Join(b, 130));
  ASSERT_TRUE(registry_.Join(a, 130));
  ASSERT_TRUE(registry_.Join(c, 131));
  EXPECT_EQ(registry_.ModuleCount(), 3u);
  EXPECT_TRUE(a->reg.InGroup(130));
  EXPECT_FALSE(a->reg.InGroup(131));

  struct Case {
    const char *what;
    Connection *src;
    uint8_t dst;
    Destination result;
    std::vector<Connection *> targets;
  };
  // The sender c is not a member of 130 and still reaches it. For all modules, sender 6 is left
  // out and 5 and 7 remain, in that order.
  const Case cases[] = {
      {"a module", a, 6, Destination::kTargets, {b}},
      {"itself", a, 5, Destination::kSelf, {}},
      {"an absent module", a, 9, Destination::kAbsent, {}},
      {"255", a, 255, Destination::kInvalid, {}},
      {"a group, in join order, without the sender",
       c,
       130,
       Destination::kTargets,
       {b, a}},
      {"a group of the sender alone", c, 131, Destination::kNoMember, {}},
      {"an empty group", a, 140, Destination::kNoMember, {}},
      {"all modules, by id, without the sender",
       b,
       eGrpAllModules,
       Destination::kTargets,
       {a, c}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(registry_.Resolve(k.src, k.dst), k.result);
    // The target list is compared only for kTargets; for other results the empty lists in the
    // table are not checked.
    if (k.result == Destination::kTargets) {
      EXPECT_EQ(Targets(), k.targets);
    }
  }
}

TEST_F(RegistryTest, AForgottenConnectionLeavesItsIdAndEveryGroup) {
  ASSERT_TRUE(registry_.Reserve());
  Connection *a = Make();
  Connection *b = Make();
  registry_.Bind(a, 5);
  registry_.Bind(b, 6);
  for (uint8_t g : {uint8_t{128}, uint8_t{160}, uint8_t{253}}) {
    ASSERT_TRUE(registry_.Join(a, g));
    ASSERT_TRUE(registry_.Join(b, g));
  }
  registry_.Forget(a);
  EXPECT_EQ(registry_.Holder(5), nullptr);
  EXPECT_EQ(registry_.ModuleCount(), 1u);
  for (uint8_t g : {uint8_t{128}, uint8_t{160}, uint8_t{253}}) {
    // With a gone, b is the only member left and a sender is not its own target. Had a stayed in
    // the group, this would give kTargets.
    EXPECT_EQ(registry_.Resolve(b, g), Destination::kNoMember) << int{g};
  }
  EXPECT_EQ(registry_.Resolve(b, 5), Destination::kAbsent);
  // A connection that never bound an id takes nothing with it.
  Connection *c = Make();
  // This connection is still zero-filled, so forgetting it must neither lower the count of 1 nor
  // release the id held by b.
  registry_.Forget(c);
  EXPECT_EQ(registry_.Holder(6), b);
  EXPECT_EQ(registry_.ModuleCount(), 1u);
}

}  // namespace
