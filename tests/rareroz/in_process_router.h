// A router run in a forked child of the test from rareroz_core, in the
// child's main thread as rareroz runs it, so that a test can make its
// allocations fail (alloc_fail: the test links with the wrapped allocator)
// and script its system calls (routerIo) without touching the test
// process. The child counts the blocks it holds before the router is made
// and after it is gone, and reports the difference when it stops.
#ifndef CORVANE_TESTS_RAREROZ_IN_PROCESS_ROUTER_H
#define CORVANE_TESTS_RAREROZ_IN_PROCESS_ROUTER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "alloc_fail.h"
#include "byte_buffer.h"
#include "corvane.h"
#include "options.h"
#include "rareroz/router_harness.h"
#include "router.h"

// A coverage build's counters, which _exit would not write, are written by
// the child before it ends.
#ifdef RZTEST_GCOV_DUMP
extern "C" void __gcov_dump(void);
#endif

namespace rztest {

class InProcessRouter {
 public:
  // What the child reported when it stopped.
  struct Report {
    bool stopped = false;   // Run returned and the child exited with 0
    long leaked = -1;       // blocks left behind by the router
    bool injected = false;  // the armed allocation failure happened
  };

  InProcessRouter(const TempDir &dir, const std::string &name)
      : socket_(dir.File(name + ".sock")), log_(dir.File(name + ".log")) {
    options_.socketPath = socket_.c_str();
    options_.logMask = TRACE_ERR | TRACE_WARN | TRACE_INFO | TRACE_DBG;
  }
  ~InProcessRouter() {
    if (pid_ > 0) Stop();
  }
  InProcessRouter(const InProcessRouter &) = delete;
  InProcessRouter &operator=(const InProcessRouter &) = delete;

  rareroz::Options &options() { return options_; }
  const std::string &socket() const { return socket_; }
  std::string admin() const { return socket_ + ".admin"; }
  std::string Log() const { return ReadFile(log_); }

  // Starts the router; inChild runs in the child before the router is
  // made. With failAfter >= 0 the allocation after that many more fails,
  // counted from the router's first wait. False when the router did not
  // start within 5 s.
  bool Start(int failAfter = -1,
             const std::function<void()> &inChild = nullptr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(log, 2);
      RunChild(p[1], failAfter, inChild);
    }
    close(p[1]);
    fd_ = p[0];
    char ready = 0;
    pollfd pf = {fd_, POLLIN, 0};
    return pid_ > 0 && poll(&pf, 1, 5000) == 1 && read(fd_, &ready, 1) == 1 &&
           ready == 'R';
  }

  // SIGTERM, and the child's report (stopped false when it did not end
  // within 10 s or ended otherwise).
  Report Stop() {
    Report r;
    if (pid_ <= 0) return r;
    kill(pid_, SIGTERM);
    std::string text;
    for (int64_t end = NowMs() + 10000; NowMs() < end;) {
      pollfd pf = {fd_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    close(fd_);
    fd_ = -1;
    int injected = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        sscanf(text.c_str(), "%ld %d", &r.leaked, &injected) == 2) {
      r.stopped = true;
      r.injected = injected != 0;
    }
    return r;
  }

 private:
  [[noreturn]] static void Exit(int status) {
#ifdef RZTEST_GCOV_DUMP
    __gcov_dump();
#endif
    _exit(status);
  }

  [[noreturn]] void RunChild(int out, int failAfter,
                             const std::function<void()> &inChild) {
    InitTrace("rareroz");
    SetTraceOpt(options_.logMask, TRACE_OUT_STDERR, nullptr);
    // Whatever the trace and the C library set up once, on first use, is
    // in place before the count begins.
    AppTrace(TRACE_DBG, "test router starting\n");
    if (inChild) inChild();
    long before = alloc_fail::LiveBlocks();
    {
      rareroz::Router router(options_);
      ByteBuffer error = {};
      if (!router.Start(&error)) {
        fprintf(stderr, "start: %s\n", error.String());
        Exit(3);
      }
      if (write(out, "R", 1) != 1) Exit(4);
      if (failAfter >= 0) alloc_fail::FailAfter(failAfter);
      router.Run();
      alloc_fail::Disarm();
    }
    long leaked = alloc_fail::LiveBlocks() - before;
    char report[64];
    int n = snprintf(report, sizeof report, "%ld %d\n", leaked,
                     alloc_fail::Injected() ? 1 : 0);
    if (write(out, report, static_cast<size_t>(n)) != n) Exit(5);
    Exit(0);
  }

  rareroz::Options options_;
  std::string socket_;
  std::string log_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace rztest

#endif  // CORVANE_TESTS_RAREROZ_IN_PROCESS_ROUTER_H
