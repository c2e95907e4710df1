/* A module that defines functions of its own under public names of the
 * library. The library's internal calls must still reach its own functions
 * (InitTrace resets the options through SetTraceOpt), and the exported
 * objects must be one object shared by module and library. */
#include <corvane.h>
#include <stdio.h>
#include <string.h>

static int ownCalls;

void SetTraceOpt(uint32_t mask, unsigned int sink, const char *path) {
  (void)mask;
  (void)sink;
  (void)path;
  ++ownCalls;
}

int Initialize(void) {
  ++ownCalls;
  return -1;
}

int Register(int fd) {
  (void)fd;
  ++ownCalls;
  return -1;
}

int main(void) {
  logOpt.mask = 0xFF;
  logOpt.sink = TRACE_OUT_STDERR;
  InitTrace("own");
  if (ownCalls != 0 || logOpt.mask != 0 || logOpt.sink != TRACE_OUT_NONE ||
      strcmp(moduleName, "own") != 0) {
    printf("own calls %d, mask %u, sink %u, name '%s'\n", ownCalls, logOpt.mask,
           logOpt.sink, moduleName);
    return 1;
  }
  return 0;
}
