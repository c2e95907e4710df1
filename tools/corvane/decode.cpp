#include "decode.h"

#include "corvane.h"
#include "idnames.h"
#include "text.h"

namespace {

uint16_t ReadBe16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int Fail(std::string *why, const std::string &text) {
  if (why != nullptr) *why = text;
  return -1;
}

std::string Bytes(const uint8_t *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Text lines stay readable: a huge tree or data block is cut here.
constexpr size_t kMaxInlineChars = 1000;
constexpr size_t kMaxInlineDataBytes = 64;
constexpr size_t kMaxRawBytes = 32;

std::string HexPreview(const uint8_t *p, size_t n, size_t max) {
  if (n <= max) return ToHex(p, n);
  return ToHex(p, max) + "...";
}

}  // namespace

int DecodeConfigPayload(const uint8_t *payload, size_t len, ConfigTree *out,
                        std::string *why) {
  if (payload == nullptr) return Fail(why, "no payload");
  ConfigTree tree;
  if (len > 0) tree.command = payload[0];
  size_t pos = 1;
  for (;;) {
    if (pos + 2 > len)
      return Fail(why, "the payload ends inside a node name length at offset " +
                           std::to_string(pos));
    size_t name_len = ReadBe16(payload + pos);
    size_t name_at = pos + 2;
    if (name_at + name_len > len)
      return Fail(why, "a node name of " + std::to_string(name_len) +
                           " bytes at offset " + std::to_string(name_at) +
                           " runs past the payload's " + std::to_string(len) +
                           " bytes");
    ConfigNodeText node;
    node.name = Bytes(payload + name_at, name_len);
    pos = name_at + name_len;
    // The count must lie within the payload and at least one byte must
    // follow it: a receiver's parser insists on both.
    if (pos + 2 >= len)
      return Fail(why, "nothing follows the parameter count of node \"" +
                           EscapeText(node.name) + "\"");
    size_t count = ReadBe16(payload + pos);
    pos += 2;
    for (size_t i = 0; i < count; ++i) {
      if (pos + 2 > len)
        return Fail(why,
                    "the payload ends inside the name length of "
                    "parameter " +
                        std::to_string(i) + " of node \"" +
                        EscapeText(node.name) + "\"");
      size_t pname_len = ReadBe16(payload + pos);
      if (pos + 2 + pname_len > len)
        return Fail(why, "the name of parameter " + std::to_string(i) +
                             " of node \"" + EscapeText(node.name) +
                             "\" runs past the payload");
      ConfigParamText param;
      param.name = Bytes(payload + pos + 2, pname_len);
      pos += 2 + pname_len;
      if (pos + 2 > len)
        return Fail(why, "the payload ends inside the value length of \"" +
                             EscapeText(node.name) + "." +
                             EscapeText(param.name) + "\"");
      size_t value_len = ReadBe16(payload + pos);
      if (pos + 2 + value_len > len)
        return Fail(why, "the value of \"" + EscapeText(node.name) + "." +
                             EscapeText(param.name) +
                             "\" runs past the payload");
      param.value = Bytes(payload + pos + 2, value_len);
      pos += 2 + value_len;
      if (pos >= len)
        return Fail(why, "nothing follows the value of \"" +
                             EscapeText(node.name) + "." +
                             EscapeText(param.name) + "\"");
      node.params.push_back(std::move(param));
    }
    tree.nodes.push_back(std::move(node));
    if (len - pos < 3) break;
  }
  if (out != nullptr) *out = std::move(tree);
  return 0;
}

int DecodeCommandPayload(const uint8_t *payload, size_t len,
                         CommandPayload *out) {
  if (payload == nullptr || len < 4) return -1;
  size_t data_len = len - 4;
  if (ReadBe16(payload + 1) != (data_len & 0xFFFF)) return -1;
  if (payload[len - 1] != 0) return -1;
  if (out != nullptr) {
    out->command = payload[0];
    out->data = payload + 3;
    out->data_len = data_len;
  }
  return 0;
}

std::string ConfigTreeLines(const ConfigTree &tree) {
  std::string s;
  for (const ConfigNodeText &node : tree.nodes) {
    if (node.params.empty()) s += EscapeText(node.name) + "\n";
    for (const ConfigParamText &p : node.params)
      s += EscapeText(node.name) + "." + EscapeText(p.name) + "=" +
           EscapeText(p.value) + "\n";
  }
  return s;
}

std::string ConfigTreeInline(const ConfigTree &tree) {
  std::string s;
  for (const ConfigNodeText &node : tree.nodes) {
    if (!s.empty()) s += ' ';
    s += EscapeText(node.name) + "{";
    for (size_t i = 0; i < node.params.size(); ++i) {
      if (i > 0) s += ' ';
      s += EscapeText(node.params[i].name) + "=\"" +
           EscapeText(node.params[i].value) + "\"";
    }
    s += "}";
    if (s.size() > kMaxInlineChars) {
      s.resize(kMaxInlineChars);
      s += "...";
      break;
    }
  }
  return s;
}

std::string ConfigTreeJson(const ConfigTree &tree) {
  std::string s =
      "{\"command\":" + std::to_string(tree.command) +
      ",\"command_name\":" + JsonString(getStringIpcCmd(tree.command)) +
      ",\"nodes\":[";
  for (size_t n = 0; n < tree.nodes.size(); ++n) {
    const ConfigNodeText &node = tree.nodes[n];
    s += n ? "," : "";
    s += "{\"name\":" + JsonString(node.name) + ",\"params\":[";
    for (size_t i = 0; i < node.params.size(); ++i) {
      s += i ? "," : "";
      s += "{\"name\":" + JsonString(node.params[i].name) +
           ",\"value\":" + JsonString(node.params[i].value) + "}";
    }
    s += "]}";
  }
  s += "]}";
  return s;
}

const char *ErrorCodeName(int code) {
  switch (code) {
    case eErrBadId:
      return "eErrBadId";
    case eErrGroupNotFound:
      return "eErrGroupNotFound";
    case eErrModuleNotFound:
      return "eErrModuleNotFound";
    case eErrModuleUnavailable:
      return "eErrModuleUnavailable";
    case eErrProtocolData:
      return "eErrProtocolData";
    default:
      return nullptr;
  }
}

PayloadKind ClassifyPayload(int src, int dst, const uint8_t *payload,
                            size_t len) {
  if (payload == nullptr || len == 0) return PayloadKind::kEmpty;
  if (dst == eModIpcCore && len == 2 && payload[0] == 0)
    return PayloadKind::kRegisterRequest;
  if (src == eModIpcCore && len >= 2 && payload[0] == 0x6F &&
      payload[1] == 0xDE)
    return PayloadKind::kRegisterReply;
  if (src == eModIpcCore && len >= 4 && payload[0] == eIpcErr)
    return PayloadKind::kError;
  if (DecodeCommandPayload(payload, len, nullptr) == 0)
    return PayloadKind::kCommand;
  if (DecodeConfigPayload(payload, len, nullptr, nullptr) == 0)
    return PayloadKind::kConfig;
  return PayloadKind::kRaw;
}

namespace {

// Data that is text, perhaps sent with its terminating 0, shows as text.
bool DataIsText(const uint8_t *data, size_t n) {
  if (n > 0 && data[n - 1] == 0) --n;
  return n > 0 && IsPrintable(data, n);
}

size_t TextLength(const uint8_t *data, size_t n) {
  return (n > 0 && data[n - 1] == 0) ? n - 1 : n;
}

std::string ErrorText(const uint8_t *payload) {
  int code = static_cast<int8_t>(payload[2]);
  const char *name = ErrorCodeName(code);
  return std::string("error ") +
         (name ? name : "code " + std::to_string(code)) +
         " id=" + ModuleLabel(payload[3]);
}

}  // namespace

std::string DescribePayload(int src, int dst, const uint8_t *payload,
                            size_t len) {
  switch (ClassifyPayload(src, dst, payload, len)) {
    case PayloadKind::kEmpty:
      return "";
    case PayloadKind::kRegisterRequest:
      return "register group=" + ModuleLabel(payload[1]);
    case PayloadKind::kRegisterReply:
      return "registered";
    case PayloadKind::kError:
      return ErrorText(payload);
    case PayloadKind::kCommand: {
      CommandPayload cmd;
      DecodeCommandPayload(payload, len, &cmd);
      std::string s = "cmd data(" + std::to_string(cmd.data_len) + ")";
      if (cmd.data_len > 0)
        s += "=" + HexPreview(cmd.data, cmd.data_len, kMaxInlineDataBytes);
      if (DataIsText(cmd.data, cmd.data_len)) {
        size_t n = TextLength(cmd.data, cmd.data_len);
        if (n > kMaxInlineDataBytes) n = kMaxInlineDataBytes;
        s += " \"" + EscapeText(cmd.data, n) + "\"";
      }
      return s;
    }
    case PayloadKind::kConfig: {
      ConfigTree tree;
      DecodeConfigPayload(payload, len, &tree, nullptr);
      return "config " + ConfigTreeInline(tree);
    }
    case PayloadKind::kRaw:
      break;
  }
  return "raw=" + HexPreview(payload, len, kMaxRawBytes);
}

std::string DescribePayloadJson(int src, int dst, const uint8_t *payload,
                                size_t len) {
  switch (ClassifyPayload(src, dst, payload, len)) {
    case PayloadKind::kEmpty:
      return "{\"kind\":\"empty\"}";
    case PayloadKind::kRegisterRequest:
      return "{\"kind\":\"register\",\"group\":" + std::to_string(payload[1]) +
             ",\"group_name\":" + JsonString(getStringIpcModule(payload[1])) +
             "}";
    case PayloadKind::kRegisterReply:
      return "{\"kind\":\"registered\"}";
    case PayloadKind::kError: {
      int code = static_cast<int8_t>(payload[2]);
      const char *name = ErrorCodeName(code);
      return "{\"kind\":\"error\",\"code\":" + std::to_string(code) +
             ",\"code_name\":" + (name ? JsonString(name) : "null") +
             ",\"id\":" + std::to_string(payload[3]) +
             ",\"id_name\":" + JsonString(getStringIpcModule(payload[3])) + "}";
    }
    case PayloadKind::kCommand: {
      CommandPayload cmd;
      DecodeCommandPayload(payload, len, &cmd);
      std::string s = "{\"kind\":\"command\",\"data\":\"" +
                      ToHex(cmd.data, cmd.data_len) + "\"";
      if (DataIsText(cmd.data, cmd.data_len))
        s += ",\"text\":" +
             JsonString(cmd.data, TextLength(cmd.data, cmd.data_len));
      return s + "}";
    }
    case PayloadKind::kConfig: {
      ConfigTree tree;
      DecodeConfigPayload(payload, len, &tree, nullptr);
      std::string tree_json = ConfigTreeJson(tree);
      // {"command":..,"nodes":[..]} -> {"kind":"config","nodes":[..]}
      return "{\"kind\":\"config\"," +
             tree_json.substr(tree_json.find("\"nodes\""));
    }
    case PayloadKind::kRaw:
      break;
  }
  return "{\"kind\":\"raw\"}";
}
