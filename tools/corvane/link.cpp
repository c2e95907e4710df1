#include "link.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "admin.h"
#include "corvane.h"
#include "idnames.h"
#include "status.h"

namespace {

constexpr int kTakenIdChecks = 6;
constexpr useconds_t kTakenIdRecheckUs = 50000;

// Written before the registration starts, read by the exit handler and the
// alarm handler, which may only write(2) finished text.
char registrationFailedLine[512];
char registrationStalledLine[512];
volatile sig_atomic_t registering = 0;
bool exitHandlerSet = false;

void WriteLine(const char *line) {
  size_t length = strlen(line);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, line, length);
    if (n <= 0) return;
    line += n;
    length -= static_cast<size_t>(n);
  }
}

// ModulePeerStart ends the process with exit(-1) when registration fails.
void ReportFailedRegistration() {
  if (registering) WriteLine(registrationFailedLine);
}

void OnRegistrationAlarm(int) {
  WriteLine(registrationStalledLine);
  _exit(1);
}

}  // namespace

bool CheckRouterBeforeStart(const char *socketPath, const char *adminPath,
                            int as, TextBuffer *error) {
  int errNo = 0;
  int fd = ConnectUnix(socketPath, kRouterCheckTimeoutMs, &errNo);
  if (fd < 0) {
    error->Set("");
    if (errNo == ETIMEDOUT)
      error->AddFormat(
          "the router at %s does not accept connections (timed out after %d "
          "s)",
          socketPath, kRouterCheckTimeoutMs / 1000);
    else
      error->AddFormat("no router answers at %s: %s", socketPath,
                       strerror(errNo));
    return false;
  }
  close(fd);

  // A holder that is just going away (the previous run of the tool, say)
  // may still be listed for a moment; only one that stays counts.
  for (int attempt = 0;; ++attempt) {
    TextBuffer text, why;
    if (!FetchStatusText(adminPath, kRouterCheckTimeoutMs, &text, &why,
                         &errNo)) {
      // An admin socket that is not there or not ours (it is owner-only)
      // cannot tell; the registration itself will.
      if (errNo == ETIMEDOUT) {
        error->Set("");
        error->AddFormat("the router at %s does not answer: %s", socketPath,
                         why.Str());
        return false;
      }
      return true;
    }
    RouterStatus status;
    if (!ParseStatus(text.Str(), &status, &why)) return true;
    if (!StatusHasModule(status, as)) return true;
    if (attempt == kTakenIdChecks - 1) break;
    usleep(kTakenIdRecheckUs);
  }
  error->Set("");
  error->AddFormat(
      "module id %s is already registered with the router at %s; choose "
      "another with --as",
      ModuleLabel(as).text, socketPath);
  return false;
}

void StartLink(const char *socketPath, int as, const uint8_t *groups,
               size_t groupCount, bool verbose) {
  InitTrace("corvane");
  SetTraceOpt(verbose ? (TRACE_ERR | TRACE_WARN | TRACE_INFO) : 0,
              TRACE_OUT_STDERR, nullptr);
  const uint8_t allModules = eGrpAllModules;
  if (groupCount == 0) {
    groups = &allModules;
    groupCount = 1;
  }
  InitLibParams(as, groups, static_cast<int>(groupCount), socketPath);

  snprintf(registrationFailedLine, sizeof registrationFailedLine,
           "corvane: the router at %s refused to register module %s\n",
           socketPath, ModuleLabel(as).text);
  snprintf(registrationStalledLine, sizeof registrationStalledLine,
           "corvane: the router at %s did not finish the registration of "
           "module %s within %u s\n",
           socketPath, ModuleLabel(as).text, kRegistrationTimeoutSeconds);
  if (!exitHandlerSet) {
    atexit(ReportFailedRegistration);
    exitHandlerSet = true;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnRegistrationAlarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldAlarm;
  sigaction(SIGALRM, &sa, &oldAlarm);

  registering = 1;
  alarm(kRegistrationTimeoutSeconds);
  ModulePeerStart();
  alarm(0);
  registering = 0;
  sigaction(SIGALRM, &oldAlarm, nullptr);
}

void StopLink() {
  ModulePeerStop();
  FreeLibParams();
}
