// Writes the Wireshark dissector: copies its Lua source and puts, in place of
// the marker line, the module, group, command and error-code names as the
// library itself reports them, so that the dissector names every id exactly
// as the modules' trace lines and the corvane tool do.
// In place of a second marker line it sets the default names file's path.
// Usage: corvane_dissector_tables TEMPLATE OUTPUT NAMES_FILE
#include <stdio.h>
#include <string.h>

#include "corvane.h"

namespace {

constexpr char kMarker[] = "-- @NAME_TABLES@";
constexpr char kNamesMarker[] = "-- @NAMES_FILE@";

// Lua long strings would need their own quoting rules; a short string with
// every byte outside plain printable ASCII escaped works for any name.
void PutLuaString(FILE *out, const char *text) {
  fputc('"', out);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
       *p != 0; ++p) {
    if (*p == '"' || *p == '\\')
      fprintf(out, "\\%c", *p);
    else if (*p < 0x20 || *p > 0x7E)
      fprintf(out, "\\%03u", *p);
    else
      fputc(*p, out);
  }
  fputc('"', out);
}

// One table of id -> name over every byte value the library names; an id
// the library calls by its "unknown" text stays out of the table, so
// Wireshark shows it as unknown too.
void PutByteTable(FILE *out, const char *luaName,
                  const char *(*nameOf)(int id)) {
  const char *unknown = nameOf(-1);
  fprintf(out, "local %s = {\n", luaName);
  for (int id = 0; id <= 255; ++id) {
    const char *name = nameOf(id);
    if (strcmp(name, unknown) == 0) continue;
    fprintf(out, "  [%d] = ", id);
    PutLuaString(out, name);
    fputs(",\n", out);
  }
  fputs("}\n", out);
}

struct ErrorName {
  int code;
  const char *name;
};

#define ERROR_NAME(name) \
  { name, #name }
constexpr ErrorName kErrorNames[] = {
    ERROR_NAME(eErrBadId),          ERROR_NAME(eErrGroupNotFound),
    ERROR_NAME(eErrModuleNotFound), ERROR_NAME(eErrModuleUnavailable),
    ERROR_NAME(eErrProtocolData),
};
#undef ERROR_NAME

void PutTables(FILE *out) {
  fputs("-- Generated from libcorvane's own name tables at build time.\n", out);
  PutByteTable(out, "moduleNames", getStringIpcModule);
  PutByteTable(out, "cmdNames", getStringIpcCmd);
  fputs("local errorNames = {\n", out);
  for (const ErrorName &e : kErrorNames) {
    fprintf(out, "  [%d] = ", e.code);
    PutLuaString(out, e.name);
    fputs(",\n", out);
  }
  fputs("}\nlocal errorCodes = {\n", out);
  for (const ErrorName &e : kErrorNames)
    fprintf(out, "  %s = %d,\n", e.name, e.code);
  fputs("}\n", out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr,
            "usage: %s TEMPLATE OUTPUT NAMES_FILE FOLDER NAMES_BESIDE\n",
            argv[0]);
    return 2;
  }
  FILE *in = fopen(argv[1], "r");
  if (in == nullptr) {
    fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 1;
  }
  FILE *out = fopen(argv[2], "w");
  if (out == nullptr) {
    fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[2]);
    fclose(in);
    return 1;
  }
  char line[4096];
  bool replaced = false;
  while (fgets(line, sizeof line, in) != nullptr) {
    if (strncmp(line, kMarker, sizeof kMarker - 1) == 0) {
      PutTables(out);
      replaced = true;
    } else if (strncmp(line, kNamesMarker, sizeof kNamesMarker - 1) == 0) {
      fputs("local defaultNamesFile = ", out);
      PutLuaString(out, argv[3]);
      fputs("\nlocal installedFolder = ", out);
      PutLuaString(out, argv[4]);
      fputs("\nlocal namesBeside = ", out);
      PutLuaString(out, argv[5]);
      fputc('\n', out);
    } else {
      fputs(line, out);
    }
  }
  bool readOk = ferror(in) == 0;
  fclose(in);
  bool writeOk = fclose(out) == 0;
  if (!readOk || !writeOk || !replaced) {
    fprintf(stderr, "%s: %s\n", argv[0],
            !replaced ? "the template has no table marker"
                      : "reading the template or writing the output failed");
    remove(argv[2]);
    return 1;
  }
  return 0;
}
