// A plain model of a configuration tree for tests: nodes in list order, each
// with its parameters in list order, and a reference encoder written
// independently of the library's.
#ifndef CORVANE_TESTS_CONFIG_MODEL_H
#define CORVANE_TESTS_CONFIG_MODEL_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "corvane.h"

using Bytes = std::vector<uint8_t>;
using Params = std::vector<std::pair<std::string, std::string>>;
using Tree = std::vector<std::pair<std::string, Params>>;

// The tree an object holds, in list order.
inline Tree TreeOf(const config_object_t &obj) {
  Tree tree;
  for (const config_node_t *n = obj.nodes; n != nullptr; n = n->next) {
    Params params;
    for (const config_param_t *p = n->params; p != nullptr; p = p->next) {
      params.emplace_back(p->name, p->value);
    }
    tree.emplace_back(n->name, params);
  }
  return tree;
}

// The tree with its nodes, and each node's parameters, in reverse order:
// what parsing the payload of `tree` gives.
inline Tree Reversed(Tree tree) {
  Tree out(tree.rbegin(), tree.rend());
  for (auto &node : out) {
    node.second = Params(node.second.rbegin(), node.second.rend());
  }
  return out;
}

inline void Put16(Bytes &out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

inline void PutText(Bytes &out, const std::string &text) {
  Put16(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

inline Bytes ReferencePayload(uint8_t command, const Tree &tree) {
  Bytes out{command};
  for (const auto &node : tree) {
    PutText(out, node.first);
    Put16(out, node.second.size());
    for (const auto &param : node.second) {
      PutText(out, param.first);
      PutText(out, param.second);
    }
  }
  out.push_back(0);
  return out;
}

// Adds every node and parameter of tree with addConfig, in order.
inline void Fill(config_object_t &obj, const Tree &tree) {
  for (const auto &node : tree) {
    obj.addConfig(&obj, node.first.c_str(), nullptr, nullptr);
    for (const auto &param : node.second) {
      obj.addConfig(&obj, node.first.c_str(), param.first.c_str(),
                    param.second.c_str());
    }
  }
}

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

#endif  // CORVANE_TESTS_CONFIG_MODEL_H
