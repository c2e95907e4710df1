// Process-level helpers of the tests that run the real programs: a rareroz
// child on a temporary socket, raw clients that speak frames byte by byte,
// the router's admin socket and its status answer, child processes, and
// descriptor and memory figures of a process. Frames are laid out with
// corvane_wire.h.
#ifndef CORVANE_TESTS_HARNESS_H
#define CORVANE_TESTS_HARNESS_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<uint8_t>;

// Memory bounds are checked loosely under AddressSanitizer, whose
// quarantine keeps freed blocks resident for a while.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssSlack = 4;
#else
constexpr long kRssSlack = 1;
#endif

// Milliseconds of the monotonic clock.
int64_t NowMs();
// 1 natively; 5 when CORVANE_TEST_SLOW is set (emulation, valgrind), so that
// a bound of "1 s natively" becomes 5 s there.
int SlowFactor();
// A fresh folder under $TMPDIR (or /tmp), removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string &dir);

// A temporary folder under /tmp that others may enter (a test child with
// another uid must reach the sockets), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether a user who is neither owner nor group can read path: every
// folder on the way lets others pass.
bool OthersCanReach(const std::string &path);
// path itself when others can reach it, otherwise a copy of it as dir/name
// (mode 0755), which they can: the build tree may lie in a folder that only
// its owner enters (root's home, a 0700 home, a mktemp -d folder). For a
// test that runs a program as an unprivileged user.
std::string ReachableCopy(const std::string &path, const std::string &dir,
                          const std::string &name);
// Makes dir/emulator, the copy that RouterProcess::Spawn(..., dir) runs a
// cross build's emulator from; call it before dropping privileges.
void ReachableEmulator(const std::string &dir);

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string &path);

// A frame: 12-byte header (magic, src, dst, msg_len, seq big-endian) and
// the payload.
Bytes Frame(uint8_t src, uint8_t dst, const Bytes &payload, uint32_t seq = 0);
// count frames from src to dst back to back, as one write sends them:
// frame i carries size bytes of the value i (mod 256) and seq i.
Bytes Burst(uint8_t src, uint8_t dst, uint32_t count, size_t size);
// The registration request of a module for one group.
Bytes RegistrationRequest(uint8_t module, uint8_t group, uint32_t seq);
// The success reply and the error answer, as the router builds them.
Bytes ReplyOk(uint8_t dst, uint32_t seq);
Bytes ReplyErr(uint8_t dst, uint32_t seq, int8_t code, uint8_t id);
uint32_t Be32(const uint8_t *p);

// A connected UNIX stream socket, or -1 with errno set.
int ConnectUnix(const std::string &path);
bool SendAll(int fd, const Bytes &bytes);
// Reads one whole frame within timeoutMs: 1 read, 0 end of stream (or a
// broken frame), -1 time-out.
int ReadFrame(int fd, Bytes *frame, int timeoutMs);
// Waits until the peer closes the stream (true) or timeoutMs passes;
// frames arriving meanwhile are discarded.
bool WaitClosed(int fd, int timeoutMs);
// Reads a stream (a monitor's, an admin client's) until it ends or stays
// quiet for quietMs; returns the bytes, and in *closed whether it ended.
std::string ReadUntilQuiet(int fd, int quietMs, bool *closed);
// Registers a raw client: one request per group, one reply read per
// request. True when every reply was 6F DE.
bool RegisterRaw(int fd, uint8_t module, const std::vector<uint8_t> &groups);

// A module that speaks the frame format itself, on its own connection.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(const std::string &path) : fd_(ConnectUnix(path)) {}
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  RawClient(RawClient &&o) noexcept;
  ~RawClient() { Close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  bool Send(const Bytes &bytes) { return SendAll(fd_, bytes); }
  // The next whole frame, or an empty vector when none came within
  // timeoutMs or the stream ended (then closed() is true).
  Bytes Read(int timeoutMs = 3000);
  // Sends a registration request and returns the next frame.
  Bytes Register(uint8_t id, uint8_t group, uint32_t seq = 0);
  // Whether the router closed the stream within timeoutMs (frames still
  // arriving before the end are skipped).
  bool WaitClosed(int timeoutMs = 3000);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  Bytes buf_;
};

// True when this build has a rareroz to run.
bool HaveRouter();

// A rareroz child process, started with --socket PATH --log-mask all and
// the extra arguments. Its standard output and error go to rareroz.log in
// its folder. The program runs through the build's emulator in a cross
// build. A router still running when the object goes must stop cleanly on
// SIGTERM: under the sanitizers a memory fault or a leak shows in its exit
// status, and the test fails.
class RouterProcess {
 public:
  RouterProcess() = default;
  explicit RouterProcess(const TempDir &dir) { SetFolder(dir.path()); }
  ~RouterProcess();
  RouterProcess(const RouterProcess &) = delete;
  RouterProcess &operator=(const RouterProcess &) = delete;

  // Starts rareroz; returns once the bus socket and the admin socket
  // accept, or false after 10 s (times SlowFactor) or when it exits.
  bool Start(const std::vector<std::string> &extra = {});
  // The same in the folder dir.
  bool StartIn(const std::string &dir,
               const std::vector<std::string> &extra = {});
  // Sends sig and waits up to 10 s (times SlowFactor); returns the exit
  // status, 128+signal for a process killed by a signal, or -1 (it is then
  // killed).
  int Stop(int sig = SIGTERM);

  pid_t pid() const { return pid_; }
  int exitStatus() const { return exitStatus_; }
  const std::string &socket() const { return socket_; }
  std::string admin() const {
    return adminPath_.empty() ? socket_ + ".admin" : adminPath_;
  }
  const std::string &logPath() const { return log_; }
  std::string Log() const { return ReadFile(log_); }
  // Resident memory of the router in KiB, from /proc.
  long RssKiB() const;

  // Starts args (a program and its arguments, through the emulator in a
  // cross build) with standard input /dev/null and its output appended to
  // logPath; returns its pid.
  // A process of another user cannot enter a 0700 build tree: with
  // reachableDir, a cross build's emulator is run from a copy there.
  static pid_t Spawn(const std::vector<std::string> &args,
                     const std::string &logPath,
                     const std::string &reachableDir = "");
  // Runs rareroz with extra to its end (for start-up failures); returns the
  // exit status and fills output with what it printed.
  static int RunToEnd(const std::vector<std::string> &extra,
                      const std::string &logPath, std::string *output);

 private:
  void SetFolder(const std::string &dir);

  std::string socket_;
  std::string log_;
  std::string adminPath_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// Sends one request line to the admin socket and returns the whole answer
// (up to the router's close, or 3 s of silence times SlowFactor).
std::string AdminRequest(const std::string &path, const std::string &line);

// The value of key on the first status line that begins with prefix (for
// example "router " or "module id=5 "), or -1 when there is no such line or
// key; StatusText gives it as text, or "<no line>" / "<no key>".
long long StatusValue(const std::string &status, const std::string &prefix,
                      const std::string &key);
std::string StatusText(const std::string &status, const std::string &prefix,
                       const std::string &key);

// The admin socket's `status` answer, parsed. Missing keys read as 0.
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
// Runs body in a forked child that has dropped to uid/gid 65534 with the
// given supplementary groups; returns its exit status (100 when the drop
// failed, -1 when the child did not exit).
int AsNobody(const std::function<int()> &body, std::vector<gid_t> groups = {});

}  // namespace harness

#endif  // CORVANE_TESTS_HARNESS_H
