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

const char kUnknownModule[] = "unknown ipc mod or group";
const char kUnknownCmd[] = "unknown ipc command";

constexpr int kNotANumber = -1;
constexpr int kOutOfRange = -2;

// A number from 0 to 255, decimal or 0x-hex; kNotANumber when the text is
// no number, kOutOfRange when it is one above 255.
int ParseByteNumber(const char *text) {
  if (text[0] == '\0') return kNotANumber;
  const char *s = text;
  int base = 10;
  if (strlen(text) > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (const char *p = s; *p != '\0'; ++p) {
    bool digit = base == 16 ? strchr("0123456789abcdefABCDEF", *p) != nullptr
                            : (*p >= '0' && *p <= '9');
    if (!digit) return kNotANumber;
  }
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

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ' ';
}

// One line of a names file, blanks at both ends gone: "ID NAME". Returns
// nullptr when it is good, else why not.
const char *ParseNameLine(char *line, int *id, char **name) {
  char *p = line;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  if (*p == '\0') return "an id and a name are needed";
  *p++ = '\0';
  while (*p == ' ' || *p == '\t') ++p;
  *id = ParseByteNumber(line);
  if (*id < 1 || *id > 254) return "the id is no number from 1 to 254";
  size_t length = strlen(p);
  if (length > kMaxFileNameLength) return "the name is longer than 32 bytes";
  if (!((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return "a name begins with a letter";
  for (const char *c = p; *c != '\0'; ++c)
    if (!IsNameByte(*c))
      return "a name holds letters, digits, blanks, '_', '-' and '.' only";
  *name = p;
  return nullptr;
}

}  // namespace

void ClearNamesFile() {
  for (char *&name : fileNames) {
    free(name);
    name = nullptr;
  }
}

bool LoadNamesFile(const char *path, bool required, TextBuffer *error) {
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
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
    char *comment = strchr(line, '#');
    if (comment != nullptr) *comment = '\0';
    size_t length = strlen(line);
    while (length > 0 &&
           (line[length - 1] == '\n' || line[length - 1] == '\r' ||
            line[length - 1] == ' ' || line[length - 1] == '\t'))
      line[--length] = '\0';
    char *start = line;
    while (*start == ' ' || *start == '\t') ++start;
    if (*start == '\0') continue;
    int id = 0;
    char *name = nullptr;
    const char *why = ParseNameLine(start, &id, &name);
    int taken = 0;
    if (why == nullptr && fileNames[id] != nullptr)
      why = "the id is named already";
    if (why == nullptr && ResolveModuleId(name, &taken, nullptr))
      why = "the name is taken already";
    if (why != nullptr) {
      // A bad line is left out; the rest of the file still counts.
      fprintf(stderr, "corvane: %s:%d: %s; line left out\n", path, number, why);
      continue;
    }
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
