// The configuration payload: a tree sent as one message and rebuilt from it.
//
// Layout, every 16-bit field big-endian and written byte by byte (fields
// stand at odd offsets):
//
//   command                 1 byte, low 8 bits of the object's command
//   per node, in list order:
//     name length N         2
//     name                  N bytes, no terminator
//     parameter count C     2
//     per parameter:
//       name length n       2
//       name                n
//       value length V      2
//       value               V (nothing when V is 0)
//   closing byte            1, always 0
//
// Node A holding p = v, sent with command 2, is the 13 bytes
//   02 | 00 01 'A' | 00 01 | 00 01 'p' | 00 01 'v' | 00
//
// The parser reads bytes from another process: every field is checked
// against the payload's length before it is read, and the tree it builds is
// released on any failure.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config/config_internal.h"
#include "peer/cancel_guard.h"

namespace {

// The working buffer starts at 512 bytes and doubles whenever 512 bytes or
// fewer are left before a node, a parameter name or a value is written, so
// a large tree costs few reallocations.
constexpr size_t kInitialCapacity = 512;
constexpr size_t kGrowthMargin = 512;
// The payload's length travels to MsgSend as an int.
constexpr size_t kMaxCapacity = INT_MAX;

struct PayloadBuffer {
  uint8_t *data;
  size_t capacity;
  size_t used;
};

bool GrowOnce(PayloadBuffer *buf) {
  if (buf->capacity >= kMaxCapacity) return false;
  size_t larger =
      buf->capacity > kMaxCapacity / 2 ? kMaxCapacity : buf->capacity * 2;
  uint8_t *data = static_cast<uint8_t *>(realloc(buf->data, larger));
  if (data == nullptr) return false;
  buf->data = data;
  buf->capacity = larger;
  return true;
}

// Makes sure need more bytes fit. With margin, first doubles the buffer
// when no more than kGrowthMargin bytes are left.
bool MakeRoom(PayloadBuffer *buf, size_t need, bool margin) {
  if (margin && buf->capacity - buf->used <= kGrowthMargin && !GrowOnce(buf)) {
    return false;
  }
  while (buf->capacity - buf->used < need) {
    if (!GrowOnce(buf)) return false;
  }
  return true;
}

void Put8(PayloadBuffer *buf, unsigned v) {
  buf->data[buf->used++] = static_cast<uint8_t>(v);
}

void Put16(PayloadBuffer *buf, size_t v) {
  buf->data[buf->used++] = static_cast<uint8_t>(v >> 8);
  buf->data[buf->used++] = static_cast<uint8_t>(v);
}

void PutField(PayloadBuffer *buf, const char *text, size_t len) {
  Put16(buf, len);
  memcpy(buf->data + buf->used, text, len);
  buf->used += len;
}

// The 16-bit fields cannot describe longer texts; a module that meets this
// refusal has a tree that no payload can carry.
bool FitsField(const char *what, const char *nodeName, size_t len) {
  if (len <= kConfigFieldMax) return true;
  AppTrace(TRACE_ERR, "%s(): %s of node '%.32s' is longer than %u bytes\n",
           "sendConfig", what, nodeName,
           static_cast<unsigned>(kConfigFieldMax));
  return false;
}

// A length field at pos, or 0 when the payload ends before the field does:
// the element that follows then does not fit either, and the caller fails
// on it without anything past the payload being read.
unsigned ReadLength(const uint8_t *bytes, uint32_t total, uint32_t pos) {
  if (pos + 2 > total) return 0;
  return (static_cast<unsigned>(bytes[pos]) << 8) | bytes[pos + 1];
}

}  // namespace

int EncodeConfig(const config_object_t *obj, uint8_t **payload,
                 size_t *length) {
  PayloadBuffer buf = {nullptr, kInitialCapacity, 0};
  buf.data = static_cast<uint8_t *>(calloc(1, kInitialCapacity));
  if (buf.data == nullptr) return -1;

  Put8(&buf, static_cast<unsigned>(obj->command) & 0xFF);
  for (const config_node_t *node = obj->nodes; node != nullptr;
       node = node->next) {
    size_t nameLen = strlen(node->name);
    if (!FitsField("node name", node->name, nameLen) ||
        !MakeRoom(&buf, 2 + nameLen + 2, true)) {
      goto fail;
    }
    PutField(&buf, node->name, nameLen);
    size_t countPos = buf.used;
    Put16(&buf, 0);

    size_t count = 0;
    for (const config_param_t *param = node->params; param != nullptr;
         param = param->next) {
      if (count == kConfigFieldMax) {
        AppTrace(TRACE_ERR, "%s(): node '%.32s' has more than %u parameters\n",
                 "sendConfig", node->name,
                 static_cast<unsigned>(kConfigFieldMax));
        goto fail;
      }
      size_t paramLen = strlen(param->name);
      if (!FitsField("parameter name", node->name, paramLen) ||
          !MakeRoom(&buf, 2 + paramLen, true)) {
        goto fail;
      }
      PutField(&buf, param->name, paramLen);
      size_t valueLen = strlen(param->value);
      if (!FitsField("value", node->name, valueLen) ||
          !MakeRoom(&buf, 2 + valueLen, true)) {
        goto fail;
      }
      PutField(&buf, param->value, valueLen);
      ++count;
      buf.data[countPos] = static_cast<uint8_t>(count >> 8);
      buf.data[countPos + 1] = static_cast<uint8_t>(count);
    }
  }
  if (!MakeRoom(&buf, 1, false)) goto fail;
  Put8(&buf, 0);

  *payload = buf.data;
  *length = buf.used;
  return 0;

fail:
  free(buf.data);
  return -1;
}

int sendConfig(config_object_t *obj) {
  TraceConfigThread("sendConfig");
  if (emptyConfig(obj)) return -1;
  // The encoded payload is released only after the send, which must not be
  // cancelled anyway.
  CancelGuard noCancel;
  uint8_t *payload = nullptr;
  size_t length = 0;
  if (EncodeConfig(obj, &payload, &length) != 0) return -1;
  int rc = MsgSend(payload, obj->destination & 0xFF, static_cast<int>(length));
  free(payload);
  return rc == 0 ? 0 : -1;
}

// Parsing prepends, so the rebuilt tree lists nodes, and each node's
// parameters, in the reverse order of the payload.
//
// A parameter record that cannot be allocated fails the parse like any
// other allocation: a caller told that the payload was parsed must hold the
// whole tree, not one with a parameter silently missing.
int parseConfig(config_object_t *obj, const void *payload, int len) {
  if (payload == nullptr) {
    AppTrace(TRACE_ERR, "null pointer on payload\n");
    return -1;
  }
  if (obj->nodes != nullptr) clearConfig(obj);

  const uint8_t *bytes = static_cast<const uint8_t *>(payload);
  // Positions are unsigned 32-bit: a position is never more than 2 past
  // the length (at most INT_MAX), so no sum of a position and a 16-bit field
  // can overflow. A negative length counts as 0 and fails at the first field
  // without a byte being read.
  const uint32_t total = len > 0 ? static_cast<uint32_t>(len) : 0;
  uint32_t pos = 1;
  int countParams = -1;  // count of the latest node whose count was read
  uint16_t index = 0;
  unsigned lastLen = 0;  // the length field read last
  char *name = nullptr;  // copies in hand, not yet in a parameter
  char *value = nullptr;

  for (;;) {
    unsigned nodeLen = ReadLength(bytes, total, pos);
    lastLen = nodeLen;
    if (pos + 2 + nodeLen > total) {
      AppTrace(TRACE_ERR, "offset + len node %d >= len_payload %d\n",
               static_cast<int>(nodeLen), len);
      goto fail;
    }
    config_node_t *node =
        static_cast<config_node_t *>(malloc(sizeof(config_node_t)));
    char *nodeName =
        node != nullptr ? CopyConfigText(bytes + pos + 2, nodeLen) : nullptr;
    if (nodeName == nullptr) {
      free(node);
      AppTrace(TRACE_ERR, "Memory for the %s() has not been allocated\n",
               "parseConfig");
      goto fail;
    }
    node->name = nodeName;
    node->params = nullptr;
    node->next = obj->nodes;
    obj->nodes = node;

    pos += 2 + nodeLen;
    unsigned count = 0;
    if (pos + 2 <= total) {
      count = ReadLength(bytes, total, pos);
      countParams = static_cast<int>(count);
      index = 0;
    }
    pos += 2;
    if (pos >= total) {
      AppTrace(TRACE_ERR, "offset node %d >= len_payload %d\n",
               static_cast<int>(pos), len);
      goto fail;
    }

    while (index < count) {
      unsigned nameLen = ReadLength(bytes, total, pos);
      lastLen = nameLen;
      if (pos + 2 + nameLen > total) {
        AppTrace(TRACE_ERR, "offset + len pname %d >= len_payload %d\n",
                 static_cast<int>(nameLen), len);
        goto fail;
      }
      name = CopyConfigText(bytes + pos + 2, nameLen);
      if (name == nullptr) goto fail;
      pos += 2 + nameLen;
      if (pos + 2 > total) {
        AppTrace(TRACE_ERR, "ii %d, offset pname %d >= len_payload %d\n",
                 static_cast<int>(index), static_cast<int>(pos), len);
        goto fail;
      }
      unsigned valueLen = ReadLength(bytes, total, pos);
      lastLen = valueLen;
      if (pos + 2 + valueLen > total) {
        AppTrace(TRACE_ERR, "offset + len pvalue %d >= len_payload %d\n",
                 static_cast<int>(valueLen), len);
        goto fail;
      }
      value = CopyConfigText(bytes + pos + 2, valueLen);
      if (value == nullptr) goto fail;
      config_param_t *param =
          static_cast<config_param_t *>(malloc(sizeof(config_param_t)));
      if (param == nullptr) {
        AppTrace(TRACE_ERR, "Memory for the %s() has not been allocated\n",
                 "parseConfig");
        goto fail;
      }
      param->name = name;
      param->value = value;
      param->next = node->params;
      node->params = param;
      name = nullptr;
      value = nullptr;

      pos += 2 + valueLen;
      if (pos >= total) {
        AppTrace(TRACE_ERR, "ii %d, offset pvalue %d >= len_payload %d\n",
                 static_cast<int>(index), static_cast<int>(pos), len);
        goto fail;
      }
      ++index;
    }

    if (node->params == nullptr) {
      AppTrace(TRACE_INFO, "A pointer to the list parameters is empty\n");
    }
    if (total - pos < 3) {
      AppTrace(TRACE_INFO, "parameters from message read successfully\n");
      return 0;
    }
  }

fail:
  free(name);
  free(value);
  AppTrace(TRACE_ERR, "Incorrect format messages\n");
  AppTrace(TRACE_ERR,
           "len payload %d, count params %d, index %d, offset %d, len %d", len,
           countParams, static_cast<int>(index), static_cast<int>(pos),
           static_cast<int>(lastLen));
  ReleaseConfigNodes(obj->nodes);
  obj->nodes = nullptr;
  obj->command = -1;
  obj->destination = -1;
  return -1;
}
