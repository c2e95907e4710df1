// `corvane config decode` on arbitrary bytes: the tool's decoder must not
// read outside the payload, leak or crash, every text form of what it
// accepts must be producible, and it must accept exactly the payloads that a
// receiving module's parseConfig accepts (the tool shows what a module
// would see).
#include <limits.h>
#include <stdint.h>

#include "corvane.h"
#include "decode.h"
#include "fuzz_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  fuzz_config::QuietTrace();
  ConfigTree tree;
  TextBuffer why;
  int decoded = DecodeConfigPayload(data, size, &tree, &why);
  if (decoded == 0) {
    if (tree.nodes.Empty()) fuzz_config::Fail("decoded a tree without nodes");
    TextBuffer text;
    ConfigTreeLines(tree, &text);
    ConfigTreeInline(tree, &text);
    ConfigTreeJson(tree, &text);
    if (text.Empty() || text.Lost())
      fuzz_config::Fail("a decoded tree has no text");
  } else if (why.Empty()) {
    fuzz_config::Fail("a refused payload names no fault");
  }

  config_object_t obj;
  create_config_object(&obj);
  int parsed = obj.parseConfig(&obj, data, static_cast<int>(size));
  obj.clearConfig(&obj);
  if ((decoded == 0) != (parsed == 0)) {
    fuzz_config::Fail(decoded == 0 ? "the tool decodes what modules refuse"
                                   : "the tool refuses what modules accept");
  }
  return 0;
}
