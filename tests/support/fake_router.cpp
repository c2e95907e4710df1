#include "fake_router.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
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

#include <chrono>
#include <exception>

#include <gtest/gtest.h>

#include "corvane.h"
#include "peer/peer_state.h"

namespace corvane_test {

namespace {

std::string MakeTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return "/tmp";
  }
  return buf.data();
}

uint32_t Be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

double NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

// The condition is tested before the clock, so even a timeout of 0 gives it one try.
bool WaitUntil(int timeoutMs, const std::function<bool()> &done) {
  double end = NowMs() + timeoutMs;
  while (!done()) {
    if (NowMs() > end) return false;
    usleep(2000);
  }
  return true;
}

int QueuedMessages() {
  int count = 0;
  sem_getvalue(&rxQueue.available, &count);
  return count;
}

// Each search starts where the last match ended, so a repeated line needs a second occurrence. A
// missing line leaves the position alone, and later lines are still checked.
void ExpectLinesInOrder(const std::string &text,
                        const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &line : lines) {
    size_t found = text.find(line, at);
    EXPECT_NE(std::string::npos, found) << line << " in\n" << text;
    if (found != std::string::npos) at = found + line.size();
  }
}

FakeRouter::FakeRouter(bool listen) {
  dir_ = MakeTempDir();
  path_ = dir_ + "/bus.sock";
  // The pipe must exist before Listen starts the thread, because Serve polls its read end.
  if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
  if (listen) Listen();
}

void FakeRouter::Listen() {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << path_ << ": " << strerror(errno);
  }
  thread_ = std::thread([this] { Serve(); });
}

// Serve blocks in poll without a timeout, so the byte in the pipe is what wakes it. Joining comes
// before the descriptors are closed and conns_ is walked without the lock.
FakeRouter::~FakeRouter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (wake_[1] >= 0) {
    ssize_t n = write(wake_[1], "x", 1);
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  for (Conn &c : conns_) {
    if (c.fd >= 0) close(c.fd);
  }
  if (listenFd_ >= 0) close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

void FakeRouter::ScriptReplies(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(replies);
  scriptPos_ = 0;
}

// The header is 12 bytes: two magic bytes, source, destination, then length and sequence number,
// both big-endian. A 258-byte payload gives the length bytes 0, 0, 1, 2.
Bytes FakeRouter::Frame(uint8_t src, uint8_t dst, const Bytes &payload,
                        uint32_t seq, uint8_t magic0, uint8_t magic1) {
  Bytes f = {magic0, magic1, src, dst};
  uint32_t len = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    f.push_back(static_cast<uint8_t>(len >> shift));
  }
  for (int shift = 24; shift >= 0; shift -= 8) {
    f.push_back(static_cast<uint8_t>(seq >> shift));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

bool FakeRouter::WriteAll(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void FakeRouter::Serve() {
  for (;;) {
    // The set is rebuilt every round: slot 0 is the wake pipe, slot 1 the listener, and slot k
    // from 2 on belongs to connection which[k - 2]. Closed peers are left out, or poll would
    // return at once for them forever.
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listenFd_, POLLIN, 0});
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i].fd >= 0 && !conns_[i].peerClosed) {
          fds.push_back({conns_[i].fd, POLLIN, 0});
          which.push_back(i);
        }
      }
    }
    // Polling happens with mu_ released, so test threads can inspect or send meanwhile.
    int rc = poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        conns_.emplace_back();
        conns_.back().fd = fd;
        cv_.notify_all();
      }
    }
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      size_t i = which[k - 2];
      uint8_t buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      Conn &c = conns_[i];
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        c.peerClosed = true;
      } else {
        c.in.insert(c.in.end(), buf, buf + n);
        HandleInput(c);
      }
      cv_.notify_all();
    }
  }
}

// Called with mu_ held: answers every complete registration request.
void FakeRouter::HandleInput(Conn &c) {
  // parsed marks the first unhandled byte, and in is never trimmed, so Received still returns
  // everything. With a 14-byte frame and 5 bytes of the next, parsed moves to 14 and the rest
  // waits for more input.
  while (c.in.size() - c.parsed >= 12) {
    const uint8_t *h = c.in.data() + c.parsed;
    uint32_t len = Be32(h + 4);
    if (c.in.size() - c.parsed - 12 < len) return;
    // The length test must precede h[12], since a frame without payload has no such byte.
    bool request = h[3] == 0 && len == 2 && h[12] == 0;
    c.parsed += 12 + len;
    if (!request) continue;
    ++requests_;
    Reply reply =
        scriptPos_ < script_.size() ? script_[scriptPos_++] : Success();
    if (!reply.bytes.empty())
      WriteAll(c.fd, reply.bytes.data(), reply.bytes.size());
    // shutdown keeps the descriptor number valid; Serve then reads end of stream and marks the
    // peer closed.
    if (reply.closeAfter) shutdown(c.fd, SHUT_RDWR);
  }
}

// Cuts bytes at the given sizes and sends the remainder last: 14 bytes with pieces 3 and 5 go out
// as 3, 5 and 6. The lock is held per piece, so a registration reply can fall between pieces but
// not inside one.
bool FakeRouter::Send(const Bytes &bytes, const std::vector<size_t> &pieces,
                      int pauseMs) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.empty()) return false;
    fd = conns_.back().fd;
  }
  size_t off = 0;
  for (size_t i = 0; i <= pieces.size() && off < bytes.size(); ++i) {
    size_t n = i < pieces.size() ? pieces[i] : bytes.size() - off;
    if (n > bytes.size() - off) n = bytes.size() - off;
    if (i > 0 && pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    bool ok;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ok = WriteAll(fd, bytes.data() + off, n);
    }
    if (!ok) return false;
    off += n;
  }
  return true;
}

void FakeRouter::CloseClient() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!conns_.empty()) shutdown(conns_.back().fd, SHUT_RDWR);
}

// done runs with mu_ held, so it must read the fields directly; calling a locking method such as
// Connections would lock the mutex twice.
bool FakeRouter::WaitFor(int timeoutMs, const std::function<bool()> &done) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool FakeRouter::WaitForConnections(size_t count, int timeoutMs) {
  return WaitFor(timeoutMs, [&] { return conns_.size() >= count; });
}

// Each of the two waits gets the full timeout, so the call can take twice timeoutMs. The first
// ensures that back() has an element.
bool FakeRouter::WaitForBytes(size_t count, int timeoutMs) {
  if (!WaitForConnections(1, timeoutMs)) return false;
  return WaitFor(timeoutMs, [&] { return conns_.back().in.size() >= count; });
}

bool FakeRouter::WaitForBytes(size_t conn, size_t count, int timeoutMs) {
  return WaitFor(timeoutMs, [&] {
    return conns_.size() > conn && conns_[conn].in.size() >= count;
  });
}

bool FakeRouter::WaitForPeerClose(size_t conn, int timeoutMs) {
  return WaitFor(timeoutMs, [&] {
    return conns_.size() > conn && conns_[conn].peerClosed;
  });
}

size_t FakeRouter::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

Bytes FakeRouter::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.empty() ? Bytes() : conns_.back().in;
}

Bytes FakeRouter::Received(size_t conn) {
  std::lock_guard<std::mutex> lock(mu_);
  return conn < conns_.size() ? conns_[conn].in : Bytes();
}

// Splits a copy of the stream by the length fields alone, without checking the magic bytes. An
// incomplete frame at the end is left out.
std::vector<Bytes> FakeRouter::ReceivedFrames(size_t conn) {
  Bytes in = Received(conn);
  std::vector<Bytes> frames;
  size_t at = 0;
  while (in.size() - at >= 12) {
    size_t size = 12 + Be32(in.data() + at + 4);
    if (in.size() - at < size) break;
    frames.emplace_back(in.begin() + static_cast<long>(at),
                        in.begin() + static_cast<long>(at + size));
    at += size;
  }
  return frames;
}

namespace {
std::string exitSocket;
std::string exitDir;
void RemoveAtExitNow() {
  unlink(exitSocket.c_str());
  rmdir(exitDir.c_str());
}
}  // namespace

// atexit takes a function without arguments, so the paths go through globals, and a later call
// replaces them. The handler runs on exit but not on _exit, which RunInChild uses.
void FakeRouter::RemoveAtExit() {
  exitSocket = path_;
  exitDir = dir_;
  atexit(RemoveAtExitNow);
}

size_t FakeRouter::RegistrationRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

TraceCapture::TraceCapture(uint32_t mask) {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/corvane-trace-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) close(fd);
  path_ = buf.data();
  InitTrace("test");
  SetTraceOpt(mask, TRACE_OUT_FILE, path_.c_str());
}

TraceCapture::~TraceCapture() {
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  unlink(path_.c_str());
}

std::string TraceCapture::Text() {
  // Flushes every open output stream, so trace text still buffered by stdio in this process
  // reaches the file before it is read.
  fflush(nullptr);
  std::string text;
  FILE *f = fopen(path_.c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

int TraceCapture::Count(const std::string &message) {
  std::string text = Text();
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) ==
            0) {
      ++count;
    }
    start = end + 1;
  }
  return count;
}

#if defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
// A child that calls exit ends with its status before the leak check, which
// would run in a copy of the parent whose other threads it cannot stop, and
// take what they hold in their registers for leaks.
void EndBeforeTheLeakCheck(int status, void *) {
  fflush(nullptr);
  _exit(status);
}
#endif

int RunInChild(const std::function<void()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // The child must never return into the test runner.
#if defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
    on_exit(EndBeforeTheLeakCheck, nullptr);
#endif
    try {
      body();
    } catch (const std::exception &e) {
      ADD_FAILURE() << "exception in child: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "exception in child";
    }
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace corvane_test
