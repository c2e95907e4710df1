#include "log_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "corvane.h"
#include "trace/trace_internal.h"

namespace rareroz {

namespace {

// The log file at path opened for appending, or nullptr. A node directly in
// /dev/ (the console, null, a tty) is no log file: its lines go to standard
// error, as the trace facility does for any file sink.
FILE *OpenForAppending(const char *path, bool *isDevice) {
  *isDevice = false;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr &&
      strncmp(resolved, "/dev/", 5) == 0 &&
      strchr(resolved + 5, '/') == nullptr) {
    *isDevice = true;
    return nullptr;
  }
  int fd =
      open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

}  // namespace

void StartLog(const Options &options) {
  if (options.logSink != TRACE_OUT_FILE) {
    SetTraceOpt(options.logMask, options.logSink, options.logFile);
    return;
  }
  // The file sink without a file of the trace facility's opening: the
  // router opens its own.
  SetTraceOpt(options.logMask, TRACE_OUT_FILE, nullptr);
  ReopenLog(options);
}

bool ReopenLog(const Options &options) {
  if (options.logSink != TRACE_OUT_FILE || options.logFile == nullptr)
    return true;
  bool isDevice = false;
  FILE *f = OpenForAppending(options.logFile, &isDevice);
  if (f == nullptr && !isDevice) return false;
  FILE *old = traceFile;
  traceFile = f;
  if (old != nullptr) fclose(old);
  return true;
}

}  // namespace rareroz
