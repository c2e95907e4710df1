// The subcommands of `corvane`. RunCorvane is the whole program: main() only
// calls it. Exit status: 0 done, 1 failed (no router, id taken, no answer,
// undecodable payload), 2 wrong usage.
#ifndef CORVANE_TOOL_COMMANDS_H
#define CORVANE_TOOL_COMMANDS_H

#include <stddef.h>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The largest data block of a command message: its length field is 16 bits.
constexpr size_t kMaxCommandData = 65535;

int RunCorvane(int argc, const char *const *argv);

#endif  // CORVANE_TOOL_COMMANDS_H
