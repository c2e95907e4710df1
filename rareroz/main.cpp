// rareroz: the router daemon of the device's message bus.
#include <stdio.h>

#include "activation.h"
#include "byte_buffer.h"
#include "corvane.h"
#include "log_file.h"
#include "options.h"
#include "privileges.h"
#include "router.h"

namespace {

int Fail(ByteBuffer *error, int status) {
  fprintf(stderr, "rareroz: %s\n", error->String());
  error->Release();
  return status;
}

}  // namespace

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
      return Fail(&error, 2);
    case rareroz::ParseResult::kRun:
      break;
  }
  rareroz::RunAs runAs;
  if (options.user != nullptr &&
      !rareroz::ResolveRunAs(options.user, &runAs, &error))
    return Fail(&error, 2);
  rareroz::PassedSockets passed;
  if (!rareroz::TakePassedSockets(&passed, &error)) return Fail(&error, 1);
  InitTrace("rareroz");
  rareroz::StartLog(options);
  rareroz::Router router(options);
  router.AdoptListeners(passed.bus, passed.admin);
  if (!router.Start(&error)) return Fail(&error, 1);
  if (passed.bus >= 0 || passed.admin >= 0)
    AppTrace(TRACE_INFO, "sockets passed by the service manager: %s%s\n",
             passed.bus >= 0 ? "bus " : "", passed.admin >= 0 ? "admin" : "");
  if (options.user != nullptr) {
    // A passed socket's file belongs to whoever made it.
    if ((passed.bus < 0 &&
         !rareroz::GiveSocketFile(options.socketPath, runAs,
                                  options.socketGroup != static_cast<gid_t>(-1),
                                  &error)) ||
        (passed.admin < 0 &&
         !rareroz::GiveSocketFile(router.AdminPath(), runAs,
                                  options.adminGroup != static_cast<gid_t>(-1),
                                  &error)) ||
        !rareroz::DropPrivileges(runAs, &error))
      return Fail(&error, 1);
    AppTrace(TRACE_INFO, "running as uid %u gid %u\n",
             static_cast<unsigned>(runAs.uid),
             static_cast<unsigned>(runAs.gid));
  }
  return router.Run();
}
