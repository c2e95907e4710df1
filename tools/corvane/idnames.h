// Module, group and command names as the tool accepts and shows them. The
// display names come from the library (getStringIpcModule, getStringIpcCmd);
// the tool adds the enumerator names of the ids so that "web", "eModWeb",
// "2" and "0x02" all name module 2.
#ifndef CORVANE_TOOL_IDNAMES_H
#define CORVANE_TOOL_IDNAMES_H

#include <stddef.h>

#include "text.h"

// Resolves a module or group id given as a decimal or 0x-hex number from 0
// to 255, as an enumerator name (eModWeb) or as a display name (web, "voip
// group"); names are matched ignoring ASCII case. false with *error when the
// text names nothing.
bool ResolveModuleId(const char *text, int *id, TextBuffer *error);

// Resolves a command code given as a number from 0 to 255 or as its name,
// with or without the leading 'e' (eGet, get), ignoring ASCII case.
bool ResolveCmdCode(const char *text, int *code, TextBuffer *error);

// The enumerator name of an assigned id (eModWeb), or nullptr.
const char *ModuleEnumName(int id);
bool IsAssignedModule(int id);
bool IsAssignedCmd(int code);

// "web(2)", "voip group(128)"; "unknown(20)" for an unassigned id. The
// longest display name of the tables and a three-digit number fit.
struct IdLabel {
  char text[48];
};
IdLabel ModuleLabel(int id);
// "eGet(1)"; "unknown(0)" for an unassigned code.
IdLabel CmdLabel(int code);

// The names file: "ID NAME" lines (ids 1 to 254, decimal or 0x-hex; a
// name of up to 32 letters, digits, blanks, '_', '-' and '.', beginning
// with a letter; '#' starts a comment). Its names are accepted wherever an
// id is, and shown for ids the library's tables leave unnamed; an id the
// library names keeps its name on output and gains the file's for input.
// A missing file is no fault unless `required`; a bad line is left out
// with one warning on standard error. Process-wide: loaded once, before
// the command line's ids are read.
constexpr size_t kMaxFileNameLength = 32;
bool LoadNamesFile(const char *path, bool required, TextBuffer *error);
void ClearNamesFile();

// The display name of a module or group id: the library's, else the names
// file's; nullptr when neither names it.
const char *ModuleName(int id);
// The display name as a JSON string; the library's "unknown" text for an
// id nothing names.
void AppendModuleNameJson(TextBuffer *out, int id);

// The output of `corvane names`: the module, group and command tables.
void FormatNameTables(bool json, TextBuffer *out);

#endif  // CORVANE_TOOL_IDNAMES_H
