/*
 * Translates between numeric ids or command codes and their names, and prints the tables of both.
 * kModuleEnums supplies the enum spellings, while the library's getStringIpcModule and
 * getStringIpcCmd supply the display names; commands have no table here and are found by trying
 * the codes. User text is first read as a number by ParseByteNumber and only then compared with
 * names. An id counts as assigned when the library's string differs from the fallback text kept
 * here.
 */
#include "idnames.h"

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

// Stringizing puts the enumerator's own spelling beside its value, so the two cannot drift apart.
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
// 19 modules and 8 groups; adding or dropping an entry stops the build until the count is changed
// too.
static_assert(sizeof kModuleEnums / sizeof kModuleEnums[0] == 27,
              "one entry per assigned module or group id");

// These must match the library's fallback strings exactly. If the wording differed,
// IsAssignedModule and IsAssignedCmd would report every number as assigned.
const char kUnknownModule[] = "unknown ipc mod or group";
const char kUnknownCmd[] = "unknown ipc command";

// Both marks are negative, so callers test n >= 0 for a valid number.
constexpr int kNotANumber = -1;
constexpr int kOutOfRange = -2;

// A number from 0 to 255, decimal or 0x-hex; kNotANumber when the text is
// no number, kOutOfRange when it is one above 255.
int ParseByteNumber(const char *text) {
  if (text[0] == '\0') return kNotANumber;
  const char *s = text;
  int base = 10;
  // A bare "0x" stays in base 10, where the 'x' is no digit, and so is not a number.
  if (strlen(text) > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (const char *p = s; *p != '\0'; ++p) {
    bool digit = base == 16 ? strchr("0123456789abcdefABCDEF", *p) != nullptr
                            : (*p >= '0' && *p <= '9');
    if (!digit) return kNotANumber;
  }
  // At most four digits reach strtol, so the value cannot exceed 9999 or 0xFFFF and always fits.
  // Leading zeros count: 0255 is 255, while 00255 is out of range.
  if (strlen(s) > 4) return kOutOfRange;
  long v = strtol(s, nullptr, base);
  return v <= 255 ? static_cast<int>(v) : kOutOfRange;
}

}  // namespace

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
  // A number is accepted whether or not a name is assigned to it.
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
  // Code 0 is not matched by name and can be given only as a number.
  for (int c = 1; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    const char *name = getStringIpcCmd(c);
    // name + 1 skips the first letter, so "get" finds eGet.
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
  // snprintf cuts a long name to the label's size and still terminates it. The label is returned
  // by value, so several can be used in one call without overwriting each other.
  snprintf(label.text, sizeof label.text, "%s(%d)",
           IsAssignedModule(id) ? getStringIpcModule(id) : "unknown", id);
  return label;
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
        // Skips entries of the other section: id 254 in pass 0 compares true with false and is
        // left for pass 1.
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
  out->Add("\nCommands:\n");
  for (int c = 0; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    out->AddFormat("  %3d  0x%02X  %s\n", c, c, getStringIpcCmd(c));
  }
}
