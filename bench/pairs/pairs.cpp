// Two pairs of modules that send 256 KiB frames to each other back to back,
// each also taking what its peer sends: how many frames each module took in
// the run, how many it sent, and the longest time it went without a take.
// Receiving should keep pace with sending.
//
//   g++ -O2 -std=c++17 -Iinclude bench/pairs/pairs.cpp -Lbuild/src \
//       -lcorvane -lpthread -o /tmp/pairs
//   LD_LIBRARY_PATH=build/src /tmp/pairs build/rareroz/rareroz pause 8
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"

namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void SleepUntil(double t) {
  while (Now() < t) usleep(1000);
}

constexpr size_t kFrame = 256 * 1024;

void Module(int id, int peer, const std::string &sock, double start,
            double seconds) {
  InitTrace("pairs");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  const uint8_t groups[] = {254};
  InitLibParams(id, groups, 1, sock.c_str());
  ModulePeerStart();
  SleepUntil(start);
  const double end = start + seconds;
  std::atomic<long> sent{0};
  std::thread sender([&] {
    std::vector<uint8_t> payload(kFrame, 0x5A);
    payload[0] = eNotify;
    while (Now() < end) {
      if (MsgSend(payload.data(), peer, int(payload.size())) == 0) ++sent;
    }
  });
  long taken = 0;
  double last = start, longest = 0;
  while (Now() < end) {
    void *m = TimedGetMsgFromQueue(1);
    double now = Now();
    if (m != nullptr) {
      ++taken;
      free(m);
      if (now > end) now = end;
      if (now - last > longest) longest = now - last;
      last = now;
    }
  }
  if (end - last > longest) longest = end - last;
  sender.join();
  printf("module %d: took %ld, sent %ld, longest without a take %.2f s\n", id,
         taken, sent.load(), longest);
  fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: pairs ROUTER pause|drop [SECONDS]\n");
    return 2;
  }
  double seconds = argc > 3 ? atof(argv[3]) : 8;
  char tmpl[] = "/tmp/pairs.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string sock = dir + "/bus.sock";
  pid_t router = fork();
  if (router == 0) {
    execl(argv[1], argv[1], "--socket", sock.c_str(), "--full-queue", argv[2],
          "--log-sink", "none", static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i)
    usleep(10000);
  usleep(100000);
  double start = Now() + 1.0;
  const int peers[] = {0, 2, 1, 4, 3};
  std::vector<pid_t> modules;
  for (int id = 1; id <= 4; ++id) {
    pid_t pid = fork();
    if (pid == 0) Module(id, peers[id], sock, start, seconds);
    modules.push_back(pid);
  }
  for (pid_t pid : modules) waitpid(pid, nullptr, 0);
  kill(router, SIGTERM);
  waitpid(router, nullptr, 0);
  unlink(sock.c_str());
  rmdir(dir.c_str());
  return 0;
}
