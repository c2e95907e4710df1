// Helpers shared by the configuration fuzz targets.
#ifndef CORVANE_FUZZ_CONFIG_H
#define CORVANE_FUZZ_CONFIG_H

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "corvane.h"

namespace fuzz_config {

using Params = std::vector<std::pair<std::string, std::string>>;
using Tree = std::vector<std::pair<std::string, Params>>;

inline Tree TreeOf(const config_object_t &obj) {
  Tree tree;
  for (const config_node_t *n = obj.nodes; n != nullptr; n = n->next) {
    Params params;
    for (const config_param_t *p = n->params; p != nullptr; p = p->next) {
      params.emplace_back(p->name, p->value);
    }
    tree.emplace_back(n->name, std::move(params));
  }
  return tree;
}

// Nodes, and the parameters of each, in reverse order: what parsing the
// payload of a tree gives.
inline Tree Reversed(const Tree &tree) {
  Tree out(tree.rbegin(), tree.rend());
  for (auto &node : out) {
    node.second = Params(node.second.rbegin(), node.second.rend());
  }
  return out;
}

[[noreturn]] inline void Fail(const char *what) {
  fprintf(stderr, "fuzz: %s\n", what);
  abort();
}

// Traces are formatted (their arguments checked) but written nowhere.
inline void QuietTrace() {
  logOpt.mask = TRACE_ERR | TRACE_WARN | TRACE_INFO;
  logOpt.sink = TRACE_OUT_NONE;
}

}  // namespace fuzz_config

#endif  // CORVANE_FUZZ_CONFIG_H
