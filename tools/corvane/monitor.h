// `corvane monitor`: every frame the router routes and, in text and JSON,
// the router's connection events, read from its admin socket; at the end a
// last line with the copies this monitor lost in all.
#ifndef CORVANE_TOOL_MONITOR_H
#define CORVANE_TOOL_MONITOR_H

#include "cli.h"

int RunMonitor(const Invocation &inv);

#endif  // CORVANE_TOOL_MONITOR_H
