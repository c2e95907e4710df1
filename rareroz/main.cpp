// rareroz: the router daemon of the device's message bus.
#include <stdio.h>

#include <string>

#include "corvane.h"
#include "options.h"
#include "router.h"

int main(int argc, char **argv) {
  rareroz::Options options;
  std::string error;
  switch (rareroz::ParseOptions(argc, argv, &options, &error)) {
    case rareroz::ParseResult::kHelp:
      fputs(rareroz::UsageText(), stdout);
      return 0;
    case rareroz::ParseResult::kError:
      fprintf(stderr, "rareroz: %s\n", error.c_str());
      return 2;
    case rareroz::ParseResult::kRun:
      break;
  }
  InitTrace("rareroz");
  SetTraceOpt(options.logMask, options.logSink,
              options.logFile.empty() ? nullptr : options.logFile.c_str());
  rareroz::Router router(options);
  if (!router.Start(&error)) {
    fprintf(stderr, "rareroz: %s\n", error.c_str());
    return 1;
  }
  return router.Run();
}
