// rareroz: the router daemon of the device's message bus.
#include <stdio.h>

#include "byte_buffer.h"
#include "corvane.h"
#include "log_file.h"
#include "options.h"
#include "router.h"

int main(int argc, char **argv) {
  rareroz::Options options;
  ByteBuffer error = {};
  switch (rareroz::ParseOptions(argc, argv, &options, &error)) {
    case rareroz::ParseResult::kHelp:
      fputs(rareroz::UsageText(), stdout);
      return 0;
    case rareroz::ParseResult::kVersion:
      puts("rareroz " CORVANE_VERSION);
      return 0;
    case rareroz::ParseResult::kError:
      fprintf(stderr, "rareroz: %s\n", error.String());
      error.Release();
      return 2;
    case rareroz::ParseResult::kRun:
      break;
  }
  InitTrace("rareroz");
  rareroz::StartLog(options);
  rareroz::Router router(options);
  if (!router.Start(&error)) {
    fprintf(stderr, "rareroz: %s\n", error.String());
    error.Release();
    return 1;
  }
  return router.Run();
}
