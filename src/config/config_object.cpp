// The configuration object: a two-level tree of named nodes holding
// name/value parameters, behind the table of operations that
// create_config_object fills in.
//
// Ownership: the object owns every node, parameter, name and value of its
// tree; all are blocks from malloc made here or by parseConfig, and only the
// operations release them. Lookups hand out references into the tree.
//
// Order: addConfig appends, so a built tree keeps the order of the calls;
// lookups walk from the front and return the first match.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/config_internal.h"

namespace {

// Shown in a trace line where a name or value was not given.
constexpr const char kAbsentText[] = "(null)";

// Nodes of this prefix count as nodes of the name behind it for
// findNodeExceptPrefix.
constexpr char kConfigPrefix[] = "config.";
constexpr size_t kConfigPrefixLen = sizeof kConfigPrefix - 1;

const char *TextOrAbsent(const char *text) {
  return text != nullptr ? text : kAbsentText;
}

config_node_t *FindNodeExact(const config_object_t *obj, const char *name) {
  for (config_node_t *node = obj->nodes; node != nullptr; node = node->next) {
    if (strcmp(node->name, name) == 0) return node;
  }
  return nullptr;
}

config_param_t *FindParamExact(const config_node_t *node, const char *name) {
  for (config_param_t *param = node->params; param != nullptr;
       param = param->next) {
    if (strcmp(param->name, name) == 0) return param;
  }
  return nullptr;
}

bool StartsWith(const char *text, const char *prefix, size_t prefixLen) {
  return strncmp(text, prefix, prefixLen) == 0;
}

unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A'))
                                : c;
}

// Case-insensitive for ASCII letters only, whatever the locale.
bool EqualIgnoringAsciiCase(const char *a, const char *b) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (; *x != 0 && *y != 0; ++x, ++y) {
    if (AsciiLower(*x) != AsciiLower(*y)) return false;
  }
  return *x == *y;
}

config_param_t *NewParam(const char *name, const char *value) {
  config_param_t *param =
      static_cast<config_param_t *>(malloc(sizeof(config_param_t)));
  if (param == nullptr) return nullptr;
  param->name = CopyConfigText(name, strlen(name));
  param->value = CopyConfigText(value, strlen(value));
  param->next = nullptr;
  if (param->name == nullptr || param->value == nullptr) {
    free(param->name);
    free(param->value);
    free(param);
    return nullptr;
  }
  return param;
}

// Replaces the value in place; on failure the old value stays.
int modifyParam(config_param_t *param, const char *value) {
  size_t len = strlen(value);
  char *grown = static_cast<char *>(realloc(param->value, len + 1));
  if (grown == nullptr) {
    AppTrace(TRACE_ERR, "%s(): memory is not allocated\n", "modifyParam");
    return -1;
  }
  memcpy(grown, value, len + 1);
  param->value = grown;
  return 0;
}

// Appends a new parameter to the end of node's list.
int AppendParam(config_node_t *node, const char *nodeName, const char *name,
                const char *value) {
  config_param_t *param = NewParam(name, value);
  if (param == nullptr) {
    AppTrace(TRACE_ERR, "%s(): parameter is not added (%s, %s, %s)\n",
             "addConfig", nodeName, name, value);
    return -1;
  }
  config_param_t **tail = &node->params;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = param;
  return 0;
}

int initConfig(config_object_t *obj, int destination, int command) {
  TraceConfigThread("initConfig");
  if (obj->nodes != nullptr) clearConfig(obj);
  obj->command = command & 0xFF;
  obj->destination = destination & 0xFF;
  obj->nodes = nullptr;
  return 0;
}

int addConfig(config_object_t *obj, const char *nodeName, const char *name,
              const char *value) {
  TraceConfigThread("addConfig");
  if (nodeName == nullptr) {
    AppTrace(TRACE_ERR, "%s(): null pointer '%s'\n", "addConfig", "node");
    return -1;
  }
  // A parameter needs a value; refused before anything is created.
  if (name != nullptr && value == nullptr) {
    AppTrace(TRACE_ERR, "%s(): null pointer '%s'\n", "addConfig", "value");
    return -1;
  }

  config_node_t *node = FindNodeExact(obj, nodeName);
  if (node == nullptr) {
    node = static_cast<config_node_t *>(malloc(sizeof(config_node_t)));
    char *copy =
        node != nullptr ? CopyConfigText(nodeName, strlen(nodeName)) : nullptr;
    if (copy == nullptr) {
      free(node);
      // Without a parameter name the value is not read.
      AppTrace(TRACE_ERR, "%s(): node is not added (%s, %s, %s)\n", "addConfig",
               nodeName, TextOrAbsent(name),
               name != nullptr ? value : kAbsentText);
      return -1;
    }
    node->name = copy;
    node->params = nullptr;
    node->next = nullptr;
    config_node_t **tail = &obj->nodes;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    // A parameter that cannot be created leaves the new node without it.
    return name == nullptr ? 0 : AppendParam(node, nodeName, name, value);
  }

  if (name == nullptr) return 0;
  config_param_t *param = FindParamExact(node, name);
  if (param == nullptr) return AppendParam(node, nodeName, name, value);
  if (strcmp(param->value, value) == 0) return 0;
  return modifyParam(param, value);
}

const char *findConfig(config_object_t *obj, const char *nodeName,
                       const char *name) {
  TraceConfigThread("findConfig");
  if (nodeName == nullptr) {
    AppTrace(TRACE_ERR, "%s(): null pointer '%s'\n", "findConfig", "node");
    return nullptr;
  }
  if (name == nullptr) {
    AppTrace(TRACE_ERR, "%s(): null pointer '%s'\n", "findConfig",
             "param name");
    return nullptr;
  }
  const config_node_t *node = FindNodeExact(obj, nodeName);
  if (node == nullptr) return nullptr;
  const config_param_t *param = FindParamExact(node, name);
  return param != nullptr ? param->value : nullptr;
}

void dumpConfig(config_object_t *obj) {
  printf("================start dump config================\n");
  for (const config_node_t *node = obj->nodes; node != nullptr;
       node = node->next) {
    printf("node: %s\n", node->name);
    for (const config_param_t *param = node->params; param != nullptr;
         param = param->next) {
      printf("\tname: %s, value: %s\n", param->name, param->value);
    }
  }
  printf("=================end dump config===================\n");
}

config_node_t *findNodeByPrefix(config_object_t *obj, const char *prefix) {
  if (prefix == nullptr) return nullptr;
  size_t len = strlen(prefix);
  for (config_node_t *node = obj->nodes; node != nullptr; node = node->next) {
    if (StartsWith(node->name, prefix, len)) return node;
  }
  return nullptr;
}

config_node_t *findNodeExceptPrefix(config_object_t *obj, const char *prefix) {
  if (prefix == nullptr) return nullptr;
  size_t len = strlen(prefix);
  for (config_node_t *node = obj->nodes; node != nullptr; node = node->next) {
    if (StartsWith(node->name, prefix, len)) continue;
    if (StartsWith(node->name, kConfigPrefix, kConfigPrefixLen) &&
        StartsWith(node->name + kConfigPrefixLen, prefix, len)) {
      continue;
    }
    return node;
  }
  return nullptr;
}

config_node_t *findNode(config_object_t *obj, const char *name) {
  if (name == nullptr) return nullptr;
  return FindNodeExact(obj, name);
}

int clearNodeParams(config_object_t *obj, const char *name) {
  if (name == nullptr) return 0;
  for (config_node_t *node = obj->nodes; node != nullptr; node = node->next) {
    if (EqualIgnoringAsciiCase(node->name, name)) {
      ReleaseConfigParams(node->params);
      node->params = nullptr;
      return 1;
    }
  }
  return 0;
}

}  // namespace

void TraceConfigThread(const char *op) {
  AppTrace(TRACE_INFO, "%s(): thread: %d\n", op, static_cast<int>(getpid()));
}

char *CopyConfigText(const void *text, size_t len) {
  const void *end = memchr(text, 0, len);
  if (end != nullptr) {
    len = static_cast<size_t>(static_cast<const char *>(end) -
                              static_cast<const char *>(text));
  }
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void ReleaseConfigParams(config_param_t *param) {
  while (param != nullptr) {
    config_param_t *next = param->next;
    free(param->name);
    free(param->value);
    free(param);
    param = next;
  }
}

void ReleaseConfigNodes(config_node_t *node) {
  while (node != nullptr) {
    config_node_t *next = node->next;
    ReleaseConfigParams(node->params);
    free(node->name);
    free(node);
    node = next;
  }
}

int clearConfig(config_object_t *obj) {
  TraceConfigThread("clearConfig");
  ReleaseConfigNodes(obj->nodes);
  obj->destination = -1;
  obj->nodes = nullptr;
  obj->command = -1;
  return 0;
}

int emptyConfig(config_object_t *obj) {
  TraceConfigThread("emptyConfig");
  return (obj->nodes == nullptr && obj->command == -1 && obj->destination == -1)
             ? 1
             : 0;
}

// A record given by the caller may hold garbage (a record on the stack), so
// whatever tree it seems to hold is dropped, never released: a module clears
// an object before it fills the record in again.
extern "C" config_object_t *create_config_object(config_object_t *obj) {
  if (obj == nullptr) {
    obj = static_cast<config_object_t *>(calloc(1, sizeof(config_object_t)));
    if (obj == nullptr) {
      AppTrace(TRACE_ERR, "Can't allocate memory at %s:%d\n",
               "create_config_object", 38);
      return nullptr;
    }
  }
  obj->initConfig = initConfig;
  obj->addConfig = addConfig;
  obj->sendConfig = sendConfig;
  obj->clearConfig = clearConfig;
  obj->emptyConfig = emptyConfig;
  obj->findConfig = findConfig;
  obj->dumpConfig = dumpConfig;
  obj->parseConfig = parseConfig;
  obj->findNodeByPrefix = findNodeByPrefix;
  obj->findNodeExceptPrefix = findNodeExceptPrefix;
  obj->findNode = findNode;
  obj->clearNodeParams = clearNodeParams;
  obj->nodes = nullptr;
  obj->command = -1;
  obj->destination = -1;
  return obj;
}
