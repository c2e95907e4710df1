/*
 * Helpers that let tests run a real router process and talk to it as hand-written clients, without
 * going through the module library. Frame and the functions built on it make the bytes,
 * ConnectUnix and SendAll carry them, and ReadFrame or RawClient cuts the answer stream back into
 * frames. RouterProcess forks the router, waits until its sockets accept and turns its end into
 * one exit number, while QueryStatus asks the admin socket for counters. Time limits run on NowMs,
 * and many of them are stretched by SlowFactor.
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

#include <grp.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane_wire.h"

#ifndef CORVANE_EMULATOR
// Words splits this at blanks, so it may hold a program followed by arguments; Spawn puts those
// words ahead of the router's own command line.
#define CORVANE_EMULATOR ""
#endif

namespace harness {

// Monotonic, so a change of the wall clock cannot shorten or stretch a deadline. Forked children
// read the same clock, so a time noted in a child can be compared with one from the parent.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Gives 1 when the variable is unset, empty or exactly "0"; other text, even "no", gives 5.
int SlowFactor() {
  const char *slow = getenv("CORVANE_TEST_SLOW");
  return (slow != nullptr && *slow != '\0' && strcmp(slow, "0") != 0) ? 5 : 1;
}

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cvXXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy with its own
  // terminator.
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
    // lstat, not stat: a symbolic link to a directory is unlinked itself, and its target is never
    // walked into.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(p);
    else
      unlink(p.c_str());
  }
  closedir(d);
  rmdir(dir.c_str());
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/rareroz-test-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  // mkdtemp makes the directory with mode 0700; a child that has changed to another user could not
  // enter it without this.
  chmod(path_.c_str(), 0755);
}

// Looks only at the permission bits for others: read on the file itself, search on each directory
// above it. For /a/b/c it checks /a/b, then /a, and stops at the leading slash without checking
// the root.
bool OthersCanReach(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (size_t slash = path.rfind('/'); slash != 0 && slash != std::string::npos;
       slash = path.rfind('/', slash - 1)) {
    if (stat(path.substr(0, slash).c_str(), &st) != 0 ||
        (st.st_mode & S_IXOTH) == 0)
      return false;
  }
  return true;
}

std::string ReachableCopy(const std::string &path, const std::string &dir,
                          const std::string &name) {
  if (OthersCanReach(path)) return path;
  std::string copy = dir + "/" + name;
  // Made already (before a test dropped its privileges): kept.
  if (access(copy.c_str(), X_OK) == 0) return copy;
  {
    // The inner block closes the copy before anyone runs it: data still in the stream buffer would
    // be missing, and Linux refuses to execute a file that is open for writing.
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(copy.c_str(), 0755);
  return copy;
}

std::string ReadFile(const std::string &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Frame i carries i as its sequence number and its low byte as filler, so a reader can tell lost
// or reordered frames. Filler repeats after 256 frames: frame 257 is filled with 0x01.
Bytes Burst(uint8_t src, uint8_t dst, uint32_t count, size_t size) {
  Bytes burst;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes f = Frame(src, dst, Bytes(size, static_cast<uint8_t>(i)), i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

uint32_t Be32(const uint8_t *p) {
  return corvane_get_be32(p);
}

// The length field counts the payload only, not the header. Header bytes not set here stay zero
// from the vector's construction.
Bytes Frame(uint8_t src, uint8_t dst, const Bytes &payload, uint32_t seq) {
  Bytes f(CORVANE_WIRE_HEADER_SIZE + payload.size());
  f[0] = CORVANE_WIRE_MAGIC0;
  f[1] = CORVANE_WIRE_MAGIC1;
  f[CORVANE_WIRE_SRC] = src;
  f[CORVANE_WIRE_DST] = dst;
  corvane_put_be32(&f[CORVANE_WIRE_MSG_LEN],
                   static_cast<uint32_t>(payload.size()));
  corvane_put_be32(&f[CORVANE_WIRE_SEQ], seq);
  // With no payload, the index just past the header would lie outside the vector.
  if (!payload.empty())
    memcpy(&f[CORVANE_WIRE_HEADER_SIZE], payload.data(), payload.size());
  return f;
}

Bytes RegistrationRequest(uint8_t module, uint8_t group, uint32_t seq) {
  return Frame(module, 0, Bytes{0, group}, seq);
}

Bytes ReplyOk(uint8_t dst, uint32_t seq) {
  return Frame(0, dst, {0x6F, 0xDE}, seq);
}

// The signed code travels as its two's complement byte, so -1 is sent as 0xFF.
Bytes ReplyErr(uint8_t dst, uint32_t seq, int8_t code, uint8_t id) {
  return Frame(0, dst, {0x07, 0x00, static_cast<uint8_t>(code), id}, seq);
}

int ConnectUnix(const std::string &path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, because the zero byte left by memset must
  // still follow it.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) !=
      0) {
    // close may overwrite errno, and the caller should see why connect failed.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a vanished peer a false
// result instead of a SIGPIPE that ends the test process.
bool SendAll(int fd, const Bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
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
    int64_t left = deadline - NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    // A deadline already past still polls once with 0, so bytes that are waiting are taken. This
    // lets ReadFrame with a time-out of 0 drain a socket without blocking.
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

// Returns what ReadExact returns; the frame's content counts only when that is 1. The payload size
// is known only once the header is in, hence two reads.
int ReadFrame(int fd, Bytes *frame, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  frame->assign(12, 0);
  int r = ReadExact(fd, frame->data(), 12, deadline);
  if (r != 1) return r;
  uint32_t len = Be32(frame->data() + 4);
  // Checked before the resize, so a stream out of step cannot ask for gigabytes; the limit is 64
  // MiB, and the result is the same 0 as for a broken stream.
  if (len > (64u << 20)) return 0;
  frame->resize(12 + len);
  if (len == 0) return 1;
  // The header may have used up the caller's time, so the payload gets at least five seconds,
  // times SlowFactor, from here.
  int64_t rest = NowMs() + 5000 * SlowFactor();
  return ReadExact(fd, frame->data() + 12, len,
                   deadline > rest ? deadline : rest);
}

// Throws away whatever still arrives, since the end of stream shows only after pending data is
// read. A read error counts as closed, a failed poll as not closed.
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
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

std::string ReadUntilQuiet(int fd, int quietMs, bool *closed) {
  std::string got;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each chunk, so quietMs limits the silence, not the whole call.
    if (poll(&p, 1, quietMs) <= 0) return got;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Registers one group at a time and waits for each reply before the next request, numbering from
// 0. The first frame to arrive must be the OK reply, so any other frame counts as failure. An
// empty list sends nothing and returns true.
bool RegisterRaw(int fd, uint8_t module, const std::vector<uint8_t> &groups) {
  uint32_t seq = 0;
  for (uint8_t g : groups) {
    if (!SendAll(fd, RegistrationRequest(module, g, seq++))) return false;
    Bytes reply;
    if (ReadFrame(fd, &reply, 5000 * SlowFactor()) != 1) return false;
    if (reply.size() < 14 || reply[12] != 0x6F || reply[13] != 0xDE)
      return false;
  }
  return true;
}

RawClient::RawClient(RawClient &&o) noexcept
    : fd_(o.fd_), closed_(o.closed_), buf_(std::move(o.buf_)) {
  // The descriptor has one owner: with -1 here, Close on the moved-from object does nothing.
  o.fd_ = -1;
}

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// One recv may bring several frames or part of one, so bytes collect in buf_ and one whole frame
// is cut off per call. On a time-out the partial frame stays for the next call. Whole frames
// already buffered are still handed out after the peer has closed; an empty result means none was
// complete.
Bytes RawClient::Read(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  for (;;) {
    if (buf_.size() >= CORVANE_WIRE_HEADER_SIZE) {
      size_t len = CORVANE_WIRE_HEADER_SIZE +
                   corvane_get_be32(buf_.data() + CORVANE_WIRE_MSG_LEN);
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

// Returns the next frame unchecked, so the caller judges whether it is an OK or an error. A frame
// left in buf_ from earlier would come back first.
Bytes RawClient::Register(uint8_t id, uint8_t group, uint32_t seq) {
  if (!Send(RegistrationRequest(id, group, seq))) return {};
  return Read();
}

bool RawClient::WaitClosed(int timeoutMs) {
  int64_t end = NowMs() + timeoutMs;
  while (!closed_ && NowMs() < end) Read(static_cast<int>(end - NowMs()));
  return closed_;
}

// Settled when the tests are built; it does not look whether the program exists on disk.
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

void RouterProcess::SetFolder(const std::string &dir) {
  socket_ = dir + "/bus.sock";
  log_ = dir + "/rareroz.log";
}

// A router the test did not stop itself must end with 0 on SIGTERM, or the test fails with its
// log. After an explicit Stop pid_ is -1, and nothing is checked here.
RouterProcess::~RouterProcess() {
  if (pid_ <= 0) return;
  int status = Stop(SIGTERM);
  if (status != 0)
    ADD_FAILURE() << "rareroz ended with status " << status << "\n" << Log();
}

// Makes the copy while the caller may still read the original. Spawn uses the same file name, so
// it finds this copy after privileges are dropped.
void ReachableEmulator(const std::string &dir) {
  std::vector<std::string> words = Words(CORVANE_EMULATOR);
  if (!words.empty()) ReachableCopy(words[0], dir, "emulator");
}

pid_t RouterProcess::Spawn(const std::vector<std::string> &args,
                           const std::string &logPath,
                           const std::string &reachableDir) {
  std::vector<std::string> all = Words(CORVANE_EMULATOR);
  if (!all.empty() && !reachableDir.empty())
    all[0] = ReachableCopy(all[0], reachableDir, "emulator");
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of all, which must not change or grow before execvp.
  for (std::string &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Nothing reaches a terminal; a failing test can show the log.
    int nul = open("/dev/null", O_RDWR);
    // Appending keeps the log of an earlier router when a test restarts one in the same folder.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(nul, 0);
    dup2(log, 1);
    dup2(log, 2);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed; Start then finds the child ended and records 127 as its exit
    // status.
    _exit(127);
  }
  return pid;
}

bool RouterProcess::StartIn(const std::string &dir,
                            const std::vector<std::string> &extra) {
  SetFolder(dir);
  return Start(extra);
}

// True means both sockets accepted a connection. After a time-out it returns false with pid_ still
// set, so Stop or the destructor can still end the process.
bool RouterProcess::Start(const std::vector<std::string> &extra) {
#ifndef CORVANE_RAREROZ_PATH
  (void)extra;
  return false;
#else
  std::vector<std::string> args = {CORVANE_RAREROZ_PATH, "--socket", socket_,
                                   "--log-mask", "all"};
  args.insert(args.end(), extra.begin(), extra.end());
  adminPath_.clear();
  for (size_t i = 0; i + 1 < extra.size(); ++i)
    if (extra[i] == "--admin") adminPath_ = extra[i + 1];
  pid_ = Spawn(args, log_);
  if (pid_ < 0) return false;
  // A socket file exists from its bind, before it listens: wait until both
  // accept.
  for (int64_t end = NowMs() + 10000 * SlowFactor(); NowMs() < end;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its number may be reused; Stop must not signal it any
      // more.
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    int fd = ConnectUnix(socket_);
    int adminFd = fd >= 0 ? ConnectUnix(admin()) : -1;
    if (fd >= 0) close(fd);
    if (adminFd >= 0) {
      close(adminFd);
      return true;
    }
    usleep(5000);
  }
  return false;
#endif
}

// A second call returns the remembered result. A normal end gives the exit code, a signal 128 plus
// its number, so SIGKILL gives 137. The -1 from WaitChild is tested first because it is no wait
// status to decode.
int RouterProcess::Stop(int sig) {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, sig);
  int status = WaitChild(pid_, 10000 * SlowFactor());
  pid_ = -1;
  exitStatus_ = status == -1          ? -1
                : WIFEXITED(status)   ? WEXITSTATUS(status)
                : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                      : -1;
  return exitStatus_;
}

long RouterProcess::RssKiB() const {
  return RssKb(pid_);
}

int RouterProcess::RunToEnd(const std::vector<std::string> &extra,
                            const std::string &logPath, std::string *output) {
#ifndef CORVANE_RAREROZ_PATH
  (void)extra;
  (void)logPath;
  output->clear();
  return -1;
#else
  std::vector<std::string> args = {CORVANE_RAREROZ_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  // Spawn appends, so output of an earlier run would otherwise be mixed into this one.
  unlink(logPath.c_str());
  pid_t pid = Spawn(args, logPath);
  int status = WaitChild(pid, 5000 * SlowFactor());
  *output = ReadFile(logPath);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

std::string AdminRequest(const std::string &path, const std::string &line) {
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
    // The answer ends when the peer closes or stays silent this long; what has come by then is
    // returned, complete or not.
    if (poll(&p, 1, 3000 * SlowFactor()) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

namespace {

// The line of status that begins with prefix, or false.
bool FindLine(const std::string &status, const std::string &prefix,
              std::string *line) {
  // The first match wins, and a prefix may end inside a word: "module id=5" also matches a line
  // for id=50.
  std::istringstream lines(status);
  while (std::getline(lines, *line))
    if (line->compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

// The text after " key=" on line, up to the next blank, or false.
bool FindValue(const std::string &line, const std::string &key,
               std::string *value) {
  // The leading blank keeps "id" from matching inside "pid=". A key at the very start of a line is
  // therefore not found.
  std::string needle = " " + key + "=";
  size_t k = line.find(needle);
  if (k == std::string::npos) return false;
  size_t v = k + needle.size();
  size_t e = line.find(' ', v);
  *value = line.substr(v, e == std::string::npos ? std::string::npos : e - v);
  return true;
}

}  // namespace

// Gives -1 when the line or key is missing, while a value that is not a number reads as 0.
long long StatusValue(const std::string &status, const std::string &prefix,
                      const std::string &key) {
  std::string line, value;
  if (!FindLine(status, prefix, &line) || !FindValue(line, key, &value))
    return -1;
  return atoll(value.c_str());
}

std::string StatusText(const std::string &status, const std::string &prefix,
                       const std::string &key) {
  std::string line, value;
  if (!FindLine(status, prefix, &line)) return "<no line>";
  if (!FindValue(line, key, &value)) return "<no key>";
  return value;
}

// A missing key reads as 0, so after a failed query this looks like a true zero; the ok flag tells
// them apart.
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

// Splits each line into a first word and key=value fields: "module id=52 drop_queue_full=3"
// becomes modules[52] with drop_queue_full 3. Only the "end" line sets ok, so an answer cut short
// can leave some values without it.
Status QueryStatus(const std::string &adminPath) {
  Status st;
  std::string text = AdminRequest(adminPath, "status");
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
      fields[w[i].substr(0, eq)] = strtoll(w[i].c_str() + eq + 1, nullptr, 10);
    }
    if (w[0] == "router")
      st.router = fields;
    else if (w[0] == "module")
      st.modules[static_cast<int>(fields["id"])] = fields;
  }
  return st;
}

// Counts entries in Linux's /proc, leaving out "." and ".."; -1 if the process cannot be
// inspected.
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
  // Output still buffered would be copied into the child and printed twice if fn leaves through
  // exit, which flushes it.
  fflush(nullptr);
  pid_t pid = fork();
  // fn works on a copy of the parent's memory, so its changes do not come back. _exit keeps the
  // child from running the test program's exit handlers.
  if (pid == 0) _exit(fn(arg));
  return pid;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like, or -1. At the deadline
// the child is killed and reaped, so no process is left behind.
int WaitChild(pid_t pid, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int status;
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

int AsNobody(const std::function<int()> &body, std::vector<gid_t> groups) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last: once it is given up, the process may no longer change its groups.
    // Exit code 100 marks a failed change, so body should not return it.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace harness
