// `corvane listen` with one allocation made to fail, each in turn: the run
// either prints the frame's line and ends well, or fails with its reason on
// standard error (1, or 2 while it still parses its arguments); it never
// ends well without the line. Each run is a child
// (the allocation-failure seam is process-wide) against one live rareroz.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "commands.h"
#include "rareroz/router_harness.h"

namespace {

using rztest::AdminRequest;
using rztest::Frame;
using rztest::RawClient;
using rztest::ReadFile;
using rztest::RouterProcess;
using rztest::TempDir;

constexpr int kListener = 30;
constexpr uint8_t kSender = 31;

bool Registered(const std::string &admin, int id) {
  return AdminRequest(admin, "status")
             .find("module id=" + std::to_string(id) + " ") !=
         std::string::npos;
}

TEST(ToolOutOfMemory, ListenPrintsTheLineOrFails) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "0"})) << router.Log();
  RawClient sender(router.socket());
  ASSERT_FALSE(sender.Register(kSender, 254).empty());
  const std::string socket = router.socket();
  const std::string admin = router.admin();
  const std::string as = std::to_string(kListener);
  bool failedForMemory = false;
  bool lastPrinted = false;
  for (int skip = 0; skip < 60; ++skip) {
    std::string out = dir.File("out" + std::to_string(skip));
    std::string err = dir.File("err" + std::to_string(skip));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      const char *argv[] = {"corvane", "--socket",    socket.c_str(),
                            "--admin", admin.c_str(), "listen",
                            "--as",    as.c_str(),    "--count",
                            "1",       "--timeout",   "20"};
      alloc_fail::FailAfter(skip);
      int status = RunCorvane(12, argv);
      fflush(nullptr);
      _exit(status);
    }
    ASSERT_GT(child, 0);
    // Once the listener is registered it gets one frame; a run that fails
    // before that ends by itself.
    int status = -1;
    bool sent = false;
    for (int i = 0; i < 5000 && status < 0; ++i) {
      int ws = 0;
      if (waitpid(child, &ws, WNOHANG) == child) {
        status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
        break;
      }
      if (!sent && Registered(admin, kListener)) {
        sent = sender.Send(Frame(kSender, kListener,
                                 {0x05, 0x00, 0x01, 0x41, 0x00},
                                 static_cast<uint32_t>(skip + 1)));
      }
      usleep(2000);
    }
    if (status < 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::string printed = ReadFile(out);
    std::string reason = ReadFile(err);
    bool line = printed.find("unknown(31) -> unknown(30) eSave(5) len=5") !=
                std::string::npos;
    if (status == 0) {
      EXPECT_TRUE(line) << "allocation " << skip
                        << " failed, the run ended well without its line:\n"
                        << printed;
    } else {
      EXPECT_NE(reason.find("corvane: "), std::string::npos)
          << "allocation " << skip << " failed without a reason";
    }
    failedForMemory =
        failedForMemory || reason.find("out of memory") != std::string::npos;
    lastPrinted = status == 0 && line;
    // The next run takes the same id: wait until this one is gone.
    for (int i = 0; i < 2500 && Registered(admin, kListener); ++i) usleep(2000);
  }
  EXPECT_TRUE(failedForMemory);
  // The sweep went past the last allocation before the line.
  EXPECT_TRUE(lastPrinted);
}

}  // namespace
