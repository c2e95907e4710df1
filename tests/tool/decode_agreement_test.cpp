// corvane's decoder and a receiving module's parseConfig must agree on every
// payload: which ones parse and what tree they hold. Otherwise the tool would
// show a tree the receiver never sees, or call a good payload broken. The
// payloads are valid ones mutated at random (fixed seed).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "decode.h"
#include "tool_text.h"

namespace {

using tooltext::ParseHex;
using tooltext::Span;
using tooltext::ToHex;

using Bytes = std::vector<uint8_t>;

// What a receiver keeps of a name or value: the text up to its first 0.
std::string AsText(const std::string &s) {
  return s.substr(0, s.find('\0'));
}

// The receiver's tree in payload order (parseConfig builds it backwards).
std::string LibraryTree(const config_object_t &obj) {
  std::vector<std::string> nodes;
  for (const config_node_t *n = obj.nodes; n != nullptr; n = n->next) {
    std::vector<std::string> params;
    for (const config_param_t *p = n->params; p != nullptr; p = p->next)
      params.insert(params.begin(), std::string(p->name) + "=" + p->value);
    std::string line = std::string(n->name) + "{";
    for (const std::string &p : params) line += p + ";";
    nodes.insert(nodes.begin(), line + "}");
  }
  std::string all;
  for (const std::string &n : nodes) all += n;
  return all;
}

std::string ToolTree(const ConfigTree &tree) {
  std::string all;
  for (const ConfigNodeText &n : tree.nodes) {
    all += AsText(Span(n.name)) + "{";
    for (size_t i = 0; i < n.paramCount; ++i) {
      const ConfigParamText &p = tree.Param(n, i);
      all += AsText(Span(p.name)) + "=" + AsText(Span(p.value)) + ";";
    }
    all += "}";
  }
  return all;
}

class Lcg {
 public:
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint32_t state_ = 12345;
};

TEST(CorvaneDecodeAgreement, SameVerdictAndTreeAsParseConfig) {
  InitTrace("agreement");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  const char *seeds[] = {
      "02 0001 41 0001 0001 70 0001 76 00",
      ("02 0003 6c616e 0002 0002 6970 0003 612e62 0001 6d 0000 0003 77616e "
       "0000 00"),
      "05 0001 78 0000 0001 79 0001 0001 7a 0002 0000 00",
      "01 0002 6100 0001 0001 70 0001 00 0000",
  };
  std::vector<Bytes> pool;
  for (const char *hex : seeds) {
    Bytes b;
    std::string error;
    ASSERT_TRUE(ParseHex(hex, &b, &error)) << error;
    pool.push_back(b);
  }
  Lcg rng;
  int parsed = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes p = pool[rng.Below(static_cast<uint32_t>(pool.size()))];
    for (uint32_t m = 0, n = 1 + rng.Below(3); m < n; ++m) {
      uint32_t pos = p.empty() ? 0 : rng.Below(static_cast<uint32_t>(p.size()));
      switch (rng.Below(5)) {
        case 0:
          if (!p.empty()) p[pos] = static_cast<uint8_t>(rng.Next());
          break;
        case 1:
          if (!p.empty()) p[pos] = static_cast<uint8_t>(rng.Below(4));
          break;
        case 2:
          p.resize(pos);
          break;
        case 3:
          p.insert(p.begin() + pos, static_cast<uint8_t>(rng.Below(3)));
          break;
        case 4: {
          Bytes other = pool[rng.Below(static_cast<uint32_t>(pool.size()))];
          p.insert(p.end(), other.begin() + 1, other.end());
          break;
        }
      }
    }
    // Exactly sized copies, so that a read past the end shows under ASan.
    uint8_t *exact = static_cast<uint8_t *>(malloc(p.empty() ? 1 : p.size()));
    std::copy(p.begin(), p.end(), exact);
    config_object_t obj;
    create_config_object(&obj);
    bool lib_ok = obj.parseConfig(&obj, exact, static_cast<int>(p.size())) == 0;
    ConfigTree tree;
    bool tool_ok = DecodeConfigPayload(exact, p.size(), &tree, nullptr) == 0;
    std::string hex = ToHex(p.data(), p.size());
    ASSERT_EQ(tool_ok, lib_ok) << hex;
    if (lib_ok) {
      ASSERT_EQ(ToolTree(tree), LibraryTree(obj)) << hex;
      if (pool.size() < 64) pool.push_back(p);
      ++parsed;
    } else {
      ++refused;
    }
    obj.clearConfig(&obj);
    free(exact);
  }
  // Both verdicts must have been exercised for the agreement to mean much.
  EXPECT_GT(parsed, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
