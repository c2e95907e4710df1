// The tool's link with rareroz. ModulePeerStart retries a refused connect
// forever and ends the process when registration fails, so before calling it
// the tool checks, with time-outs, that a router answers and that the module
// id it wants is free; what could still go wrong afterwards (a router that
// stalls, a refusal by its policy) ends the tool with one line too.
#ifndef CORVANE_TOOL_LINK_H
#define CORVANE_TOOL_LINK_H

#include <stddef.h>
#include <stdint.h>

#include "text.h"

// How long the checks and the registration may take.
constexpr int kRouterCheckTimeoutMs = 2000;
constexpr unsigned kRegistrationTimeoutSeconds = 5;

// True when a router accepts a connection at socketPath within the time-out
// and, where its admin socket can be asked, does not list module id `as` as
// registered already. Otherwise false with one line in *error (without
// "corvane: ").
bool CheckRouterBeforeStart(const char *socketPath, const char *adminPath,
                            int as, TextBuffer *error);

// Sets the trace options (library lines on standard error when verbose),
// stores the parameters and starts the link registered as `as` in each of
// the groupCount groups (all modules, 254, when none). Returns only with a
// running link; a registration that is refused or does not finish in time
// ends the process with one line on standard error and exit status 1.
void StartLink(const char *socketPath, int as, const uint8_t *groups,
               size_t groupCount, bool verbose);

void StopLink();

#endif  // CORVANE_TOOL_LINK_H
