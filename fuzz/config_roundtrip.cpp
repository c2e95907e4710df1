// A tree built with addConfig from the input's bytes is encoded, parsed back
// and compared: the parsed tree holds the same nodes and parameters, each
// list in reverse order.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "config/config_internal.h"
#include "corvane.h"
#include "fuzz_config.h"

using fuzz_config::Fail;
using fuzz_config::Params;
using fuzz_config::Reversed;
using fuzz_config::Tree;
using fuzz_config::TreeOf;

namespace {

// Takes bytes from the front of the input; 0 once it is used up.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  unsigned Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  // Text of up to maxLen bytes; 0 bytes become 1, as texts end at a 0.
  std::string Text(size_t maxLen) {
    // Two bytes are needed because lengths can reach 2000. Bytes 1 and 2 form 258, which gives a
    // length of 3 for maxLen 16 (258 % 17) and 258 for maxLen 2000.
    unsigned high = Byte();
    unsigned low = Byte();
    size_t len = (high << 8 | low) % (maxLen + 1);
    std::string text;
    // Ends early when the input runs out, so the text can be shorter than len instead of being
    // padded with 1s.
    for (size_t i = 0; i < len && size_ > 0; ++i) {
      unsigned c = Byte();
      text.push_back(static_cast<char>(c == 0 ? 1 : c));
    }
    return text;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

// The returned pointer leads into the vector and holds only until the next node is appended, so
// the caller fetches it anew for each node.
Params *FindOrAdd(Tree &tree, const std::string &name) {
  for (auto &node : tree) {
    if (node.first == name) return &node.second;
  }
  tree.emplace_back(name, Params{});
  return &tree.back().second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_config::QuietTrace();
  Input in(data, size);
  config_object_t sent;
  create_config_object(&sent);
  int destination = static_cast<int>(in.Byte());
  int command = static_cast<int>(in.Byte());
  sent.initConfig(&sent, destination, command);

  Tree model;
  unsigned nodes = in.Byte() % 12;
  for (unsigned n = 0; n < nodes; ++n) {
    std::string name = in.Text(16);
    Params *params = FindOrAdd(model, name);
    // Adding the node by itself first puts nodes without parameters in both trees. A repeated name
    // must leave the existing node and its parameters as they are.
    if (sent.addConfig(&sent, name.c_str(), nullptr, nullptr) != 0) {
      Fail("addConfig refused a node");
    }
    unsigned count = in.Byte() % 10;
    for (unsigned p = 0; p < count; ++p) {
      std::string pname = in.Text(16);
      std::string value = in.Text(in.Byte() & 1 ? 2000 : 24);
      if (sent.addConfig(&sent, name.c_str(), pname.c_str(), value.c_str()) !=
          0) {
        Fail("addConfig refused a parameter");
      }
      bool replaced = false;
      // A repeated parameter name keeps its place and takes the new value; the comparison with the
      // model depends on order.
      for (auto &param : *params) {
        if (param.first == pname) {
          param.second = value;
          replaced = true;
        }
      }
      if (!replaced) params->emplace_back(pname, value);
    }
  }
  if (TreeOf(sent) != model) Fail("addConfig built another tree");

  uint8_t *payload = nullptr;
  size_t length = 0;
  if (EncodeConfig(&sent, &payload, &length) != 0) Fail("encoding refused");
  if (payload[0] != (command & 0xFF) || payload[length - 1] != 0) {
    Fail("the payload lost its command or closing byte");
  }
  config_object_t got;
  create_config_object(&got);
  int rc = got.parseConfig(&got, payload, static_cast<int>(length));
  // The parsed object owns copies of its names and values, so the payload can go before the
  // comparison.
  free(payload);
  // A tree without nodes still encodes, but parsing its payload must return -1 and leave got
  // empty, which equals the reversed empty model.
  if (model.empty() ? rc != -1 : rc != 0) Fail("parse result");
  if (TreeOf(got) != Reversed(model)) Fail("the parsed tree differs");
  got.clearConfig(&got);
  sent.clearConfig(&sent);
  return 0;
}
