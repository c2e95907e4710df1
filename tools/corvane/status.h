// The answer of rareroz's admin `status` request, parsed and shown. The
// answer is text lines: one "router k=v ..." line, one "module k=v ..." line
// per registered connection, one "monitor k=v ..." line per monitor client,
// then "end" (docs/admin-protocol.md). Unknown keys are kept and shown, a
// missing key reads as 0.
#ifndef CORVANE_TOOL_STATUS_H
#define CORVANE_TOOL_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "byte_buffer.h"
#include "small_vector.h"
#include "text.h"

// Both point into RouterStatus's own copy of the answer.
struct StatusField {
  const char *key;
  const char *value;
};

// One line's fields, in line order: fields[first] to fields[first+count-1].
struct StatusRecord {
  size_t first;
  size_t count;
};

class RouterStatus {
 public:
  RouterStatus() : router(), modules(), monitors(), fields(), storage_() {}
  ~RouterStatus() {
    modules.Release();
    monitors.Release();
    fields.Release();
    storage_.Release();
  }
  RouterStatus(const RouterStatus &) = delete;
  RouterStatus &operator=(const RouterStatus &) = delete;

  const StatusField &Field(const StatusRecord &record, size_t i) const {
    return fields[record.first + i];
  }
  bool Has(const StatusRecord &record, const char *key) const;
  // The field as a number; 0 when it is missing or no number.
  uint64_t Number(const StatusRecord &record, const char *key) const;
  // The field's text; "" when it is missing.
  const char *Text(const StatusRecord &record, const char *key) const;

  StatusRecord router;
  SmallVector<StatusRecord> modules;
  SmallVector<StatusRecord> monitors;
  SmallVector<StatusField> fields;

 private:
  friend bool ParseStatus(const char *text, RouterStatus *out,
                          TextBuffer *error);
  ByteBuffer storage_;  // the answer, split in place into keys and values
};

// false with *error for an "error ..." answer, a missing router line, a
// malformed field or an answer without its closing "end" line. *out must be
// freshly made.
bool ParseStatus(const char *text, RouterStatus *out, TextBuffer *error);

// The ids of a comma-separated list ("128,129"; empty gives none), at most
// max of them; entries that are no id from 0 to 255 are skipped.
size_t ParseIdList(const char *text, int *ids, size_t max);

// True when a module line carries this id.
bool StatusHasModule(const RouterStatus &status, int id);

// The module line of this id, or nullptr.
const StatusRecord *StatusModule(const RouterStatus &status, int id);

void FormatStatusText(const RouterStatus &status, TextBuffer *out);
void FormatStatusJson(const RouterStatus &status, TextBuffer *out);

#endif  // CORVANE_TOOL_STATUS_H
