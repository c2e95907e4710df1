// End-to-end helpers for the router's tests: a rareroz process on a socket
// in a temporary folder, raw clients that speak the frame format directly,
// and the admin socket's status answer.
#ifndef CORVANE_TESTS_ROUTER_HARNESS_H
#define CORVANE_TESTS_ROUTER_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The emulator that runs the build's programs in a cross build; empty
// natively.
#ifndef CORVANE_EMULATOR
#define CORVANE_EMULATOR ""
#endif

#ifndef RAREROZ_BIN
#error "RAREROZ_BIN must name the rareroz executable"
#endif

namespace rztest {

using Bytes = std::vector<uint8_t>;

// Memory bounds are checked loosely under AddressSanitizer, whose
// quarantine keeps freed blocks resident for a while.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssSlack = 4;
#else
constexpr long kRssSlack = 1;
#endif

inline int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

inline Bytes Frame(uint8_t src, uint8_t dst, const Bytes &payload,
                   uint32_t seq = 0) {
  Bytes f = {0xDE, 0x6F, src, dst};
  uint32_t len = static_cast<uint32_t>(payload.size());
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(len >> s));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(seq >> s));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline uint32_t Be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A temporary folder that others may enter (a test child with another uid
// must reach the sockets), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rareroz-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int ConnectUnix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

inline std::string ReadFile(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// A rareroz process. Its standard error goes to a log file in the folder.
class RouterProcess {
 public:
  explicit RouterProcess(const TempDir &dir) : dir_(dir) {
    socket_ = dir.File("bus.sock");
    log_ = dir.File("rareroz.log");
  }
  // A router still running at the end of a case must stop cleanly: under
  // the sanitizers a memory fault or a leak shows in its exit status.
  ~RouterProcess() {
    if (pid_ <= 0) return;
    int status = Stop(SIGTERM);
    if (status != 0)
      ADD_FAILURE() << "rareroz ended with status " << status << "\n" << Log();
  }

  const std::string &socket() const { return socket_; }
  std::string admin() const {
    return adminPath_.empty() ? socket_ + ".admin" : adminPath_;
  }
  const std::string &logPath() const { return log_; }
  std::string Log() const { return ReadFile(log_); }
  pid_t pid() const { return pid_; }

  // Starts rareroz with --socket and the extra arguments; returns once the
  // bus socket and the admin socket accept (a socket file exists from its
  // bind, before it listens), or false after 5 s or when it exits.
  bool Start(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {RAREROZ_BIN, "--socket", socket_,
                                     "--log-mask", "all"};
    args.insert(args.end(), extra.begin(), extra.end());
    adminPath_.clear();
    for (size_t i = 0; i + 1 < extra.size(); ++i)
      if (extra[i] == "--admin") adminPath_ = extra[i + 1];
    pid_ = Spawn(args, log_);
    if (pid_ < 0) return false;
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      struct stat st;
      if (stat(admin().c_str(), &st) == 0) {
        int fd = ConnectUnix(socket_);
        int adminFd = fd >= 0 ? ConnectUnix(admin()) : -1;
        if (fd >= 0) close(fd);
        if (adminFd >= 0) {
          close(adminFd);
          return true;
        }
      }
      usleep(5000);
    }
    return false;
  }

  // Sends sig and waits up to 5 s; returns the exit status, 128+signal for
  // a process killed by a signal, or -1.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, sig);
    int status = 0;
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status)     ? WEXITSTATUS(status)
                      : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                            : -1;
        return exitStatus_;
      }
      usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  int exitStatus() const { return exitStatus_; }

  // Resident memory of the router in KiB, from /proc.
  long RssKiB() const {
    std::string s = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    size_t p = s.find("VmRSS:");
    return p == std::string::npos ? -1 : atol(s.c_str() + p + 6);
  }

  static pid_t Spawn(const std::vector<std::string> &args,
                     const std::string &logPath) {
    // In a cross build the program runs through the emulator.
    std::vector<std::string> all;
    std::istringstream emulator(CORVANE_EMULATOR);
    for (std::string w; emulator >> w;) all.push_back(w);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const std::string &a : all)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int nul = open("/dev/null", O_RDWR);
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(nul, 0);
      dup2(log, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Runs rareroz to its end (for start-up failures); returns the exit
  // status and fills output with what it printed.
  static int RunToEnd(const std::vector<std::string> &extra,
                      const std::string &logPath, std::string *output) {
    std::vector<std::string> args = {RAREROZ_BIN};
    args.insert(args.end(), extra.begin(), extra.end());
    unlink(logPath.c_str());
    pid_t pid = Spawn(args, logPath);
    int status = 0;
    for (int64_t end = NowMs() + 5000; NowMs() < end;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        *output = ReadFile(logPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    *output = ReadFile(logPath);
    return -1;
  }

 private:
  [[maybe_unused]] const TempDir &dir_;
  std::string socket_;
  std::string log_;
  std::string adminPath_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// A module that speaks the frame format itself.
class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(const std::string &path) { fd_ = ConnectUnix(path); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  RawClient(RawClient &&o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) {
    o.fd_ = -1;
  }
  ~RawClient() { Close(); }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next whole frame, or an empty vector when none came within
  // timeoutMs or the stream ended (then closed() is true).
  Bytes Read(int timeoutMs = 3000) {
    int64_t end = NowMs() + timeoutMs;
    for (;;) {
      if (buf_.size() >= 12) {
        size_t len = 12 + Be32(buf_.data() + 4);
        if (buf_.size() >= len) {
          Bytes f(buf_.begin(), buf_.begin() + static_cast<long>(len));
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(len));
          return f;
        }
      }
      int left = static_cast<int>(end - NowMs());
      if (left < 0 || closed_) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return {};
      uint8_t tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        closed_ = true;
        return {};
      }
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

  // Sends a registration request and returns the next frame.
  Bytes Register(uint8_t id, uint8_t group, uint32_t seq = 0) {
    if (!Send(Frame(id, 0, {0x00, group}, seq))) return {};
    return Read();
  }

  // Whether the router closed the stream within timeoutMs (frames still
  // arriving before the end are skipped).
  bool WaitClosed(int timeoutMs = 3000) {
    int64_t end = NowMs() + timeoutMs;
    while (!closed_ && NowMs() < end) Read(static_cast<int>(end - NowMs()));
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  Bytes buf_;
};

// The success reply and the error answer, as the router builds them.
inline Bytes ReplyOk(uint8_t dst, uint32_t seq) {
  return Frame(0, dst, {0x6F, 0xDE}, seq);
}
inline Bytes ReplyErr(uint8_t dst, uint32_t seq, int8_t code, uint8_t id) {
  return Frame(0, dst, {0x07, 0x00, static_cast<uint8_t>(code), id}, seq);
}

// Sends one request line to the admin socket and returns the whole answer.
inline std::string AdminRequest(const std::string &path,
                                const std::string &line) {
  int fd = ConnectUnix(path);
  if (fd < 0) return "";
  std::string req = line + "\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return "";
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The value of key on the status line that begins with prefix (for example
// "router " or "module id=5 "), or -1 when there is no such line or key.
inline long long StatusValue(const std::string &status,
                             const std::string &prefix,
                             const std::string &key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    if (nl == std::string::npos) nl = status.size();
    std::string line = status.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::string needle = " " + key + "=";
    size_t k = line.find(needle);
    if (k == std::string::npos) return -1;
    return atoll(line.c_str() + k + needle.size());
  }
  return -1;
}

inline std::string StatusText(const std::string &status,
                              const std::string &prefix,
                              const std::string &key) {
  size_t start = status.find(prefix);
  if (start == std::string::npos) return "<no line>";
  size_t nl = status.find('\n', start);
  std::string line = status.substr(start, nl - start);
  std::string needle = " " + key + "=";
  size_t k = line.find(needle);
  if (k == std::string::npos) return "<no key>";
  size_t v = k + needle.size();
  size_t e = line.find(' ', v);
  return line.substr(v, e == std::string::npos ? std::string::npos : e - v);
}

// Runs body in a forked child that has dropped to uid/gid 65534 with the
// given supplementary groups; returns its exit status (100 when the drop
// failed, -1 when the child did not exit).
inline int AsNobody(const std::function<int()> &body,
                    std::vector<gid_t> groups = {}) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace rztest

#endif  // CORVANE_TESTS_ROUTER_HARNESS_H
