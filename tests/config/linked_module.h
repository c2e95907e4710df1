// A module linked to a fake router: module 1 in group 0x80, its
// registration (seq 0) already read by the router, so that a test sees only
// the frames it sends itself from offset kRegistrationBytes on.
#ifndef CORVANE_TESTS_LINKED_MODULE_H
#define CORVANE_TESTS_LINKED_MODULE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include "corvane.h"
#include "fake_router.h"

class LinkedModule : public ::testing::Test {
 protected:
  static constexpr size_t kRegistrationBytes = 12 + 2;

  void SetUp() override {
    const uint8_t groups[] = {eGrpVoip};
    InitLibParams(eModVoip, groups, 1, router.path());
    ModulePeerStart();
    ASSERT_TRUE(router.WaitForBytes(kRegistrationBytes));
  }

  void TearDown() override {
    ModulePeerStop();
    FreeLibParams();
  }

  // The bytes the module sent after its registration, once there are at
  // least count of them.
  corvane_test::Bytes SentAfterRegistration(size_t count) {
    EXPECT_TRUE(router.WaitForBytes(kRegistrationBytes + count));
    corvane_test::Bytes all = router.Received();
    return corvane_test::Bytes(all.begin() + kRegistrationBytes, all.end());
  }

  corvane_test::FakeRouter router;
};

#endif  // CORVANE_TESTS_LINKED_MODULE_H
