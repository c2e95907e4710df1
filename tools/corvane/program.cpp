/*
 * Signals become a flag for loops to poll, and the output helpers report failure through their
 * return values.
 */
#include "program.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

volatile sig_atomic_t stopRequested = 0;

namespace {

void OnStopSignal(int) {
  stopRequested = 1;
}

}  // namespace

void SetUpSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // sa_flags stays 0, without SA_RESTART, so a signal can interrupt a blocking read with EINTR and
  // let its loop see the flag.
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int Fail(const char *line) {
  fprintf(stderr, "corvane: %s\n", line);
  return kExitFailed;
}

int Fail(const TextBuffer &line) {
  return Fail(line.Lost() ? kOutOfMemory : line.Str());
}

bool Emit(const char *text) {
  size_t length = strlen(text);
  if (fwrite(text, 1, length, stdout) != length) return false;
  return fflush(stdout) == 0;
}

bool Emit(const TextBuffer &text) {
  if (text.Lost()) {
    Fail(kOutOfMemory);
    return false;
  }
  if (fwrite(text.Str(), 1, text.Length(), stdout) != text.Length())
    return false;
  // Flushing makes a closed pipe show up in this call's result, not a later one's.
  return fflush(stdout) == 0;
}

double NowSeconds() {
  struct timespec ts;
  // Wall-clock changes don't move this clock; only differences between readings mean anything.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
