// Internal state of the trace unit, shared with its tests.
//
// TraceOutputs is the seam of the outputs that belong to the machine rather
// than to the process: the console, the remote-login terminals, the system
// log and the clock. The library uses the real ones; tests point them at
// files in a scratch directory and at a recorder, so that no test ever
// writes to the machine's console, terminals or system log.
#ifndef CORVANE_TRACE_INTERNAL_H
#define CORVANE_TRACE_INTERNAL_H

#include <stdio.h>
#include <sys/time.h>

struct TraceOutputs {
  // Opened for every fatal line: "/dev/console".
  const char *consolePath;
  // Remote-login terminals are this prefix followed by 0..9: "/dev/pts/".
  const char *ptsPrefix;
  // Hands one finished line to the system log at priority (no facility).
  void (*systemLog)(int priority, const char *line);
  // The current time of day, as gettimeofday gives it.
  int (*currentTime)(struct timeval *now);
};

extern TraceOutputs traceOutputs;

// The stream of the file sink, or nullptr. Opened and closed by SetTraceOpt
// only; unguarded like the rest of the trace settings.
extern FILE *traceFile;

// Makes the file sink's stream write each line as it ends, for a daemon
// whose log must survive its crash (rareroz); a module's trace file stays
// fully buffered. Call after SetTraceOpt, which opens the stream anew.
void LineBufferTraceFile();

// Size of the buffer a trace line is built in, and the room that header and
// message share within it (terminator included): a line holds at most
// kTraceRoom - 1 = 4085 characters.
constexpr int kTraceLineSize = 4096;
constexpr int kTraceRoom = 4086;

// Restores the machine's real outputs (console, terminals, syslog, clock).
void ResetTraceOutputs();

#endif  // CORVANE_TRACE_INTERNAL_H
