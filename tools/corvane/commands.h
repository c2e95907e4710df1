// The subcommands of `corvane`. RunCorvane is the whole program: main() only
// calls it. Exit statuses: program.h.
#ifndef CORVANE_TOOL_COMMANDS_H
#define CORVANE_TOOL_COMMANDS_H

#include <stddef.h>

#include "program.h"

// The largest data block of a command message: its length field is 16 bits.
constexpr size_t kMaxCommandData = 65535;

int RunCorvane(int argc, const char *const *argv);

#endif  // CORVANE_TOOL_COMMANDS_H
