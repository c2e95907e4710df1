// Runs the corvane program as a test's subprocess: its standard output and
// standard error go to files in the test's folder, standard input is
// /dev/null, and every wait is bounded.
#ifndef CORVANE_TESTS_TOOL_HARNESS_H
#define CORVANE_TESTS_TOOL_HARNESS_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rareroz/router_harness.h"
#include "support/std_regex.h"

#ifndef CORVANE_BIN
#error "CORVANE_BIN must name the corvane executable"
#endif

namespace tooltest {

using rztest::NowMs;
using rztest::ReadFile;

struct ToolResult {
  int status = -1;  // exit status; 128 + signal; -1 when it had to be killed
  std::string out;
  std::string err;
  int64_t ms = 0;  // how long it ran
};

class ToolProcess {
 public:
  // dir: a folder for the output files; tag makes their names unique.
  ToolProcess(const std::string &dir, const std::string &tag)
      : out_(dir + "/" + tag + ".out"), err_(dir + "/" + tag + ".err") {}
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Runs corvane with args. env: extra NAME=VALUE entries; CORVANE_SOCKET
  // is always cleared first.
  void Start(const std::vector<std::string> &args,
             const std::vector<std::string> &env = {}) {
    std::vector<std::string> all = {CORVANE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    StartProgram(all, env);
  }

  // Runs corvane as an unprivileged user (uid and gid 65534), for the
  // cases where the router's admin socket, owner-only, is out of reach.
  void StartUnprivileged(const std::vector<std::string> &args) {
    unprivileged_ = true;
    Start(args);
  }

  // Runs another program (all[0]) the same way.
  void StartProgram(const std::vector<std::string> &all,
                    const std::vector<std::string> &env = {}) {
    // In a cross build the program runs through the emulator.
    std::vector<std::string> words = EmulatorWords();
    words.insert(words.end(), all.begin(), all.end());
    StartCommand(words, env);
  }

  // Runs words as they are, with no emulator put in front, as an
  // unprivileged user (uid and gid 65534).
  void StartUnprivilegedCommand(const std::vector<std::string> &words,
                                const std::vector<std::string> &env = {}) {
    unprivileged_ = true;
    StartCommand(words, env);
  }

  // The emulator command of a cross build, word by word; empty natively.
  static std::vector<std::string> EmulatorWords() {
    std::vector<std::string> words;
    std::istringstream emulator(CORVANE_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    return words;
  }

  void StartCommand(const std::vector<std::string> &words,
                    const std::vector<std::string> &env) {
    std::vector<char *> argv;
    for (const std::string &a : words)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    start_ = NowMs();
    pid_ = fork();
    if (pid_ == 0) {
      unsetenv("CORVANE_SOCKET");
      for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
      int nul = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(nul, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (unprivileged_ && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                            setuid(65534) != 0))
        _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Waits up to timeout_ms for the end; kills the program after that.
  ToolResult Wait(int timeout_ms = 15000) {
    ToolResult r;
    int status = 0;
    bool ended = false;
    for (int64_t end = NowMs() + timeout_ms; NowMs() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      usleep(2000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else {
      r.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
    }
    pid_ = -1;
    r.ms = NowMs() - start_;
    r.out = ReadFile(out_);
    r.err = ReadFile(err_);
    return r;
  }

  ToolResult Stop(int sig = SIGINT, int timeout_ms = 5000) {
    if (pid_ > 0) kill(pid_, sig);
    return Wait(timeout_ms);
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  bool Running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int64_t start_ = 0;
  bool unprivileged_ = false;
};

inline ToolResult RunTool(const std::string &dir,
                          const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {},
                          int timeout_ms = 15000) {
  static int serial = 0;
  ToolProcess p(dir, "run" + std::to_string(++serial));
  p.Start(args, env);
  return p.Wait(timeout_ms);
}

// Replaces the time of day that opens each frame line by "T".
inline std::string WithoutTimes(const std::string &text) {
  static const std::regex kTime("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ");
  return std::regex_replace(text, kTime, "$1T ");
}

// Polls fn() every 5 ms for up to timeout_ms.
template <typename Fn>
bool WaitUntil(Fn fn, int timeout_ms = 5000) {
  for (int64_t end = NowMs() + timeout_ms; NowMs() < end;) {
    if (fn()) return true;
    usleep(5000);
  }
  return fn();
}

inline int CountLines(const std::string &s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A case against a live rareroz in a fresh folder: the router starts before
// the case and its log is printed when the case failed. Run passes the
// router's socket to the tool ahead of the case's own arguments.
class LiveRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(router_.Start()) << router_.Log(); }
  void TearDown() override {
    if (HasFailure())
      fprintf(stderr, "rareroz log:\n%s", router_.Log().c_str());
  }

  std::vector<std::string> Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--socket", router_.socket()});
    return args;
  }
  ToolResult Run(const std::vector<std::string> &args) const {
    return RunTool(dir_.path(), Cli(args));
  }
  std::string Status() const {
    return rztest::AdminRequest(router_.admin(), "status");
  }
  bool Registered(int id) const {
    return Status().find("module id=" + std::to_string(id) + " ") !=
           std::string::npos;
  }
  // Monitors the router has logged as attached so far.
  int MonitorsAttached() const {
    std::string log = router_.Log();
    int n = 0;
    for (size_t p = 0;
         (p = log.find("monitor attached", p)) != std::string::npos; ++p)
      ++n;
    return n;
  }

  rztest::TempDir dir_;
  rztest::RouterProcess router_{dir_};
};

}  // namespace tooltest

#endif  // CORVANE_TESTS_TOOL_HARNESS_H
