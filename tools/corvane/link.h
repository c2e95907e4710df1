// The tool's link with rareroz. ModulePeerStart retries a refused connect
// forever and ends the process when registration fails, so the tool checks
// first, with time-outs, that a router answers and which module ids are
// taken, and registers in a child process: a refusal ends only the child,
// and the tool can try another id. A registration that does not finish in
// time ends the tool with one line.
#ifndef CORVANE_TOOL_LINK_H
#define CORVANE_TOOL_LINK_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "cli.h"
#include "text.h"

// How long the checks and the registration may take.
constexpr int kRouterCheckTimeoutMs = 2000;
constexpr unsigned kRegistrationTimeoutSeconds = 5;

// The ids the tool takes when not given --as: cli when it is free, else one
// of the range that no module is assigned.
constexpr int kFirstFreeId = 20;
constexpr int kLastFreeId = 127;
// Ids tried before the tool gives up when every registration is refused.
constexpr int kMaxIdAttempts = 8;

// A router whose admin socket answers is taken to be up; only where that
// socket cannot be read is the bus socket probed with a connection.

// The work done while the link runs, registered as `as`, with the caller's
// context; returns the exit status.
using LinkBody = int (*)(const Invocation &inv, int as, void *context);

// Starts the link registered in each of the groupCount groups (all modules,
// 254, when none), runs body and stops the link; returns body's status, or
// 1 after one line on standard error when no link comes up. With --as the
// id is that one; otherwise cli (8) when it is free, else a free id from 20
// to 127 (never inv.to), and another one when the router refuses the one chosen
// because a parallel run took it first. stop is the flag of SIGINT and SIGTERM:
// the parent passes those signals on to the child that runs the link.
int RunOnLink(const Invocation &inv, const uint8_t *groups, size_t groupCount,
              LinkBody body, void *context, const volatile sig_atomic_t *stop);

#endif  // CORVANE_TOOL_LINK_H
