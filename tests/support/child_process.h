// Runs a piece of a test in a forked child with its own standard output and
// standard error, so that cases needing a fresh library state or checking
// what a process prints stay apart from each other. Fork only from a test
// that has started no thread.
#ifndef CORVANE_TESTS_CHILD_PROCESS_H
#define CORVANE_TESTS_CHILD_PROCESS_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit
  std::string out;  // everything the child wrote to standard output
  std::string err;  // and to standard error
};

inline std::string ReadWholeFile(FILE *f) {
  std::string text;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// body() returns the child's exit status.
template <typename Body>
ChildResult RunInChild(Body body) {
  ChildResult result;
  FILE *out = tmpfile();
  FILE *err = tmpfile();
  if (out == nullptr || err == nullptr) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  result.out = ReadWholeFile(out);
  result.err = ReadWholeFile(err);
  fclose(out);
  fclose(err);
  return result;
}

#endif  // CORVANE_TESTS_CHILD_PROCESS_H
