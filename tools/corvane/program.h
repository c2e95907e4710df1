// The process side of the tool: the stop flag that SIGINT and SIGTERM set,
// standard output written whole and at once, one-line failures on standard
// error, and the monotonic clock.
#ifndef CORVANE_TOOL_PROGRAM_H
#define CORVANE_TOOL_PROGRAM_H

#include <signal.h>

#include "text.h"

// Exit statuses: 0 done, 1 failed (no router, id refused, no answer, an
// error answer, undecodable payload), 2 wrong usage.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Set by SIGINT and SIGTERM once SetUpSignals ran.
extern volatile sig_atomic_t stopRequested;

// SIGINT and SIGTERM end listen and monitor cleanly; a write on a link or
// pipe that has gone away fails with EPIPE instead of killing the tool.
void SetUpSignals();

// "corvane: LINE" on standard error; returns kExitFailed.
int Fail(const char *line);
int Fail(const TextBuffer &line);

// Writes text to standard output now; false when nobody reads it anymore or
// the text could not be built whole (said on standard error).
bool Emit(const TextBuffer &text);
bool Emit(const char *text);

double NowSeconds();

#endif  // CORVANE_TOOL_PROGRAM_H
