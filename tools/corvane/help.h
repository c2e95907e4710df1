// The --help texts of `corvane`, one per subcommand.
#ifndef CORVANE_TOOL_HELP_H
#define CORVANE_TOOL_HELP_H

#include "cli.h"

// The --help text of a subcommand; kNone gives the tool's overview.
const char *HelpText(Subcommand command);

#endif  // CORVANE_TOOL_HELP_H
