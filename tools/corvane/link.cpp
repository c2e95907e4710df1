#include "link.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin.h"
#include "corvane.h"
#include "idnames.h"
#include "program.h"
#include "status.h"

namespace {

constexpr int kTakenIdChecks = 6;
constexpr useconds_t kTakenIdRecheckUs = 50000;

// The status a link child ends with when the router refused its id while
// the parent may try another; never an exit status of the tool itself.
constexpr int kRefusedChildStatus = 100;

// Written before the registration starts, read by the exit handler and the
// alarm handler, which may only write(2) finished text.
char registrationFailedLine[512];
char registrationStalledLine[512];
volatile sig_atomic_t registering = 0;
// In a child whose parent chooses the id: a refusal is reported to the
// parent by status, not on standard error.
volatile sig_atomic_t refusalToParent = 0;
bool exitHandlerSet = false;

// Without --verbose the library's error lines of the registration go to a
// private in-memory file instead of nowhere, so that a refusal can say
// whether the router refused the module id or one of its groups (the
// library names the id or group of each error reply in its trace).
int registrationTrace = -1;
char groupRefusedLine[512];
const char *routerPath = "";
const char *moduleText = "";

void WriteLine(const char *line) {
  size_t length = strlen(line);
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, line, length);
    if (n <= 0) return;
    line += n;
    length -= static_cast<size_t>(n);
  }
}

// The group that the registration's trace names as refused ("You id = G is
// incorrect", a group id, or "Group G not found"), or -1 when the module id
// itself was refused or nothing tells.
int RefusedGroupInTrace() {
  if (registrationTrace < 0) return -1;
  fflush(nullptr);
  char text[4096];
  ssize_t n = pread(registrationTrace, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  for (const char *line = text; line != nullptr && *line != '\0';) {
    int id = -1;
    const char *at = strstr(line, "You id = ");
    if (at != nullptr && sscanf(at, "You id = %d is incorrect", &id) == 1 &&
        id >= 128 && id <= 255)
      return id;
    at = strstr(line, "Group ");
    if (at != nullptr && sscanf(at, "Group %d not found", &id) == 1 &&
        id >= 0 && id <= 255)
      return id;
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

// ModulePeerStart ends the process with exit(-1) when registration fails;
// the tool's status for a refused registration is 1. A refused group ends
// the run at once: another module id would not change it.
void ReportFailedRegistration() {
  if (!registering) return;
  int group = RefusedGroupInTrace();
  if (group >= 0) {
    snprintf(groupRefusedLine, sizeof groupRefusedLine,
             "corvane: the router at %s refused to register module %s in "
             "group %s\n",
             routerPath, moduleText, ModuleLabel(group).text);
    WriteLine(groupRefusedLine);
    _exit(1);
  }
  if (refusalToParent) _exit(kRefusedChildStatus);
  WriteLine(registrationFailedLine);
  _exit(1);
}

void OnRegistrationAlarm(int) {
  WriteLine(registrationStalledLine);
  _exit(1);
}

// Sets the trace options (library lines on standard error when verbose),
// stores the parameters and starts the link. Returns only with a running
// link; see ReportFailedRegistration and OnRegistrationAlarm otherwise.
void StartLink(const char *socketPath, int as, const uint8_t *groups,
               size_t groupCount, bool verbose) {
  InitTrace("corvane");
  if (verbose) {
    SetTraceOpt(TRACE_ERR | TRACE_WARN | TRACE_INFO, TRACE_OUT_STDERR, nullptr);
  } else {
    registrationTrace = memfd_create("corvane-registration", MFD_CLOEXEC);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", registrationTrace);
    if (registrationTrace >= 0)
      SetTraceOpt(TRACE_ERR, TRACE_OUT_FILE, path);
    else
      SetTraceOpt(0, TRACE_OUT_STDERR, nullptr);
  }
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

  static char moduleLabel[64];
  snprintf(moduleLabel, sizeof moduleLabel, "%s", ModuleLabel(as).text);
  routerPath = socketPath;
  moduleText = moduleLabel;
  registering = 1;
  alarm(kRegistrationTimeoutSeconds);
  ModulePeerStart();
  alarm(0);
  registering = 0;
  // Registered: the run's own library lines are not wanted without
  // --verbose, and the in-memory file is not needed any more.
  if (registrationTrace >= 0) {
    SetTraceOpt(0, TRACE_OUT_STDERR, nullptr);
    close(registrationTrace);
    registrationTrace = -1;
  }
  sigaction(SIGALRM, &oldAlarm, nullptr);
}

void StopLink() {
  ModulePeerStop();
  FreeLibParams();
}

bool CheckRouterAnswers(const char *socketPath, TextBuffer *error) {
  int errNo = 0;
  int fd = ConnectUnix(socketPath, kRouterCheckTimeoutMs, &errNo);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  error->Set("");
  if (errNo == ETIMEDOUT)
    error->AddFormat(
        "the router at %s does not accept connections (timed out after %d s)",
        socketPath, kRouterCheckTimeoutMs / 1000);
  else
    error->AddFormat("no router answers at %s: %s", socketPath,
                     strerror(errNo));
  return false;
}

enum class TakenIds { kKnown, kUnknown, kNoAnswer };

// Which module ids the router lists as registered. kUnknown when its admin
// socket is not there or not ours (it is owner-only): the registration
// itself will tell.
TakenIds FetchTakenIds(const char *socketPath, const char *adminPath,
                       bool taken[128], TextBuffer *error) {
  memset(taken, 0, 128 * sizeof taken[0]);
  TextBuffer text, why;
  int errNo = 0;
  if (!FetchStatusText(adminPath, kRouterCheckTimeoutMs, &text, &why, &errNo)) {
    if (errNo != ETIMEDOUT) return TakenIds::kUnknown;
    error->Set("");
    error->AddFormat("the router at %s does not answer: %s", socketPath,
                     why.Str());
    return TakenIds::kNoAnswer;
  }
  RouterStatus status;
  if (!ParseStatus(text.Str(), &status, &why)) return TakenIds::kUnknown;
  for (const StatusRecord &m : status.modules) {
    uint64_t id = status.Number(m, CORVANE_STATUS_ID);
    if (id < 128) taken[id] = true;
  }
  return TakenIds::kKnown;
}

// cli when free, else a free id of 20 to 127 not tried yet. Parallel runs
// start their search at different places (by pid), so that they seldom
// pick the same one. -1 when there is none.
int PickId(const bool taken[128], const bool tried[128]) {
  if (!taken[eModCli] && !tried[eModCli]) return eModCli;
  const int span = kLastFreeId - kFirstFreeId + 1;
  int start = static_cast<int>(static_cast<unsigned>(getpid()) * 2654435761u %
                               static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    int id = kFirstFreeId + (start + i) % span;
    if (!taken[id] && !tried[id]) return id;
  }
  return -1;
}

// Waits for the child; SIGINT and SIGTERM that reach the parent go on to it.
int WaitForChild(pid_t child, const volatile sig_atomic_t *stop) {
  bool passedOn = false;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child, &status, 0);
    if (r == child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    if (r < 0 && errno != EINTR) return 1;
    if (stop != nullptr && *stop && !passedOn) {
      kill(child, SIGTERM);
      passedOn = true;
    }
  }
}

int RunHere(const Invocation &inv, int as, const uint8_t *groups,
            size_t groupCount, LinkBody body, void *context) {
  StartLink(inv.socketPath, as, groups, groupCount, inv.verbose);
  int status = body(inv, as, context);
  StopLink();
  return status;
}

// True when a router accepts a connection at socketPath within the time-out
// and, where its admin socket can be asked, does not list module id `as` as
// registered already. Otherwise false with one line in *error.
bool CheckRouterBeforeStart(const char *socketPath, const char *adminPath,
                            int as, TextBuffer *error) {
  // A holder that is just going away (the previous run of the tool, say)
  // may still be listed for a moment; only one that stays counts.
  for (int attempt = 0;; ++attempt) {
    bool taken[128];
    TakenIds known = FetchTakenIds(socketPath, adminPath, taken, error);
    if (known == TakenIds::kNoAnswer) return false;
    // A router that answers its admin socket is up; else the bus socket
    // is tried.
    if (known == TakenIds::kUnknown)
      return CheckRouterAnswers(socketPath, error);
    if (!taken[as]) return true;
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

}  // namespace

int RunOnLink(const Invocation &inv, const uint8_t *groups, size_t groupCount,
              LinkBody body, void *context, const volatile sig_atomic_t *stop) {
  TextBuffer error;
  if (inv.asGiven) {
    if (!CheckRouterBeforeStart(inv.socketPath, inv.adminPath.Str(), inv.as,
                                &error))
      return Fail(error);
    return RunHere(inv, inv.as, groups, groupCount, body, context);
  }
  bool tried[128] = {};
  // The destination is never the id taken: the frame would be the tool's
  // own, dropped, and a call would wait for it in vain.
  if (inv.to > 0 && inv.to < 128) tried[inv.to] = true;
  int as = -1;
  for (int attempt = 0; attempt < kMaxIdAttempts; ++attempt) {
    bool taken[128];
    TakenIds known =
        FetchTakenIds(inv.socketPath, inv.adminPath.Str(), taken, &error);
    if (known == TakenIds::kNoAnswer) return Fail(error);
    // A router that answers its admin socket is up: a probe of the bus
    // socket (a connection and its end, in the router's log and events)
    // is made only where the admin socket cannot tell.
    if (known == TakenIds::kUnknown && attempt == 0 &&
        !CheckRouterAnswers(inv.socketPath, &error))
      return Fail(error);
    // The id refused last time was taken by a parallel run, which may have
    // ended since, or refused for another reason (a policy): either way
    // another id is tried, a bounded number of times.
    as = PickId(taken, tried);
    if (as < 0) {
      error.Set("");
      error.AddFormat(
          "no module id is free at the router at %s (cli or %d "
          "to %d)",
          inv.socketPath, kFirstFreeId, kLastFreeId);
      return Fail(error);
    }
    tried[as] = true;
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
      error.Set("");
      error.AddFormat("cannot start the link: %s", strerror(errno));
      return Fail(error);
    }
    if (child == 0) {
      // A parent that is killed outright (SIGKILL) takes the link down too.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(kExitFailed);
      refusalToParent = 1;
      int status = RunHere(inv, as, groups, groupCount, body, context);
      fflush(stdout);
      fflush(stderr);
      _exit(status);
    }
    int status = WaitForChild(child, stop);
    if (status != kRefusedChildStatus) return status;
  }
  error.Set("");
  error.AddFormat("the router at %s refused to register module %s",
                  inv.socketPath, ModuleLabel(as).text);
  return Fail(error);
}
