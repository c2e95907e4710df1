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

// Written before the registration starts, read by the exit handler and the
// alarm handler, which may only write(2) finished text.
constexpr int kTakenIdChecks = 6;
constexpr useconds_t kTakenIdRecheckUs = 50000;

char registrationFailedLine[512];
char registrationStalledLine[512];
volatile sig_atomic_t registering = 0;

void WriteLine(const char *line) {
  size_t len = strlen(line);
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, line, len);
    if (n <= 0) return;
    line += n;
    len -= static_cast<size_t>(n);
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

bool CheckRouterBeforeStart(const std::string &socket_path,
                            const std::string &admin_path, int as,
                            std::string *error) {
  int err_no = 0;
  int fd = ConnectUnix(socket_path, kRouterCheckTimeoutMs, &err_no);
  if (fd < 0) {
    if (err_no == ETIMEDOUT)
      *error = "the router at " + socket_path +
               " does not accept connections (timed out after " +
               std::to_string(kRouterCheckTimeoutMs / 1000) + " s)";
    else
      *error = "no router answers at " + socket_path + ": " + strerror(err_no);
    return false;
  }
  close(fd);

  // A holder that is just going away (the previous run of the tool, say)
  // may still be listed for a moment; only one that stays counts.
  for (int attempt = 0;; ++attempt) {
    std::string text, why;
    if (!FetchStatusText(admin_path, kRouterCheckTimeoutMs, &text, &why,
                         &err_no)) {
      // An admin socket that is not there or not ours (it is owner-only)
      // cannot tell; the registration itself will.
      if (err_no == ETIMEDOUT) {
        *error = "the router at " + socket_path + " does not answer: " + why;
        return false;
      }
      return true;
    }
    RouterStatus status;
    if (!ParseStatus(text, &status, &why)) return true;
    if (!StatusHasModule(status, as)) return true;
    if (attempt == kTakenIdChecks - 1) break;
    usleep(kTakenIdRecheckUs);
  }
  *error = "module id " + ModuleLabel(as) +
           " is already registered with the router at " + socket_path +
           "; choose another with --as";
  return false;
}

void StartLink(const std::string &socket_path, int as,
               const std::vector<uint8_t> &groups, bool verbose) {
  InitTrace("corvane");
  SetTraceOpt(verbose ? (TRACE_ERR | TRACE_WARN | TRACE_INFO) : 0,
              TRACE_OUT_STDERR, nullptr);
  std::vector<uint8_t> list = groups;
  if (list.empty()) list.push_back(eGrpAllModules);
  InitLibParams(as, list.data(), static_cast<int>(list.size()),
                socket_path.c_str());

  snprintf(registrationFailedLine, sizeof registrationFailedLine,
           "corvane: the router at %s refused to register module %s\n",
           socket_path.c_str(), ModuleLabel(as).c_str());
  snprintf(registrationStalledLine, sizeof registrationStalledLine,
           "corvane: the router at %s did not finish the registration of "
           "module %s within %u s\n",
           socket_path.c_str(), ModuleLabel(as).c_str(),
           kRegistrationTimeoutSeconds);
  static bool exit_handler_set = false;
  if (!exit_handler_set) {
    atexit(ReportFailedRegistration);
    exit_handler_set = true;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnRegistrationAlarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_alarm;
  sigaction(SIGALRM, &sa, &old_alarm);

  registering = 1;
  alarm(kRegistrationTimeoutSeconds);
  ModulePeerStart();
  alarm(0);
  registering = 0;
  sigaction(SIGALRM, &old_alarm, nullptr);
}

void StopLink() {
  ModulePeerStop();
  FreeLibParams();
}
