// Decoders for the payloads the tool shows: configuration payloads, command
// messages, rareroz's error answers and registration frames. They read
// untrusted bytes: every length is checked against what remains before it
// is used, and nothing past the given length is ever read.
#ifndef CORVANE_TOOL_DECODE_H
#define CORVANE_TOOL_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include "small_vector.h"
#include "text.h"

// Bytes inside a payload that the caller keeps.
struct ByteSpan {
  const uint8_t *data;
  size_t length;
};

struct ConfigParamText {
  ByteSpan name;
  ByteSpan value;
};

struct ConfigNodeText {
  ByteSpan name;
  size_t firstParam;  // index into ConfigTree::params
  size_t paramCount;
};

// A configuration payload as it stands on the wire: nodes and parameters in
// payload order (a receiver's parseConfig lists them the other way round),
// names and values byte for byte. The spans point into the decoded payload,
// which must outlive the tree.
class ConfigTree {
 public:
  ConfigTree() : command(0), nodes(), params() {}
  ~ConfigTree() {
    nodes.Release();
    params.Release();
  }
  ConfigTree(const ConfigTree &) = delete;
  ConfigTree &operator=(const ConfigTree &) = delete;

  const ConfigParamText &Param(const ConfigNodeText &node, size_t i) const {
    return params[node.firstParam + i];
  }

  uint8_t command;
  SmallVector<ConfigNodeText> nodes;
  SmallVector<ConfigParamText> params;
};

// Decodes a configuration payload (starting at its command byte). It accepts
// exactly the payloads that a receiving module's parseConfig accepts: at
// least one complete node, one byte at least after every parameter count and
// every value, and decoding ends once fewer than three bytes remain after a
// node. Returns 0 and fills *out, or -1 with *why naming the fault (or
// kOutOfMemory); out and why may be null.
int DecodeConfigPayload(const uint8_t *payload, size_t length, ConfigTree *out,
                        TextBuffer *why);

// A command message: code, 16-bit big-endian data length, data, closing 0.
struct CommandPayload {
  uint8_t command;
  const uint8_t *data;  // points into the decoded payload
  size_t dataLength;
};

// Accepts a payload of at least 4 bytes whose length field equals the data
// length (modulo 65536, as senders write it) and whose last byte is 0.
int DecodeCommandPayload(const uint8_t *payload, size_t length,
                         CommandPayload *out);

// The text forms of a decoded tree, appended to *out.
//   Lines:  "lan.ip=192.168.1.1" per parameter, "wan" for a node without
//           parameters (the arguments `corvane config send` takes);
//   Inline: lan{ip="192.168.1.1" mask="255.255.255.0"} wan{}
//   Json:   {"command":2,"command_name":"eSet","nodes":[{"name":..,
//           "params":[{"name":..,"value":..}]}]}
void ConfigTreeLines(const ConfigTree &tree, TextBuffer *out);
void ConfigTreeInline(const ConfigTree &tree, TextBuffer *out);
void ConfigTreeJson(const ConfigTree &tree, TextBuffer *out);

// What a frame's payload is, as far as the tool can tell; src and dst are
// the frame's ids.
enum class PayloadKind {
  kEmpty,
  kRegisterRequest,  // to rareroz: 00 GROUP
  kRegisterReply,    // from rareroz: 6F DE
  kError,            // from rareroz: 07 xx CODE ID
  kCommand,
  kConfig,
  kRaw,
};

PayloadKind ClassifyPayload(int src, int dst, const uint8_t *payload,
                            size_t length);

// The decoded part of a frame line ("cmd data(2)=6869 \"hi\"", "config
// lan{...}", "error eErrModuleNotFound id=20", ...), nothing for an empty
// payload; and the same as a JSON object.
void DescribePayload(int src, int dst, const uint8_t *payload, size_t length,
                     TextBuffer *out);
void DescribePayloadJson(int src, int dst, const uint8_t *payload,
                         size_t length, TextBuffer *out);

// The name of an eIpcErr error code (eErrBadId ...), or nullptr.
const char *ErrorCodeName(int code);

// What an eIpcErr answer says, in words: "module unknown(20) not found
// (eErrModuleNotFound)"; payload holds at least 4 bytes.
void DescribeErrorAnswer(const uint8_t *payload, TextBuffer *out);

#endif  // CORVANE_TOOL_DECODE_H
