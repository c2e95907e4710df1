/*
 * Builds and reads bus frames over UNIX sockets, runs the router as a forked child, and gathers
 * figures from its admin socket and from /proc. A test starts the router first, since that sets
 * the socket paths, then connects raw clients that register and exchange frames. Waits are
 * measured on one monotonic clock, most of them stretched by the slow factor. Failures come back
 * as return values rather than test assertions, so forked children can use these helpers too.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#ifndef CORVANE_EMULATOR
#define CORVANE_EMULATOR ""
#endif

namespace harness {

// CLOCK_MONOTONIC is not moved by changes to the wall time and is shared by processes of one
// machine, so a child's reading can be subtracted from its parent's.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int SlowFactor() {
  const char *slow = getenv("CORVANE_TEST_SLOW");
  // Unset, empty and "0" mean 1; any other text, even "no", means 5.
  return (slow != nullptr && *slow != '\0' && strcmp(slow, "0") != 0) ? 5 : 1;
}

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cvXXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return std::string();
  return std::string(buf.data());
}

void RemoveTree(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links: a symlink to a folder is unlinked itself, and the folder it
    // points to keeps its contents.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(p);
    else
      unlink(p.c_str());
  }
  closedir(d);
  rmdir(dir.c_str());
}

static void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
         (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// msg_len counts the payload alone: a 2-byte payload gives 14 bytes in all, with bytes 4 to 7
// holding 00 00 00 02. An empty payload skips the copy, as a 12-byte vector has no element 12.
Bytes Frame(uint8_t src, uint8_t dst, uint32_t seq, const Bytes &payload) {
  Bytes f(12 + payload.size());
  f[0] = 0xDE;
  f[1] = 0x6F;
  f[2] = src;
  f[3] = dst;
  PutBe32(&f[4], static_cast<uint32_t>(payload.size()));
  PutBe32(&f[8], seq);
  if (!payload.empty()) memcpy(&f[12], payload.data(), payload.size());
  return f;
}

Bytes RegistrationRequest(uint8_t module, uint8_t group, uint32_t seq) {
  return Frame(module, 0, seq, Bytes{0, group});
}

int ConnectUnix(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, so the zero left by memset still ends the name.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size());
  // Close-on-exec keeps a router started later from inheriting this end, which would hold the
  // connection open after the test closes it. Children from ForkChild do not exec, so they do
  // inherit it.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const Bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE that
    // ends the test process.
    ssize_t n =
        send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes before the deadline: 1 done, 0 end of stream or
// error, -1 time-out.
static int ReadExact(int fd, uint8_t *buf, size_t n, int64_t deadline) {
  size_t done = 0;
  while (done < n) {
    // Recomputed on each pass, so interruptions do not lengthen the wait. Once the deadline is
    // past, poll still runs with 0 and takes bytes already there, which makes a time-out of 0 a
    // plain "anything waiting?" check.
    int64_t left = deadline - NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -1;
    if (r < 0) return 0;
    ssize_t got = read(fd, buf + done, n - done);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return 0;
    // Once part of it is in, the rest gets time of its own, so that a short
    // wait never leaves the stream out of step.
    if (done == 0) {
      int64_t rest = NowMs() + 5000 * SlowFactor();
      if (deadline < rest) deadline = rest;
    }
    done += static_cast<size_t>(got);
  }
  return 1;
}

int ReadFrame(int fd, Bytes *frame, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  frame->assign(12, 0);
  int r = ReadExact(fd, frame->data(), 12, deadline);
  if (r != 1) return r;
  uint32_t len = Be32(frame->data() + 4);
  // Checked before the resize, so a wild length cannot claim memory; exactly 64 MiB still passes.
  // After this return the payload is unread, so the stream can no longer be read frame by frame.
  if (len > (64u << 20)) return 0;
  frame->resize(12 + len);
  if (len == 0) return 1;
  // The payload gets at least 5 s (times the slow factor) from here, so a call may outlast
  // timeoutMs once a header has arrived.
  int64_t rest = NowMs() + 5000 * SlowFactor();
  return ReadExact(fd, frame->data() + 12, len,
                   deadline > rest ? deadline : rest);
}

bool WaitClosed(int fd, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  uint8_t buf[4096];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got == 0) return true;
    // A hard read error, such as a reset, counts as closed too. Discarded data does not extend the
    // deadline.
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

bool RegisterRaw(int fd, uint8_t module, const std::vector<uint8_t> &groups) {
  uint32_t seq = 0;
  for (uint8_t g : groups) {
    // Each reply is read before the next request goes out, and the next frame in is taken as that
    // reply. A frame routed to an already joined group in between would make this return false.
    if (!SendAll(fd, RegistrationRequest(module, g, seq++))) return false;
    Bytes reply;
    if (ReadFrame(fd, &reply, 5000 * SlowFactor()) != 1) return false;
    if (reply.size() < 14 || reply[12] != 0x6F || reply[13] != 0xDE)
      return false;
  }
  return true;
}

bool HaveRouter() {
#ifdef CORVANE_RAREROZ_PATH
  return true;
#else
  return false;
#endif
}

static std::vector<std::string> Words(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

Router::~Router() {
  if (pid_ > 0) Stop(SIGKILL);
}

bool Router::Start(const std::string &dir,
                   const std::vector<std::string> &extra) {
#ifndef CORVANE_RAREROZ_PATH
  (void)dir;
  (void)extra;
  return false;
#else
  socket_ = dir + "/bus.sock";
  admin_ = socket_ + ".admin";
  // Splits on blanks without quoting, so the emulator may carry arguments; an empty one adds no
  // words and the router is run directly.
  std::vector<std::string> argv = Words(CORVANE_EMULATOR);
  argv.push_back(CORVANE_RAREROZ_PATH);
  argv.push_back("--socket");
  argv.push_back(socket_);
  for (const std::string &a : extra) argv.push_back(a);
  std::vector<char *> cargv;
  // These pointers reach into argv's strings, so argv must stay unchanged until the exec.
  for (std::string &a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The router's own log goes to a file of the test folder, so a failing
    // test can show it and nothing reaches a terminal.
    int log = open((dir + "/rareroz.log").c_str(),
                   O_WRONLY | O_CREAT | O_APPEND, 0600);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execvp(cargv[0], cargv.data());
    // Reached only if the exec fails. The parent then sees the child end and returns false without
    // waiting out its deadline.
    _exit(127);
  }
  int64_t deadline = NowMs() + 10000 * SlowFactor();
  while (NowMs() < deadline) {
    int fd = ConnectUnix(socket_);
    if (fd >= 0) {
      close(fd);
      int afd = ConnectUnix(admin_);
      if (afd >= 0) {
        close(afd);
        return true;
      }
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped; forgetting its pid keeps Stop and the destructor from
      // signalling a process that has since been given the same number.
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  // On time-out pid_ is kept, so Stop or the destructor still ends the child.
  return false;
#endif
}

int Router::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  // A child that outlives the signal for 10 s (times the slow factor) is killed by WaitChild, and
  // the result is -1.
  int status = WaitChild(pid_, 10000 * SlowFactor());
  pid_ = -1;
  return status;
}

int64_t Status::Router(const std::string &key) const {
  auto it = router.find(key);
  return it == router.end() ? 0 : it->second;
}

int64_t Status::Module(int id, const std::string &key) const {
  auto m = modules.find(id);
  if (m == modules.end()) return 0;
  auto it = m->second.find(key);
  return it == m->second.end() ? 0 : it->second;
}

Status QueryStatus(const std::string &adminPath) {
  Status st;
  int fd = ConnectUnix(adminPath);
  if (fd < 0) return st;
  std::string req = "status\n";
  if (!SendAll(fd, Bytes(req.begin(), req.end()))) {
    close(fd);
    return st;
  }
  std::string text;
  char buf[4096];
  int64_t deadline = NowMs() + 5000 * SlowFactor();
  while (NowMs() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    // The answer ends when the peer closes; the "end" line is looked for only afterwards, and ok
    // set there tells a complete answer from one cut short.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "end") {
      st.ok = true;
      break;
    }
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    std::map<std::string, int64_t> fields;
    for (size_t i = 1; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos) continue;
      // "module id=50 drop_queue_full=12" becomes modules[50] with drop_queue_full 12. Words
      // without '=' are skipped, and a value that is not a number reads as 0.
      fields[w[i].substr(0, eq)] = strtoll(w[i].c_str() + eq + 1, nullptr, 10);
    }
    if (w[0] == "router")
      st.router = fields;
    else if (w[0] == "module")
      st.modules[static_cast<int>(fields["id"])] = fields;
  }
  return st;
}

int CountFds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

long RssKb(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

pid_t ForkChild(int (*fn)(void *), void *arg) {
  // Output still buffered would be copied into the child and printed twice if fn calls exit.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit keeps the child from returning into the test runner. Only the low 8 bits of the result
  // survive: -1 is seen as 255.
  if (pid == 0) _exit(fn(arg));
  return pid;
}

int WaitChild(pid_t pid, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status;
    // Polled with WNOHANG because waitpid has no time-out of its own; a child that has already
    // ended is reaped even when timeoutMs is 0.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (NowMs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

}  // namespace harness
