#include "idnames.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "corvane.h"
#include "text.h"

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

// A number from 0 to 255, decimal or 0x-hex; -1 when the text is no number.
int ParseByteNumber(const std::string &text) {
  if (text.empty()) return -1;
  const char *s = text.c_str();
  int base = 10;
  if (text.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (const char *p = s; *p != '\0'; ++p) {
    bool digit = base == 16 ? strchr("0123456789abcdefABCDEF", *p) != nullptr
                            : (*p >= '0' && *p <= '9');
    if (!digit) return -1;
  }
  if (*s == '\0' || strlen(s) > 4) return -2;  // out of range, see below
  long v = strtol(s, nullptr, base);
  return v <= 255 ? static_cast<int>(v) : -2;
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

bool ResolveModuleId(const std::string &text, int *id, std::string *error) {
  int n = ParseByteNumber(text);
  if (n >= 0) {
    *id = n;
    return true;
  }
  if (n == -2) {
    *error = "module or group id '" + EscapeText(text) +
             "' is out of range (0 to 255)";
    return false;
  }
  for (const EnumName &e : kModuleEnums) {
    if (strcasecmp(text.c_str(), e.name) == 0 ||
        strcasecmp(text.c_str(), getStringIpcModule(e.id)) == 0) {
      *id = e.id;
      return true;
    }
  }
  *error = "no module or group is named '" + EscapeText(text) +
           "' (see corvane names)";
  return false;
}

bool ResolveCmdCode(const std::string &text, int *code, std::string *error) {
  int n = ParseByteNumber(text);
  if (n >= 0) {
    *code = n;
    return true;
  }
  if (n == -2) {
    *error =
        "command code '" + EscapeText(text) + "' is out of range (0 to 255)";
    return false;
  }
  for (int c = 1; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    const char *name = getStringIpcCmd(c);
    if (strcasecmp(text.c_str(), name) == 0 ||
        strcasecmp(text.c_str(), name + 1) == 0) {
      *code = c;
      return true;
    }
  }
  *error = "no command is named '" + EscapeText(text) + "' (see corvane names)";
  return false;
}

std::string ModuleLabel(int id) {
  const char *name = IsAssignedModule(id) ? getStringIpcModule(id) : "unknown";
  return std::string(name) + "(" + std::to_string(id) + ")";
}

std::string CmdLabel(int code) {
  const char *name = IsAssignedCmd(code) ? getStringIpcCmd(code) : "unknown";
  return std::string(name) + "(" + std::to_string(code) + ")";
}

std::string FormatNameTables(bool json) {
  std::string out;
  char line[128];
  if (json) {
    const char *sections[] = {"modules", "groups"};
    out += "{";
    for (int s = 0; s < 2; ++s) {
      out += std::string(s ? "," : "") + "\"" + sections[s] + "\":[";
      bool first = true;
      for (const EnumName &e : kModuleEnums) {
        if ((e.id >= 128) != (s == 1)) continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"id\":" + std::to_string(e.id) +
               ",\"enum\":" + JsonString(e.name) +
               ",\"name\":" + JsonString(getStringIpcModule(e.id)) + "}";
      }
      out += "]";
    }
    out += ",\"commands\":[";
    bool first = true;
    for (int c = 0; c < 256; ++c) {
      if (!IsAssignedCmd(c)) continue;
      out += first ? "" : ",";
      first = false;
      out += "{\"code\":" + std::to_string(c) +
             ",\"name\":" + JsonString(getStringIpcCmd(c)) + "}";
    }
    out += "]}\n";
    return out;
  }
  const char *titles[] = {"Modules", "Groups"};
  for (int s = 0; s < 2; ++s) {
    out += std::string(s ? "\n" : "") + titles[s] + ":\n";
    for (const EnumName &e : kModuleEnums) {
      if ((e.id >= 128) != (s == 1)) continue;
      snprintf(line, sizeof line, "  %3d  0x%02X  %-24s %s\n", e.id, e.id,
               e.name, getStringIpcModule(e.id));
      out += line;
    }
  }
  out += "\nCommands:\n";
  for (int c = 0; c < 256; ++c) {
    if (!IsAssignedCmd(c)) continue;
    snprintf(line, sizeof line, "  %3d  0x%02X  %s\n", c, c,
             getStringIpcCmd(c));
    out += line;
  }
  return out;
}
