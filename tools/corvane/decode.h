// Decoders for the payloads the tool shows: configuration payloads, command
// messages, rareroz's error answers and registration frames. They read
// untrusted bytes: every length is checked against what remains before it
// is used, and nothing past the given length is ever read.
#ifndef CORVANE_TOOL_DECODE_H
#define CORVANE_TOOL_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct ConfigParamText {
  std::string name;
  std::string value;
};

struct ConfigNodeText {
  std::string name;
  std::vector<ConfigParamText> params;
};

// A configuration payload as it stands on the wire: nodes and parameters in
// payload order (a receiver's parseConfig lists them the other way round),
// names and values byte for byte.
struct ConfigTree {
  uint8_t command = 0;
  std::vector<ConfigNodeText> nodes;
};

// Decodes a configuration payload (starting at its command byte). It accepts
// exactly the payloads that a receiving module's parseConfig accepts: at
// least one complete node, one byte at least after every parameter count and
// every value, and decoding ends once fewer than three bytes remain after a
// node. Returns 0 and fills *out, or -1 with *why naming the fault; out and
// why may be null.
int DecodeConfigPayload(const uint8_t *payload, size_t len, ConfigTree *out,
                        std::string *why);

// A command message: code, 16-bit big-endian data length, data, closing 0.
struct CommandPayload {
  uint8_t command = 0;
  const uint8_t *data = nullptr;  // points into the decoded payload
  size_t data_len = 0;
};

// Accepts a payload of at least 4 bytes whose length field equals the data
// length (modulo 65536, as senders write it) and whose last byte is 0.
int DecodeCommandPayload(const uint8_t *payload, size_t len,
                         CommandPayload *out);

// The text forms of a decoded tree.
//   Lines:  "lan.ip=192.168.1.1" per parameter, "wan" for a node without
//           parameters (the arguments `corvane config send` takes);
//   Inline: lan{ip="192.168.1.1" mask="255.255.255.0"} wan{}
//   Json:   {"command":2,"command_name":"eSet","nodes":[{"name":..,
//           "params":[{"name":..,"value":..}]}]}
std::string ConfigTreeLines(const ConfigTree &tree);
std::string ConfigTreeInline(const ConfigTree &tree);
std::string ConfigTreeJson(const ConfigTree &tree);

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
                            size_t len);

// The decoded part of a frame line ("cmd data(2)=6869 \"hi\"", "config
// lan{...}", "error eErrModuleNotFound id=20", ...), empty for an empty
// payload; and the same as a JSON object (no text for an empty payload).
std::string DescribePayload(int src, int dst, const uint8_t *payload,
                            size_t len);
std::string DescribePayloadJson(int src, int dst, const uint8_t *payload,
                                size_t len);

// The name of an eIpcErr error code (eErrBadId ...), or nullptr.
const char *ErrorCodeName(int code);

#endif  // CORVANE_TOOL_DECODE_H
