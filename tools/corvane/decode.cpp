#include "decode.h"

#include "corvane.h"
#include "idnames.h"

namespace {

// High byte first: 01 2C gives 300. The caller must have checked that two bytes are there.
uint16_t ReadBe16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Text lines stay readable: a huge tree or data block is cut here.
constexpr size_t kMaxInlineChars = 1000;
// Limits both the hex and the text shown for a command's data; 64 bytes make 128 hex digits.
constexpr size_t kMaxInlineDataBytes = 64;
constexpr size_t kMaxRawBytes = 32;

// The dots appear only when something was cut: with a max of 64, 64 bytes are shown whole and 70
// bytes as the first 64 and "...".
void HexPreview(TextBuffer *out, const uint8_t *p, size_t n, size_t max) {
  AppendHex(out, p, n <= max ? n : max);
  if (n > max) out->Add("...");
}

// Spans have no closing 0 and may hold any byte, so the length goes along and the text is escaped.
void AddSpan(TextBuffer *out, ByteSpan span) {
  AppendEscaped(out, span.data, span.length);
}

void AddJsonSpan(TextBuffer *out, ByteSpan span) {
  AppendJsonString(out, span.data, span.length);
}

// The fault texts name the node and parameter where they are known.
void NodeFault(TextBuffer *why, const char *before, ByteSpan node,
               const char *after) {
  // A null why means the caller wants only the verdict, as ClassifyPayload does.
  if (why == nullptr) return;
  why->Set(before);
  AddSpan(why, node);
  why->Add(after);
}

void ParamFault(TextBuffer *why, const char *before, ByteSpan node,
                ByteSpan param, const char *after) {
  if (why == nullptr) return;
  why->Set(before);
  AddSpan(why, node);
  why->AddChar('.');
  AddSpan(why, param);
  why->Add(after);
}

// Returns the decoder's failure value, so that a failed Push can be reported and returned in one
// statement.
int OutOfMemory(TextBuffer *why) {
  if (why != nullptr) why->Set(kOutOfMemory);
  return -1;
}

}  // namespace

// Layout: a command byte, then nodes. A node is a 16-bit name length, the name, a 16-bit parameter
// count and the parameters, each a name and a value with a 16-bit length before it. Returns 0, or
// -1 with the reason in why. After a failure the tree may hold the part read so far, so use it
// only after 0.
int DecodeConfigPayload(const uint8_t *payload, size_t length, ConfigTree *out,
                        TextBuffer *why) {
  if (payload == nullptr) {
    if (why != nullptr) why->Set("no payload");
    return -1;
  }
  // Without a tree to fill, the walk still runs: into a scratch tree.
  ConfigTree scratch;
  ConfigTree *tree = out != nullptr ? out : &scratch;
  tree->nodes.Clear();
  tree->params.Clear();
  // An empty payload gets command 0 here and then fails the first check below, as 1 + 2 > 0.
  tree->command = length > 0 ? payload[0] : 0;
  size_t pos = 1;
  for (;;) {
    if (pos + 2 > length) {
      if (why != nullptr) {
        // AddFormat appends, so the old text is cleared first.
        why->Set("");
        why->AddFormat(
            "the payload ends inside a node name length at offset %zu", pos);
      }
      return -1;
    }
    size_t nameLength = ReadBe16(payload + pos);
    size_t nameAt = pos + 2;
    if (nameAt + nameLength > length) {
      if (why != nullptr) {
        why->Set("");
        why->AddFormat(
            "a node name of %zu bytes at offset %zu runs past the payload's "
            "%zu bytes",
            nameLength, nameAt, length);
      }
      return -1;
    }
    // The second field is the index of the node's first parameter in the shared list: after a
    // first node with two parameters, the next one starts at 2.
    ConfigNodeText node = {
        {payload + nameAt, nameLength}, tree->params.Size(), 0};
    pos = nameAt + nameLength;
    // The count must lie within the payload and at least one byte must
    // follow it: a receiver's parser insists on both.
    if (pos + 2 >= length) {
      NodeFault(why, "nothing follows the parameter count of node \"",
                node.name, "\"");
      return -1;
    }
    // The count needs no limit of its own. Each parameter takes at least 4 bytes for its two
    // lengths, so a count too large for the payload soon fails a check below.
    size_t count = ReadBe16(payload + pos);
    pos += 2;
    for (size_t i = 0; i < count; ++i) {
      if (pos + 2 > length) {
        if (why != nullptr) {
          why->Set("");
          why->AddFormat(
              "the payload ends inside the name length of parameter %zu of "
              "node \"",
              i);
          AddSpan(why, node.name);
          why->AddChar('"');
        }
        return -1;
      }
      size_t paramNameLength = ReadBe16(payload + pos);
      if (pos + 2 + paramNameLength > length) {
        if (why != nullptr) {
          why->Set("");
          why->AddFormat("the name of parameter %zu of node \"", i);
          AddSpan(why, node.name);
          why->Add("\" runs past the payload");
        }
        return -1;
      }
      // The value stays empty until its own length has been checked against the payload.
      ConfigParamText param = {{payload + pos + 2, paramNameLength}, {}};
      pos += 2 + paramNameLength;
      if (pos + 2 > length) {
        ParamFault(why, "the payload ends inside the value length of \"",
                   node.name, param.name, "\"");
        return -1;
      }
      size_t valueLength = ReadBe16(payload + pos);
      if (pos + 2 + valueLength > length) {
        ParamFault(why, "the value of \"", node.name, param.name,
                   "\" runs past the payload");
        return -1;
      }
      param.value = {payload + pos + 2, valueLength};
      pos += 2 + valueLength;
      // A value may not end exactly at the payload's end; at least one byte has to remain. This
      // also keeps pos below length for the subtraction after the loop.
      if (pos >= length) {
        ParamFault(why, "nothing follows the value of \"", node.name,
                   param.name, "\"");
        return -1;
      }
      if (!tree->params.Push(param)) return OutOfMemory(why);
      ++node.paramCount;
    }
    // Added only now, because paramCount was still growing in the local copy.
    if (!tree->nodes.Push(node)) return OutOfMemory(why);
    // Fewer than 3 remaining bytes end the walk, whatever they contain; from 3 on, the rest must
    // parse as another node. A lone node "wan" without parameters takes 9 bytes: pos is 8 after
    // it, 1 byte is left and the walk stops.
    if (length - pos < 3) break;
  }
  return 0;
}

// Layout: code, 16-bit data length, data, closing 0, hence at least 4 bytes. out may be null to
// test only; otherwise its data points into the payload.
int DecodeCommandPayload(const uint8_t *payload, size_t length,
                         CommandPayload *out) {
  if (payload == nullptr || length < 4) return -1;
  size_t dataLength = length - 4;
  // The field holds only the low 16 bits, so only those are compared, while dataLength reports the
  // real size.
  if (ReadBe16(payload + 1) != (dataLength & 0xFFFF)) return -1;
  if (payload[length - 1] != 0) return -1;
  if (out != nullptr) {
    out->command = payload[0];
    out->data = payload + 3;
    out->dataLength = dataLength;
  }
  return 0;
}

void ConfigTreeLines(const ConfigTree &tree, TextBuffer *out) {
  for (const ConfigNodeText &node : tree.nodes) {
    // A node without parameters would leave no trace in the loop below, so its name gets a line of
    // its own.
    if (node.paramCount == 0) {
      AddSpan(out, node.name);
      out->AddChar('\n');
    }
    for (size_t i = 0; i < node.paramCount; ++i) {
      const ConfigParamText &p = tree.Param(node, i);
      AddSpan(out, node.name);
      out->AddChar('.');
      AddSpan(out, p.name);
      out->AddChar('=');
      AddSpan(out, p.value);
      out->AddChar('\n');
    }
  }
}

void ConfigTreeInline(const ConfigTree &tree, TextBuffer *out) {
  size_t start = out->Length();
  for (const ConfigNodeText &node : tree.nodes) {
    if (out->Length() > start) out->AddChar(' ');
    AddSpan(out, node.name);
    out->AddChar('{');
    for (size_t i = 0; i < node.paramCount; ++i) {
      const ConfigParamText &p = tree.Param(node, i);
      if (i > 0) out->AddChar(' ');
      AddSpan(out, p.name);
      out->Add("=\"");
      AddSpan(out, p.value);
      out->AddChar('"');
    }
    out->AddChar('}');
    if (out->Length() - start > kMaxInlineChars) {
      // A cut never splits a character.
      size_t cut = start + kMaxInlineChars;
      while (cut > start && (out->Bytes()[cut] & 0xC0) == 0x80) --cut;
      out->Truncate(cut);
      out->Add("...");
      break;
    }
  }
}

namespace {

// Writes the "nodes" member without enclosing braces, so that ConfigTreeJson and
// DescribePayloadJson can each put it into their own object.
void ConfigNodesJson(const ConfigTree &tree, TextBuffer *out) {
  out->Add("\"nodes\":[");
  for (size_t n = 0; n < tree.nodes.Size(); ++n) {
    const ConfigNodeText &node = tree.nodes[n];
    out->Add(n ? ",{\"name\":" : "{\"name\":");
    AddJsonSpan(out, node.name);
    out->Add(",\"params\":[");
    for (size_t i = 0; i < node.paramCount; ++i) {
      const ConfigParamText &p = tree.Param(node, i);
      out->Add(i ? ",{\"name\":" : "{\"name\":");
      AddJsonSpan(out, p.name);
      out->Add(",\"value\":");
      AddJsonSpan(out, p.value);
      out->AddChar('}');
    }
    out->Add("]}");
  }
  out->AddChar(']');
}

}  // namespace

void ConfigTreeJson(const ConfigTree &tree, TextBuffer *out) {
  out->AddFormat("{\"command\":%d,\"command_name\":", tree.command);
  AppendJsonString(out, getStringIpcCmd(tree.command));
  out->AddChar(',');
  ConfigNodesJson(tree, out);
  out->AddChar('}');
}

// Returns nullptr for an unknown code; AddErrorCode then prints the number, and the JSON form
// writes null.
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

// The router's own messages are tested first, as they are told apart by its id at one end. The
// length conditions are what lets the Describe functions read bytes 1 to 3 without checks.
PayloadKind ClassifyPayload(int src, int dst, const uint8_t *payload,
                            size_t length) {
  if (payload == nullptr || length == 0) return PayloadKind::kEmpty;
  if (dst == eModIpcCore && length == 2 && payload[0] == 0)
    return PayloadKind::kRegisterRequest;
  if (src == eModIpcCore && length >= 2 && payload[0] == 0x6F &&
      payload[1] == 0xDE)
    return PayloadKind::kRegisterReply;
  if (src == eModIpcCore && length >= 4 && payload[0] == eIpcErr)
    return PayloadKind::kError;
  // Both formats have a length in bytes 1 and 2. In a payload of 10 bytes a command needs 6 there,
  // while a configuration's first node name can have at most 4, so no payload passes both tests.
  // Beyond 65535 data bytes the command's length wraps, and this order decides.
  if (DecodeCommandPayload(payload, length, nullptr) == 0)
    return PayloadKind::kCommand;
  if (DecodeConfigPayload(payload, length, nullptr, nullptr) == 0)
    return PayloadKind::kConfig;
  return PayloadKind::kRaw;
}

namespace {

// Data that is text, perhaps sent with its terminating 0, shows as text.
size_t TextLength(const uint8_t *data, size_t n) {
  // Drops one closing 0 at most: "up" followed by 0 has length 2.
  return (n > 0 && data[n - 1] == 0) ? n - 1 : n;
}

bool DataIsText(const uint8_t *data, size_t n) {
  n = TextLength(data, n);
  return n > 0 && IsUtf8Text(data, n);
}

void AddErrorCode(TextBuffer *out, int code) {
  const char *name = ErrorCodeName(code);
  if (name != nullptr)
    out->Add(name);
  else
    out->AddFormat("code %d", code);
}

}  // namespace

// Does not check the length: payload must have at least 4 bytes. Byte 2 is the code, read as
// signed, so FF is -1; byte 3 is the id it is about.
void DescribeErrorAnswer(const uint8_t *payload, TextBuffer *out) {
  int code = static_cast<int8_t>(payload[2]);
  // Kept in a local because about points to its text until the end of the function.
  IdLabel label = ModuleLabel(payload[3]);
  const char *about = label.text;
  switch (code) {
    case eErrBadId:
      out->AddFormat("module id %s is incorrect", about);
      break;
    case eErrGroupNotFound:
      out->AddFormat("group %s not found", about);
      break;
    case eErrModuleNotFound:
      out->AddFormat("module %s not found", about);
      break;
    case eErrModuleUnavailable:
      out->AddFormat("module %s is unavailable now", about);
      break;
    case eErrProtocolData:
      out->Add("the frame's protocol data is wrong");
      break;
    default:
      out->AddFormat("error code %d about %s", code, about);
      // Leaves before the last line, where ErrorCodeName would give a null pointer to %s. The
      // cases above all have a name.
      return;
  }
  out->AddFormat(" (%s)", ErrorCodeName(code));
}

void DescribePayload(int src, int dst, const uint8_t *payload, size_t length,
                     TextBuffer *out) {
  switch (ClassifyPayload(src, dst, payload, length)) {
    case PayloadKind::kEmpty:
      return;
    case PayloadKind::kRegisterRequest:
      out->AddFormat("register group=%s", ModuleLabel(payload[1]).text);
      return;
    case PayloadKind::kRegisterReply:
      out->Add("registered");
      return;
    case PayloadKind::kError:
      out->Add("error ");
      AddErrorCode(out, static_cast<int8_t>(payload[2]));
      out->AddFormat(" id=%s", ModuleLabel(payload[3]).text);
      return;
    case PayloadKind::kCommand: {
      CommandPayload cmd;
      DecodeCommandPayload(payload, length, &cmd);
      out->AddFormat("cmd data(%zu)", cmd.dataLength);
      if (cmd.dataLength > 0) {
        out->AddChar('=');
        HexPreview(out, cmd.data, cmd.dataLength, kMaxInlineDataBytes);
      }
      if (DataIsText(cmd.data, cmd.dataLength)) {
        size_t n = TextLength(cmd.data, cmd.dataLength);
        if (n > kMaxInlineDataBytes) n = kMaxInlineDataBytes;
        // A cut never splits a character.
        while (n < TextLength(cmd.data, cmd.dataLength) &&
               (cmd.data[n] & 0xC0) == 0x80)
          --n;
        out->Add(" \"");
        AppendEscaped(out, cmd.data, n);
        out->AddChar('"');
      }
      return;
    }
    case PayloadKind::kConfig: {
      ConfigTree tree;
      if (DecodeConfigPayload(payload, length, &tree, nullptr) != 0) break;
      out->Add("config ");
      ConfigTreeInline(tree, out);
      return;
    }
    case PayloadKind::kRaw:
      break;
  }
  out->Add("raw=");
  HexPreview(out, payload, length, kMaxRawBytes);
}

void DescribePayloadJson(int src, int dst, const uint8_t *payload,
                         size_t length, TextBuffer *out) {
  switch (ClassifyPayload(src, dst, payload, length)) {
    case PayloadKind::kEmpty:
      out->Add("{\"kind\":\"empty\"}");
      return;
    case PayloadKind::kRegisterRequest:
      out->AddFormat("{\"kind\":\"register\",\"group\":%d,\"group_name\":",
                     payload[1]);
      AppendModuleNameJson(out, payload[1]);
      out->AddChar('}');
      return;
    case PayloadKind::kRegisterReply:
      out->Add("{\"kind\":\"registered\"}");
      return;
    case PayloadKind::kError: {
      int code = static_cast<int8_t>(payload[2]);
      const char *name = ErrorCodeName(code);
      out->AddFormat("{\"kind\":\"error\",\"code\":%d,\"code_name\":", code);
      if (name != nullptr)
        AppendJsonString(out, name);
      else
        out->Add("null");
      out->AddFormat(",\"id\":%d,\"id_name\":", payload[3]);
      AppendModuleNameJson(out, payload[3]);
      out->AddChar('}');
      return;
    }
    case PayloadKind::kCommand: {
      CommandPayload cmd;
      DecodeCommandPayload(payload, length, &cmd);
      out->Add("{\"kind\":\"command\",\"data\":\"");
      AppendHex(out, cmd.data, cmd.dataLength);
      out->AddChar('"');
      if (DataIsText(cmd.data, cmd.dataLength)) {
        out->Add(",\"text\":");
        AppendJsonString(out, cmd.data, TextLength(cmd.data, cmd.dataLength));
      }
      out->AddChar('}');
      return;
    }
    case PayloadKind::kConfig: {
      ConfigTree tree;
      if (DecodeConfigPayload(payload, length, &tree, nullptr) != 0) break;
      out->Add("{\"kind\":\"config\",");
      ConfigNodesJson(tree, out);
      out->AddChar('}');
      return;
    }
    case PayloadKind::kRaw:
      break;
  }
  out->Add("{\"kind\":\"raw\"}");
}
