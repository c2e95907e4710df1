// Captures what the library writes on a standard stream while in scope, by
// pointing the descriptor at a temporary file.
//
// TraceCapture sends trace lines to standard error with the given mask and
// hands them back as "[LABEL] message" strings, the time stamp and module
// name cut off. OutputCapture returns standard output verbatim.
#ifndef CORVANE_TESTS_CAPTURE_H
#define CORVANE_TESTS_CAPTURE_H

#include <stdint.h>

#include <string>
#include <vector>

class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture &) = delete;
  FdCapture &operator=(const FdCapture &) = delete;

  // Everything written to the descriptor since the capture began (or since
  // the last Take), and starts afresh.
  std::string Take();

 private:
  int fd_;
  int saved_;
  int file_;
};

class TraceCapture {
 public:
  explicit TraceCapture(uint32_t mask);
  ~TraceCapture();

  // The trace lines since the last call, each as "[LABEL] message".
  std::vector<std::string> Lines();
  // Only the lines with the given label, e.g. "[ERR ]", without the label.
  std::vector<std::string> Lines(const std::string &label);

 private:
  FdCapture err_;
};

class OutputCapture {
 public:
  OutputCapture();
  std::string Take();

 private:
  FdCapture out_;
};

#endif  // CORVANE_TESTS_CAPTURE_H
