// parseConfig on arbitrary bytes: it must not read outside the payload,
// leak or crash. A payload it accepts must, encoded again and parsed again,
// give the same tree in reverse order; one it refuses must leave the object
// empty.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include "config/config_internal.h"
#include "corvane.h"
#include "fuzz_config.h"

using fuzz_config::Fail;
using fuzz_config::Reversed;
using fuzz_config::TreeOf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  fuzz_config::QuietTrace();
  config_object_t obj;
  create_config_object(&obj);
  if (obj.parseConfig(&obj, data, static_cast<int>(size)) != 0) {
    if (obj.nodes != nullptr || obj.command != -1 || obj.destination != -1) {
      Fail("a refused payload left a tree behind");
    }
    return 0;
  }
  if (obj.nodes == nullptr) Fail("an accepted payload gave no node");

  uint8_t *payload = nullptr;
  size_t length = 0;
  if (EncodeConfig(&obj, &payload, &length) != 0) {
    Fail("a parsed tree could not be encoded");
  }
  config_object_t again;
  create_config_object(&again);
  if (again.parseConfig(&again, payload, static_cast<int>(length)) != 0) {
    Fail("an encoded tree could not be parsed");
  }
  if (TreeOf(again) != Reversed(TreeOf(obj))) {
    Fail("the tree changed on its way through the payload");
  }
  free(payload);
  again.clearConfig(&again);
  obj.clearConfig(&obj);
  return 0;
}
