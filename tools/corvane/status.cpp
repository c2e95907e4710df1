/*
 * Turns the router's status text into records and prints them as a table for people or as one JSON
 * object. ParseStatus copies the text into the RouterStatus, cuts that copy into NUL-terminated
 * pieces in place and keeps pointers into it, so keys and values live only as long as that
 * object's storage. A record is a run of the one shared field array, given by a start index and a
 * count. The accessors search a run by key; the formatters also walk whole runs, so a field they
 * have no words for still shows up.
 */
#include "status.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "corvane_wire.h"
#include "idnames.h"

namespace {

// Takes 1 to 20 decimal digits and nothing else, not even a sign or a space. Twenty is the length
// of the largest uint64_t, 18446744073709551615; a greater 20-digit text still passes, and
// strtoull then yields that maximum.
bool IsNumber(const char *s) {
  size_t n = strlen(s);
  if (n == 0 || n > 20) return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Splits one line (NUL-terminated, inside the status copy) into fields.
bool ParseFields(char *line, RouterStatus *status, StatusRecord *record,
                 TextBuffer *error) {
  // The run starts at the current end of the shared array, so one line must be parsed to its end
  // before the next one begins, or the runs would mix.
  record->first = status->fields.Size();
  record->count = 0;
  char *pos = line;
  while (*pos != '\0') {
    char *end = strchr(pos, ' ');
    char *next = end != nullptr ? end + 1 : pos + strlen(pos);
    if (end != nullptr) *end = '\0';
    char *item = pos;
    pos = next;
    // Two spaces in a row, or one at the start, give an item of length 0, which is no error.
    if (*item == '\0') continue;
    char *eq = strchr(item, '=');
    // The first '=' splits the item, so "comm=a=b" has the key comm and the value "a=b". A missing
    // '=' or an empty key fails the whole status, while an empty value is accepted.
    if (eq == nullptr || eq == item) {
      error->Set("malformed field '");
      AppendEscaped(error, item);
      error->Add("' in the status");
      return false;
    }
    *eq = '\0';
    if (!status->fields.Push(StatusField{item, eq + 1})) {
      error->Set(kOutOfMemory);
      return false;
    }
    ++record->count;
  }
  return true;
}

// Counters that the text form shows in its own words.
const char *const kRouterMain[] = {
    CORVANE_STATUS_PID,          CORVANE_STATUS_UPTIME_MS,
    CORVANE_STATUS_CONNECTIONS,  CORVANE_STATUS_MODULES,
    CORVANE_STATUS_MONITORS,     CORVANE_STATUS_FRAMES_ROUTED,
    CORVANE_STATUS_BYTES_ROUTED, CORVANE_STATUS_FULL_QUEUE,
    CORVANE_STATUS_VERSION};
// The two drop counters that make up the DROPS column are not listed here, so they also appear one
// by one on the indented line when not 0.
const char *const kModuleMain[] = {
    CORVANE_STATUS_ID,        CORVANE_STATUS_PID,
    CORVANE_STATUS_UID,       CORVANE_STATUS_COMM,
    CORVANE_STATUS_GROUPS,    CORVANE_STATUS_FRAMES_IN,
    CORVANE_STATUS_BYTES_IN,  CORVANE_STATUS_FRAMES_OUT,
    CORVANE_STATUS_BYTES_OUT, CORVANE_STATUS_QUEUED_BYTES,
    CORVANE_STATUS_HELD,      CORVANE_STATUS_HELD_MS};
const char *const kMonitorMain[] = {
    CORVANE_STATUS_PID,  CORVANE_STATUS_UID,          CORVANE_STATUS_COMM,
    CORVANE_STATUS_LOST, CORVANE_STATUS_QUEUED_BYTES, CORVANE_STATUS_EVENTS};

template <size_t N>
bool IsMain(const char *const (&keys)[N], const char *key) {
  for (const char *k : keys)
    if (strcmp(key, k) == 0) return true;
  return false;
}

// Labels joined by commas, or "-" when the list holds no valid id, so that the last column is
// never blank.
void AddGroupLabels(TextBuffer *out, const char *list) {
  int ids[256];
  size_t count = ParseIdList(list, ids, 256);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out->AddChar(',');
    out->Add(ModuleLabel(ids[i]).text);
  }
  if (count == 0) out->AddChar('-');
}

// The text alone decides, not the key: digits go out as a JSON number, while "1.2" or a run of 21
// digits becomes a quoted string.
void AddJsonValue(TextBuffer *out, const char *value) {
  if (IsNumber(value))
    out->Add(value);
  else
    AppendJsonString(out, value);
}

// uint64_t may be unsigned long on some platforms; the cast makes the argument match %llu in the
// variadic calls.
unsigned long long U(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// The fields of a line without words of their own, when not 0: " key=value"
// each, after separator.
template <size_t N>
void AddOtherFields(const RouterStatus &status, const StatusRecord &record,
                    const char *const (&main)[N], const char *separator,
                    TextBuffer *out) {
  bool first = true;
  for (size_t i = 0; i < record.count; ++i) {
    const StatusField &f = status.Field(record, i);
    if (IsMain(main, f.key) || strcmp(f.value, "0") == 0) continue;
    // The separator comes before the first field only: with "," two fields read ", a=1 b=2", and
    // with none to show nothing is written.
    out->Add(first ? separator : "");
    out->AddChar(' ');
    AppendEscaped(out, f.key);
    out->AddChar('=');
    AppendEscaped(out, f.value);
    first = false;
  }
}

// Declared ahead because FormatStatusText calls it before its definition.
void FormatModuleTable(const RouterStatus &status, TextBuffer *out);

}  // namespace

bool RouterStatus::Has(const StatusRecord &record, const char *key) const {
  for (size_t i = 0; i < record.count; ++i)
    if (strcmp(Field(record, i).key, key) == 0) return true;
  return false;
}

// 0 means a true zero, a missing key or a value that is no number; a caller that must tell these
// apart asks Has first.
uint64_t RouterStatus::Number(const StatusRecord &record,
                              const char *key) const {
  const char *value = Text(record, key);
  return IsNumber(value) ? strtoull(value, nullptr, 10) : 0;
}

// The first field wins when a key is repeated. The result is never null, so callers can compare or
// print it unchecked.
const char *RouterStatus::Text(const StatusRecord &record,
                               const char *key) const {
  for (size_t i = 0; i < record.count; ++i)
    if (strcmp(Field(record, i).key, key) == 0) return Field(record, i).value;
  return "";
}

// Expects a fresh RouterStatus, since the text and the records are appended to what it holds. On
// false, out may be partly filled and error holds the reason.
bool ParseStatus(const char *text, RouterStatus *out, TextBuffer *error) {
  if (!out->storage_.AppendString(text)) {
    error->Set(kOutOfMemory);
    return false;
  }
  bool haveRouter = false;
  bool ended = false;
  char *pos = out->storage_.data;
  while (pos != nullptr && *pos != '\0' && !ended) {
    char *end = strchr(pos, '\n');
    if (end == nullptr) break;  // an unfinished last line
    *end = '\0';
    char *line = pos;
    pos = end + 1;
    // The length test keeps end[-1] from reading before the line when the line is empty.
    if (end > line && end[-1] == '\r') end[-1] = '\0';
    if (strcmp(line, CORVANE_STATUS_END) == 0) {
      ended = true;
    } else if (strncmp(line, "error ", 6) == 0 || strcmp(line, "error") == 0) {
      error->Set("the router answered: ");
      AppendEscaped(error, line);
      return false;
    } else if (strncmp(line, CORVANE_STATUS_ROUTER " ", 7) == 0) {
      // A second router line would replace the first, because ParseFields sets the record's start
      // and count anew.
      if (!ParseFields(line + 7, out, &out->router, error)) return false;
      haveRouter = true;
    } else if (strncmp(line, CORVANE_STATUS_MODULE " ", 7) == 0 ||
               strncmp(line, CORVANE_STATUS_MONITOR " ", 8) == 0) {
      // Both words start with "mo", so the third letter tells them apart; it also picks the prefix
      // length to skip, 7 or 8.
      bool isModule = line[1] == 'o' && line[2] == 'd';
      StatusRecord record;
      if (!ParseFields(line + (isModule ? 7 : 8), out, &record, error))
        return false;
      if (!(isModule ? out->modules : out->monitors).Push(record)) {
        error->Set(kOutOfMemory);
        return false;
      }
    }
    // Other record kinds may come with later routers; they are skipped.
  }
  if (!haveRouter) {
    error->Set("the router's status has no router line");
    return false;
  }
  // Without the end line the text may have been cut between two records, and a shortened module
  // list would pass for a full one.
  if (!ended) {
    error->Set("the router's status ended early");
    return false;
  }
  return true;
}

// Keeps order and duplicates and silently skips what is no id: "8,,300,x,20" gives 8 and 20 and
// returns 2. Ids beyond max are dropped.
size_t ParseIdList(const char *text, int *ids, size_t max) {
  size_t count = 0;
  const char *pos = text;
  for (;;) {
    const char *end = strchr(pos, ',');
    size_t n = end != nullptr ? static_cast<size_t>(end - pos) : strlen(pos);
    char item[8];
    // At most three characters fit item with its NUL and keep atoi far from overflow.
    if (n > 0 && n <= 3) {
      memcpy(item, pos, n);
      item[n] = '\0';
      if (IsNumber(item)) {
        int v = atoi(item);
        if (v <= 255 && count < max) ids[count++] = v;
      }
    }
    if (end == nullptr) break;
    pos = end + 1;
  }
  return count;
}

// Has comes first because Number gives 0 for a missing id, which would match module 0. The pointer
// leads into status.modules and must not outlive it.
const StatusRecord *StatusModule(const RouterStatus &status, int id) {
  for (const StatusRecord &m : status.modules)
    if (status.Has(m, CORVANE_STATUS_ID) &&
        status.Number(m, CORVANE_STATUS_ID) == static_cast<uint64_t>(id))
      return &m;
  return nullptr;
}

bool StatusHasModule(const RouterStatus &status, int id) {
  return StatusModule(status, id) != nullptr;
}

void FormatStatusText(const RouterStatus &status, TextBuffer *out) {
  const StatusRecord &r = status.router;
  out->AddFormat(
      "router: pid %llu, up %.1f s, connections %llu, modules %llu",
      U(status.Number(r, CORVANE_STATUS_PID)),
      static_cast<double>(status.Number(r, CORVANE_STATUS_UPTIME_MS)) / 1000.0,
      U(status.Number(r, CORVANE_STATUS_CONNECTIONS)),
      U(status.Number(r, CORVANE_STATUS_MODULES)));
  // Optional fields are tested with Has, as a printed 0 would look like a real count.
  if (status.Has(r, CORVANE_STATUS_MONITORS))
    out->AddFormat(", monitors %llu",
                   U(status.Number(r, CORVANE_STATUS_MONITORS)));
  if (status.Has(r, CORVANE_STATUS_FULL_QUEUE)) {
    out->Add(", full queues ");
    AppendEscaped(out, status.Text(r, CORVANE_STATUS_FULL_QUEUE));
  }
  if (status.Has(r, CORVANE_STATUS_VERSION)) {
    out->Add(", version ");
    AppendEscaped(out, status.Text(r, CORVANE_STATUS_VERSION));
  }
  // Starts with the newline that ends the router line and leaves "events:" open for the loop
  // below.
  out->AddFormat("\nrouted: %llu frames, %llu bytes\nevents:",
                 U(status.Number(r, CORVANE_STATUS_FRAMES_ROUTED)),
                 U(status.Number(r, CORVANE_STATUS_BYTES_ROUTED)));
  bool anyEvent = false;
  for (size_t i = 0; i < r.count; ++i) {
    const StatusField &f = status.Field(r, i);
    if (IsMain(kRouterMain, f.key) || strcmp(f.value, "0") == 0) continue;
    out->AddChar(' ');
    AppendEscaped(out, f.key);
    out->AddChar('=');
    AppendEscaped(out, f.value);
    anyEvent = true;
  }
  out->Add(anyEvent ? "\n" : " none\n");
  FormatModuleTable(status, out);
  for (const StatusRecord &m : status.monitors) {
    out->AddFormat("monitor: pid %llu, uid %llu, comm ",
                   U(status.Number(m, CORVANE_STATUS_PID)),
                   U(status.Number(m, CORVANE_STATUS_UID)));
    const char *comm = status.Text(m, CORVANE_STATUS_COMM);
    AppendEscaped(out, comm[0] != '\0' ? comm : "-");
    out->AddFormat(", lost %llu, queued %llu bytes, %s",
                   U(status.Number(m, CORVANE_STATUS_LOST)),
                   U(status.Number(m, CORVANE_STATUS_QUEUED_BYTES)),
                   status.Number(m, CORVANE_STATUS_EVENTS) != 0
                       ? "events"
                       : "frames only");
    AddOtherFields(status, m, kMonitorMain, ",", out);
    out->AddChar('\n');
  }
}

namespace {

void FormatModuleTable(const RouterStatus &status, TextBuffer *out) {
  if (status.modules.Empty()) {
    out->Add("no modules registered\n");
    return;
  }
  // The heading, in the widths of the lines below.
  out->Add(
      "MODULE                       PID    UID COMM             "
      "FRAMES_IN     BYTES_IN FRAMES_OUT    BYTES_OUT   DROPS    QUEUED "
      "GROUPS\n");
  for (const StatusRecord &m : status.modules) {
    // DROPS: copies for this module that the router could not queue. The
    // counters without a column of their own (its own frames dropped, by
    // reason, among them) follow on an indented line when not 0.
    uint64_t drops = status.Number(m, CORVANE_STATUS_DROP_QUEUE_FULL) +
                     status.Number(m, CORVANE_STATUS_DROP_DISCONNECTED);
    const char *comm = status.Text(m, CORVANE_STATUS_COMM);
    TextBuffer commShown;
    AppendEscaped(&commShown, comm[0] != '\0' ? comm : "-");
    // The widths are minimums: a longer label or comm shifts the rest of its line but is not cut.
    // The mask brings the id into 0 to 255, so 264 would show as 8.
    out->AddFormat(
        "%-24s %7llu %6llu %-15s %10llu %12llu %10llu %12llu %7llu %9llu ",
        ModuleLabel(
            static_cast<int>(status.Number(m, CORVANE_STATUS_ID) & 0xFF))
            .text,
        U(status.Number(m, CORVANE_STATUS_PID)),
        U(status.Number(m, CORVANE_STATUS_UID)), commShown.Str(),
        U(status.Number(m, CORVANE_STATUS_FRAMES_IN)),
        U(status.Number(m, CORVANE_STATUS_BYTES_IN)),
        U(status.Number(m, CORVANE_STATUS_FRAMES_OUT)),
        U(status.Number(m, CORVANE_STATUS_BYTES_OUT)), U(drops),
        U(status.Number(m, CORVANE_STATUS_QUEUED_BYTES)));
    AddGroupLabels(out, status.Text(m, CORVANE_STATUS_GROUPS));
    out->AddChar('\n');
    // A module still held: the router keeps its frames back until it sends
    // one of its own or its quiet time ends.
    size_t before = out->Length();
    out->Add("   ");
    if (status.Number(m, CORVANE_STATUS_HELD) != 0)
      out->AddFormat(" held for %llu ms",
                     U(status.Number(m, CORVANE_STATUS_HELD_MS)));
    AddOtherFields(status, m, kModuleMain, "", out);
    // Only the three spaces were added, so there is nothing to tell and the line is taken back.
    if (out->Length() == before + 3)
      out->Truncate(before);
    else
      out->AddChar('\n');
  }
}

// The record's fields as the members of a JSON object, without its braces.
void AddJsonMembers(const RouterStatus &status, const StatusRecord &record,
                    TextBuffer *out) {
  for (size_t i = 0; i < record.count; ++i) {
    const StatusField &f = status.Field(record, i);
    if (i > 0) out->AddChar(',');
    AppendJsonString(out, f.key);
    out->AddChar(':');
    AddJsonValue(out, f.value);
  }
}

}  // namespace

// Unlike the text form, this writes each field under the router's own key, zeros included, and
// adds a name derived from the id to each module.
void FormatStatusJson(const RouterStatus &status, TextBuffer *out) {
  out->Add("{\"router\":{");
  AddJsonMembers(status, status.router, out);
  out->Add("},\"modules\":[");
  for (size_t k = 0; k < status.modules.Size(); ++k) {
    const StatusRecord &m = status.modules[k];
    out->Add(k ? ",{\"name\":" : "{\"name\":");
    int id = static_cast<int>(status.Number(m, CORVANE_STATUS_ID) & 0xFF);
    AppendModuleNameJson(out, id);
    for (size_t i = 0; i < m.count; ++i) {
      const StatusField &f = status.Field(m, i);
      out->AddChar(',');
      AppendJsonString(out, f.key);
      out->AddChar(':');
      // Always an array: through AddJsonValue a single group "254" would be a number but "8,254" a
      // string, and readers would have to handle both.
      if (strcmp(f.key, CORVANE_STATUS_GROUPS) == 0) {
        int ids[256];
        size_t count = ParseIdList(f.value, ids, 256);
        out->AddChar('[');
        for (size_t g = 0; g < count; ++g)
          out->AddFormat("%s%d", g ? "," : "", ids[g]);
        out->AddChar(']');
      } else {
        AddJsonValue(out, f.value);
      }
    }
    out->AddChar('}');
  }
  out->Add("],\"monitors\":[");
  for (size_t k = 0; k < status.monitors.Size(); ++k) {
    out->Add(k ? ",{" : "{");
    AddJsonMembers(status, status.monitors[k], out);
    out->AddChar('}');
  }
  out->Add("]}\n");
}
