// Trace output: one line format, a mask of trace types, one sink for
// ordinary lines and a fatal path that writes everywhere at once.
//
// Nothing here takes a lock or allocates: the line and the time stamp are
// built on the calling thread's stack, so any thread may trace at any time.
// The settings (logOpt, moduleName, traceFile) are set at start-up, before
// other threads trace.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"
#include "trace/trace_internal.h"

TraceOptions logOpt = {0, 0};
char moduleName[32];
FILE *traceFile = nullptr;

namespace {

void SystemLog(int priority, const char *line) {
  syslog(priority, "%s", line);
}

int CurrentTime(struct timeval *now) {
  return gettimeofday(now, nullptr);
}

constexpr TraceOutputs kMachineOutputs = {"/dev/console", "/dev/pts/",
                                          SystemLog, CurrentTime};

// Labels are held in place rather than by pointer, so that the table is
// plain read-only data with no load-time relocation.
struct TypeLabel {
  uint32_t type;
  char label[14];  // the longest is "[FATAL ERROR]"
  int priority;
};

constexpr TypeLabel kLabels[] = {
    {TRACE_ERR, "[ERR ]", LOG_ERR},
    {TRACE_WARN, "[WARN]", LOG_WARNING},
    {TRACE_INFO, "[INFO]", LOG_INFO},
    {TRACE_DBG, "[DBG]", LOG_DEBUG},
    {TRACE_FATAL, "[FATAL ERROR]", LOG_ERR},
    {TRACE_PLAIN, "[    ]", LOG_EMERG},
};
constexpr TypeLabel kUnknownLabel = {0, "[????]", LOG_EMERG};

const TypeLabel &LabelOf(uint32_t type) {
  for (const TypeLabel &l : kLabels)
    if (l.type == type) return l;
  return kUnknownLabel;
}

// Opens a terminal or the console as fopen(path, "w") would, but never as
// the controlling terminal (a daemon must not acquire one by tracing) and
// never inherited across exec.
int OpenForWriting(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
}

// Writes line and one line feed in a single write where the device allows,
// finishing a short write; errors are ignored, as for every output.
void WriteLine(int fd, const char *line) {
  size_t len = strlen(line);
  size_t done = 0;
  const size_t total = len + 1;
  while (done < total) {
    struct iovec parts[2];
    int count = 0;
    if (done < len) {
      parts[count].iov_base = const_cast<char *>(line + done);
      parts[count].iov_len = len - done;
      ++count;
    }
    parts[count].iov_base = const_cast<char *>("\n");
    parts[count].iov_len = 1;
    ++count;
    ssize_t n = writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// strerror_r comes in two flavours: GNU returns the text, XSI fills buf.
[[maybe_unused]] const char *ErrorText(const char *text, const char *) {
  return text;
}
[[maybe_unused]] const char *ErrorText(int result, const char *buf) {
  return result == 0 ? buf : "Unknown error";
}

}  // namespace

TraceOutputs traceOutputs = kMachineOutputs;

void ResetTraceOutputs() {
  traceOutputs = kMachineOutputs;
}

extern "C" void InitTrace(const char *name) {
  memset(moduleName, 0, sizeof moduleName);
  if (name == nullptr) {
    memcpy(moduleName, "unknown", sizeof "unknown");
  } else {
    // strnlen: a name is never read beyond the 31 characters it may keep.
    memcpy(moduleName, name, strnlen(name, sizeof moduleName - 1));
  }
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
}

extern "C" void SetTraceOpt(uint32_t mask, unsigned int sink,
                            const char *path) {
  logOpt.mask = mask;
  const uint8_t choice = static_cast<uint8_t>(sink);
  if (choice == TRACE_OUT_STDERR || choice == TRACE_OUT_SYSLOG ||
      choice == TRACE_OUT_NONE) {
    logOpt.sink = choice;
    return;
  }
  if (choice != TRACE_OUT_FILE) {
    printf("Output is incorrect\n");
    return;
  }

  if (traceFile != nullptr) {
    fclose(traceFile);
    traceFile = nullptr;
  }
  logOpt.sink = choice;
  if (path == nullptr) return;

  char resolved[4096];
  static_assert(PATH_MAX <= sizeof resolved, "realpath needs PATH_MAX bytes");
  const char *target = path;
  if (realpath(path, resolved) != nullptr) {
    // A node directly in /dev/ (the console, null, a tty) is no trace file;
    // its lines go to standard error. Subdirectories are opened normally.
    if (strncmp(resolved, "/dev/", 5) == 0 &&
        strchr(resolved + 5, '/') == nullptr)
      return;
    target = resolved;
  }
  // "w+" (create or truncate, read and write), without ever making a
  // terminal under /dev/pts the controlling terminal.
  int fd = open(target, O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY, 0666);
  if (fd < 0) return;
  traceFile = fdopen(fd, "w+");
  if (traceFile == nullptr) close(fd);
}

void LineBufferTraceFile() {
  if (traceFile != nullptr) setvbuf(traceFile, nullptr, _IOLBF, 0);
}

extern "C" void logToTelnet(const char *line) {
  int lastError = 0;
  for (int n = 0; n < 10; ++n) {
    char path[64];
    snprintf(path, sizeof path, "%s%d", traceOutputs.ptsPrefix, n);
    int fd = OpenForWriting(path);
    if (fd >= 0) {
      WriteLine(fd, line);
      close(fd);
      return;
    }
    lastError = errno;
  }
  char buf[128];
  printf("logging: can't fopen() telnet session as a log sink: %s\n",
         ErrorText(strerror_r(lastError, buf, sizeof buf), buf));
  printf("logging: will log to stdout\n");
}

extern "C" void AppTrace(uint32_t type, const char *format, ...) {
  if (type != TRACE_FATAL && (type & logOpt.mask) == 0) return;

  struct timeval now = {0, 0};
  traceOutputs.currentTime(&now);
  time_t seconds = now.tv_sec;
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) memset(&local, 0, sizeof local);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "% 2d:%02d:%02d.%03d", local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));

  const TypeLabel &label = LabelOf(type);
  char line[kTraceLineSize];
  // moduleName is exported and writable: never read more than its 32 bytes.
  int header =
      snprintf(line, kTraceRoom, "%s [%.*s] %s ", stamp,
               static_cast<int>(sizeof moduleName), moduleName, label.label);
  if (header < 0) return;
  if (header >= kTraceRoom) header = kTraceRoom - 1;

  va_list args;
  va_start(args, format);
  int written = vsnprintf(
      line + header, static_cast<size_t>(kTraceRoom - header), format, args);
  va_end(args);
  if (written < 0) line[header] = '\0';

  size_t len = strlen(line);
  while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';

  if (type != TRACE_FATAL) {
    switch (logOpt.sink) {
      case TRACE_OUT_NONE:
        break;
      case TRACE_OUT_SYSLOG:
        traceOutputs.systemLog(label.priority, line);
        break;
      case TRACE_OUT_FILE:
        fprintf(traceFile != nullptr ? traceFile : stderr, "%s\n", line);
        break;
      default:
        fprintf(stderr, "%s\n", line);
        break;
    }
    return;
  }

  traceOutputs.systemLog(LOG_ERR, line);
  printf("%s", line);
  fprintf(stderr, "%s\n", line);
  logToTelnet(line);
  int console = OpenForWriting(traceOutputs.consolePath);
  if (console >= 0) {
    WriteLine(console, line);
    close(console);
  }
}
