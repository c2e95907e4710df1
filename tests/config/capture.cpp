/*
 * Redirects a standard descriptor into a temporary file and reads back what was written. FdCapture
 * does the redirection, and the two other classes each hold one: TraceCapture for standard error,
 * with tracing switched on for its lifetime, and OutputCapture for standard output. Captures must
 * end in the reverse order of their creation when they share a descriptor, since each puts back
 * what it found.
 */
#include "capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "corvane.h"

namespace {

constexpr char kTraceName[] = "cfgtest";

}  // namespace

FdCapture::FdCapture(int fd) : fd_(fd), saved_(-1), file_(-1) {
  char path[] = "/tmp/corvane-capture-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) abort();
  // The unlinked file lives on until its last descriptor closes, so nothing stays in /tmp even if
  // the test crashes.
  unlink(path);
  // Text buffered before the capture must leave for the old target first, or it would end up in
  // the file.
  fflush(fd == 1 ? stdout : stderr);
  saved_ = dup(fd);
  dup2(file_, fd);
}

FdCapture::~FdCapture() {
  // Flushed while the descriptor still points at the file, so that late text does not spill onto
  // the restored stream.
  fflush(fd_ == 1 ? stdout : stderr);
  dup2(saved_, fd_);
  close(saved_);
  close(file_);
}

std::string FdCapture::Take() {
  fflush(fd_ == 1 ? stdout : stderr);
  std::string text;
  char chunk[4096];
  off_t at = 0;
  ssize_t n;
  // pread leaves the file offset alone; the redirected descriptor shares that offset and writes at
  // it.
  while ((n = pread(file_, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  if (ftruncate(file_, 0) != 0) abort();
  // Without the rewind the next write would land at the old offset and leave a run of zero bytes
  // before it.
  lseek(file_, 0, SEEK_SET);
  return text;
}

TraceCapture::TraceCapture(uint32_t mask) : err_(2) {
  InitTrace(kTraceName);
  SetTraceOpt(mask, TRACE_OUT_STDERR, nullptr);
}

TraceCapture::~TraceCapture() {
  // Runs before the member err_ is destroyed, so tracing is off by the time standard error is
  // restored.
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
}

std::vector<std::string> TraceCapture::Lines() {
  std::string text = err_.Take();
  std::string marker = std::string("[") + kTraceName + "] ";
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t at = line.find(marker);
    // A line without the module marker is kept whole, so unexpected output shows up in a
    // comparison.
    lines.push_back(at == std::string::npos ? line
                                            : line.substr(at + marker.size()));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> TraceCapture::Lines(const std::string &label) {
  std::vector<std::string> picked;
  for (const std::string &line : Lines()) {
    if (line.compare(0, label.size() + 1, label + " ") == 0) {
      picked.push_back(line.substr(label.size() + 1));
    }
  }
  return picked;
}

OutputCapture::OutputCapture() : out_(1) {}

std::string OutputCapture::Take() {
  return out_.Take();
}
