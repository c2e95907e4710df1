/*
 * Translates between the numbers on the bus and their names in both directions: user text is
 * resolved to an id or code, and numbers are turned into labels, JSON strings and tables. Names
 * come from the library's strings, from the enumerator table below and from an optional names file
 * kept in a process-wide array. LoadNamesFile fills that array and checks each new name through
 * ResolveModuleId, so it has to run before ids from the command line are resolved. On input and
 * output alike, the library's names go before the file's.
 */
#include "idnames.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "corvane.h"

namespace {

struct EnumName {
  int id;
  const char *name;
};

// Makes the number and its spelling from one token, so ID(eModWeb) gives { eModWeb, "eModWeb" }
// and the two cannot drift apart.
#define ID(name) \
  { name, #name }
constexpr EnumName kModuleEnums[] = {
    ID(eModIpcCore),       ID(eModVoip),        ID(eModWeb),
    ID(eModSnmp),          ID(eModConfigd),     ID(eModNetworkd),
    ID(eModSwitchd),       ID(eModUpgrade),     ID(eModCli),
    ID(eModArmupd),        ID(eModClient069),   ID(eModLua),
    ID(eModCfgClient069),  ID(eModImonitor),    ID(eModMaepd),
    ID(eModDriverManager), ID(eModAtCmdSender), ID(eModGetSetUpgradeStatus),
    ID(eModControl),       ID(eGrpVoip),        ID(eGrpNetwork),
    ID(eGrpSnmp),          ID(eGrpSwitch),      ID(eGrpConfig),
    ID(eGrpMonitoring),    ID(eGrpSystem),      ID(eGrpAllModules),
};
#undef ID
static_assert(sizeof kModuleEnums / sizeof kModuleEnums[0] == 27,
              "one entry per assigned module or group id");

// These must equal the library's fallback texts exactly. IsAssignedModule and IsAssignedCmd detect
// an unnamed number by comparing with them, so with a different wording every number would pass as
// assigned.
const char kUnknownModule[] = "unknown ipc mod or group";
const char kUnknownCmd[] = "unknown ipc command";

// Both are negative, so callers can take n >= 0 as success and still tell an oversized number from
// a word that may be a name.
constexpr int kNotANumber = -1;
constexpr int kOutOfRange = -2;

// A number from 0 to 255, decimal or 0x-hex; kNotANumber when the text is
// no number, kOutOfRange when it is one above 255.
int ParseByteNumber(const char *text) {
  if (text[0] == '\0') return kNotANumber;
  const char *s = text;
  int base = 10;
  // The length test demands a digit after the prefix: a bare "0x" stays decimal, fails on the 'x'
  // and is no number.
  if (strlen(text) > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (const char *p = s; *p != '\0'; ++p) {
    bool digit = base == 16 ? strchr("0123456789abcdefABCDEF", *p) != nullptr
                            : (*p >= '0' && *p <= '9');
    if (!digit) return kNotANumber;
  }
  // Caps the digits before strtol, so the conversion cannot overflow. "0xff" leaves "ff" and gives
  // 255, "256" converts and is out of range, and "12345" is turned away here unconverted.
  if (strlen(s) > 4) return kOutOfRange;
  long v = strtol(s, nullptr, base);
  return v <= 255 ? static_cast<int>(v) : kOutOfRange;
}

// The names file's names, by id; nullptr where it names none. Loaded once,
// before the command line's ids are read, and kept for the run.
char *fileNames[256];

const char *FileName(int id) {
  return id >= 0 && id <= 255 ? fileNames[id] : nullptr;
}

// One line of a names file without its comment: "ID NAME", blanks around
// both. Returns the id (its name at *name, cut off at its end), or -1.
int ParseNameLine(char *line, char **name) {
  char *p = line + strspn(line, " \t");
  char *idEnd = p + strcspn(p, " \t\r\n");
  // The line ends right after the first word, so there is no name; *name is left untouched in this
  // case.
  if (*idEnd == '\0') return -1;
  *idEnd++ = '\0';
  int id = ParseByteNumber(p);
  p = idEnd + strspn(idEnd, " \t");
  size_t length = strlen(p);
  while (length > 0 && strchr(" \t\r\n", p[length - 1]) != nullptr) --length;
  p[length] = '\0';
  // Setting bit 0x20 folds 'A' to 'a', so one range test covers both cases. An empty name fails
  // too, as its terminator becomes a blank. The leading letter also ensures that a name can never
  // be read as a number by ParseByteNumber.
  bool good = id >= 1 && id <= 254 && length <= kMaxFileNameLength &&
              ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z');
  for (size_t i = 0; good && i < length; ++i)
    good = (p[i] | 0x20) >= 'a' && (p[i] | 0x20) <= 'z'
               ? true
               : strchr("0123456789_-. ", p[i]) != nullptr;
  *name = p;
  return good ? id : -1;
}

}  // namespace

// The loop variable is a reference, so clearing it resets the array slot itself and no freed
// pointer stays behind.
void ClearNamesFile() {
  for (char *&name : fileNames) {
    free(name);
    name = nullptr;
  }
}

bool LoadNamesFile(const char *path, bool required, TextBuffer *error) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    // Only a file that does not exist is excused. One that exists but cannot be opened is an error
    // even when it is optional.
    if (!required && errno == ENOENT) return true;
    error->Set("");
    error->AddFormat("cannot read the names file %s: %s", path,
                     strerror(errno));
    return false;
  }
  char line[256];
  int number = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    ++number;
    // Without a '#', strcspn gives the length of the line and this rewrites its terminator, which
    // changes nothing.
    line[strcspn(line, "#")] = '\0';
    if (line[strspn(line, " \t\r\n")] == '\0') continue;
    char *name = nullptr;
    int id = ParseNameLine(line, &name);
    int taken = 0;
    const char *why = nullptr;
    // The first entry wins, and a name may not hide one already known: "30 web" is left out
    // because web resolves to module 2, and "31 Foo" after "30 foo" because case is ignored.
    if (id < 0)
      why = "not ID NAME (see corvane(1))";
    else if (fileNames[id] != nullptr || ResolveModuleId(name, &taken, nullptr))
      why = "the id or the name is taken already";
    if (why != nullptr) {
      // A bad line is left out; the rest of the file still counts.
      fprintf(stderr, "corvane: %s:%d: %s; line left out\n", path, number, why);
      continue;
    }
    // The name points into the line buffer, which the next fgets overwrites, so the array needs a
    // copy of its own. ClearNamesFile frees it.
    fileNames[id] = strdup(name);
  }
  fclose(f);
  return true;
}

const char *ModuleName(int id) {
  if (IsAssignedModule(id)) return getStringIpcModule(id);
  return FileName(id);
}

bool IsAssignedModule(int id) {
  return strcmp(getStringIpcModule(id), kUnknownModule) != 0;
}

bool IsAssignedCmd(int code) {
  return strcmp(getStringIpcCmd(code), kUnknownCmd) != 0;
}

const char *ModuleEnumName(int id) {
  for (const EnumName &e : kModuleEnums)
    if (e.id == id) return e.name;
  return nullptr;
}

// Numbers are accepted whether or not anything names them. *id is set on success only. A null
// error suits a mere lookup of text that does not start with a digit, such as the names
// LoadNamesFile passes in.
bool ResolveModuleId(const char *text, int *id, TextBuffer *error) {
  int n = ParseByteNumber(text);
  if (n >= 0) {
    *id = n;
    return true;
  }
  if (n == kOutOfRange) {
    error->Set("module or group id '");
    AppendEscaped(error, text);
    error->Add("' is out of range (0 to 255)");
    return false;
  }
  for (const EnumName &e : kModuleEnums) {
    if (strcasecmp(text, e.name) == 0 ||
        strcasecmp(text, getStringIpcModule(e.id)) == 0) {
      *id = e.id;
      return true;
    }
  }
  for (int i = 1; i < 255; ++i) {
    if (fileNames[i] != nullptr && strcasecmp(text, fileNames[i]) == 0) {
      *id = i;
      return true;
    }
  }
  if (error == nullptr) return false;
  error->Set("no module or group is named '");
  AppendEscaped(error, text);
  error->Add("' (see corvane names)");
  return false;
}

bool ResolveCmdCode(const char *text, int *code, TextBuffer *error) {
  int n = ParseByteNumber(text);
  if (n >= 0) {
    *code = n;
    return true;
  }
  if (n == kOutOfRange) {
    error->Set("command code '");
    AppendEscaped(error, text);
    error->Add("' is out of range (0 to 255)");
    return false;
  }
  for (int c = 1; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    const char *name = getStringIpcCmd(c);
    // name + 1 skips the leading 'e', so both "eGet" and "get" give 1. The lowest matching code
    // wins.
    if (strcasecmp(text, name) == 0 || strcasecmp(text, name + 1) == 0) {
      *code = c;
      return true;
    }
  }
  error->Set("no command is named '");
  AppendEscaped(error, text);
  error->Add("' (see corvane names)");
  return false;
}

// Returned by value, so several labels can be used in one format call without overwriting each
// other. A names-file name of 32 characters with "(254)" and the terminator takes 38 of the 48
// bytes.
IdLabel ModuleLabel(int id) {
  IdLabel label;
  const char *name = ModuleName(id);
  snprintf(label.text, sizeof label.text, "%s(%d)",
           name != nullptr ? name : "unknown", id);
  return label;
}

void AppendModuleNameJson(TextBuffer *out, int id) {
  const char *name = ModuleName(id);
  AppendJsonString(out, name != nullptr ? name : getStringIpcModule(id));
}

IdLabel CmdLabel(int code) {
  IdLabel label;
  snprintf(label.text, sizeof label.text, "%s(%d)",
           IsAssignedCmd(code) ? getStringIpcCmd(code) : "unknown", code);
  return label;
}

void FormatNameTables(bool json, TextBuffer *out) {
  if (json) {
    const char *sections[] = {"modules", "groups"};
    out->AddChar('{');
    for (int s = 0; s < 2; ++s) {
      out->AddFormat("%s\"%s\":[", s ? "," : "", sections[s]);
      bool first = true;
      for (const EnumName &e : kModuleEnums) {
        // Ids from 128 up are groups, so pass 0 keeps the modules and pass 1 the groups, each in
        // table order.
        if ((e.id >= 128) != (s == 1)) continue;
        out->AddFormat("%s{\"id\":%d,\"enum\":", first ? "" : ",", e.id);
        first = false;
        AppendJsonString(out, e.name);
        out->Add(",\"name\":");
        AppendJsonString(out, getStringIpcModule(e.id));
        out->AddChar('}');
      }
      out->AddChar(']');
    }
    // This array is written even when empty, so readers of the JSON can rely on the key; the text
    // form leaves out its heading instead.
    out->Add(",\"names_file\":[");
    bool firstFile = true;
    for (int id = 1; id < 255; ++id) {
      if (fileNames[id] == nullptr) continue;
      out->AddFormat("%s{\"id\":%d,\"name\":", firstFile ? "" : ",", id);
      firstFile = false;
      AppendJsonString(out, fileNames[id]);
      out->AddChar('}');
    }
    out->AddChar(']');
    out->Add(",\"commands\":[");
    bool first = true;
    for (int c = 0; c < 256; ++c) {
      if (!IsAssignedCmd(c)) continue;
      out->AddFormat("%s{\"code\":%d,\"name\":", first ? "" : ",", c);
      first = false;
      AppendJsonString(out, getStringIpcCmd(c));
      out->AddChar('}');
    }
    out->Add("]}\n");
    return;
  }
  const char *titles[] = {"Modules", "Groups"};
  for (int s = 0; s < 2; ++s) {
    out->AddFormat("%s%s:\n", s ? "\n" : "", titles[s]);
    for (const EnumName &e : kModuleEnums) {
      if ((e.id >= 128) != (s == 1)) continue;
      out->AddFormat("  %3d  0x%02X  %-24s %s\n", e.id, e.id, e.name,
                     getStringIpcModule(e.id));
    }
  }
  bool anyFile = false;
  for (int id = 1; id < 255; ++id) {
    if (fileNames[id] == nullptr) continue;
    if (!anyFile) out->Add("\nFrom the names file:\n");
    anyFile = true;
    // No enumerator: the column says "-".
    out->AddFormat("  %3d  0x%02X  %-24s %s\n", id, id, "-", fileNames[id]);
  }
  out->Add("\nCommands:\n");
  for (int c = 0; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    out->AddFormat("  %3d  0x%02X  %s\n", c, c, getStringIpcCmd(c));
  }
}
