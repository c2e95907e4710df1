// Process-level helpers for the reliability tests: a real rareroz child on a
// temporary socket, raw clients that speak frames byte by byte, the router's
// admin status, and descriptor and memory figures of a process.
#ifndef CORVANE_TESTS_HARNESS_H
#define CORVANE_TESTS_HARNESS_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<uint8_t>;

// Milliseconds of the monotonic clock.
int64_t NowMs();
// 1 natively; 5 when CORVANE_TEST_SLOW is set (emulation, valgrind), so that
// a bound of "1 s natively" becomes 5 s there.
int SlowFactor();
// A fresh folder under $TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string &dir);

// A frame: 12-byte header (magic, src, dst, msg_len, seq big-endian) and
// the payload.
Bytes Frame(uint8_t src, uint8_t dst, uint32_t seq, const Bytes &payload);
// The registration request of a module for one group.
Bytes RegistrationRequest(uint8_t module, uint8_t group, uint32_t seq);
uint32_t Be32(const uint8_t *p);

// A connected UNIX stream socket, or -1.
int ConnectUnix(const std::string &path);
bool SendAll(int fd, const Bytes &bytes);
// Reads one whole frame within timeoutMs: 1 read, 0 end of stream (or a
// broken frame), -1 time-out.
int ReadFrame(int fd, Bytes *frame, int timeoutMs);
// Waits until the peer closes the stream (true) or timeoutMs passes;
// frames arriving meanwhile are discarded.
bool WaitClosed(int fd, int timeoutMs);
// Registers a raw client: one request per group, one reply read per
// request. True when every reply was 6F DE.
bool RegisterRaw(int fd, uint8_t module, const std::vector<uint8_t> &groups);

// The router as a child process. Its arguments: --socket PATH plus extra.
// The program runs through the build's emulator in a cross build.
class Router {
 public:
  Router() = default;
  ~Router();
  Router(const Router &) = delete;
  Router &operator=(const Router &) = delete;

  // Starts rareroz in dir and waits until both its sockets accept.
  bool Start(const std::string &dir,
             const std::vector<std::string> &extra = {});
  // Sends sig and, for SIGKILL/SIGTERM, reaps the child; returns its wait
  // status.
  int Stop(int sig);
  pid_t pid() const { return pid_; }
  const std::string &socket() const { return socket_; }
  const std::string &admin() const { return admin_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
  std::string admin_;
};

// True when this build has a rareroz to run.
bool HaveRouter();

// The admin socket's `status` answer. Missing keys read as 0.
struct Status {
  bool ok = false;
  std::map<std::string, int64_t> router;
  std::map<int, std::map<std::string, int64_t>> modules;
  int64_t Router(const std::string &key) const;
  int64_t Module(int id, const std::string &key) const;
};
Status QueryStatus(const std::string &adminPath);

// Open descriptors and resident memory (kB) of a process, from /proc.
int CountFds(pid_t pid);
long RssKb(pid_t pid);

// Starts fn in a forked child whose exit status is fn's result; fork before
// any thread of the test process starts.
pid_t ForkChild(int (*fn)(void *), void *arg);
// Waits up to timeoutMs for a child; returns its wait status, or -1 on
// time-out (the child is then killed and reaped).
int WaitChild(pid_t pid, int timeoutMs);

}  // namespace harness

#endif  // CORVANE_TESTS_HARNESS_H
