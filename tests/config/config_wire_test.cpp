// sendConfig on a live link: what reaches the router, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "config_model.h"
#include "corvane.h"
#include "fake_router.h"
#include "linked_module.h"

namespace {

using corvane_test::FakeRouter;

class ConfigWire : public LinkedModule {
 protected:
  void SetUp() override {
    LinkedModule::SetUp();
    create_config_object(&obj);
  }
  void TearDown() override {
    obj.clearConfig(&obj);
    LinkedModule::TearDown();
  }
  config_object_t obj;
};

TEST_F(ConfigWire, SendsTheExampleAsOneFrame) {
  obj.initConfig(&obj, eModConfigd, eSet);
  obj.addConfig(&obj, "A", "p", "v");
  EXPECT_EQ(obj.sendConfig(&obj), 0);
  Bytes payload = B({0x02, 0x00, 0x01, 0x41, 0x00, 0x01, 0x00, 0x01, 0x70, 0x00,
                     0x01, 0x76, 0x00});
  EXPECT_EQ(SentAfterRegistration(12 + 13),
            FakeRouter::Frame(eModVoip, eModConfigd, payload, 1));
  EXPECT_EQ(TreeOf(obj), (Tree{{"A", {{"p", "v"}}}}));  // not changed
}

// A tree far beyond the first 512 bytes of the working buffer travels in
// one frame; one never addressed goes to 255 with command 255.
TEST_F(ConfigWire, LargeAndUnaddressedTreesAreSentWhole) {
  Tree tree{{"voip", {{"blob", std::string(1000, 'b')}, {"x", "1"}}},
            {"lan", {{"ip", std::string(700, 'i')}}}};
  obj.initConfig(&obj, eGrpVoip, eSet);
  Fill(obj, tree);
  EXPECT_EQ(obj.sendConfig(&obj), 0);
  Bytes first =
      FakeRouter::Frame(eModVoip, eGrpVoip, ReferencePayload(eSet, tree), 1);

  obj.clearConfig(&obj);
  obj.addConfig(&obj, "A", nullptr, nullptr);
  EXPECT_EQ(obj.sendConfig(&obj), 0);
  Bytes second = FakeRouter::Frame(
      eModVoip, 0xFF, B({0xFF, 0x00, 0x01, 'A', 0x00, 0x00, 0x00}), 2);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(SentAfterRegistration(expected.size()), expected);
}

// Refused trees send nothing: the next frame on the link is the one after.
TEST_F(ConfigWire, RefusedTreesSendNothing) {
  EXPECT_EQ(obj.sendConfig(&obj), -1);  // empty
  obj.initConfig(&obj, eModConfigd, eSet);
  obj.addConfig(&obj, "A", "p", std::string(65536, 'v').c_str());
  EXPECT_EQ(obj.sendConfig(&obj), -1);  // beyond the 16-bit length

  obj.initConfig(&obj, eModConfigd, eGet);
  obj.addConfig(&obj, "B", nullptr, nullptr);
  EXPECT_EQ(obj.sendConfig(&obj), 0);
  Bytes marker = FakeRouter::Frame(
      eModVoip, eModConfigd, B({eGet, 0x00, 0x01, 'B', 0x00, 0x00, 0x00}), 1);
  EXPECT_EQ(SentAfterRegistration(marker.size()), marker);
}

TEST_F(ConfigWire, AFailedSendIsReported) {
  ModulePeerStop();
  obj.initConfig(&obj, eModConfigd, eSet);
  obj.addConfig(&obj, "A", "p", "v");
  EXPECT_EQ(obj.sendConfig(&obj), -1);
}

}  // namespace
