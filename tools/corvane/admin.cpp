#include "admin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

// Monotonic time keeps the deadlines right when the wall clock is set. The seconds are widened
// before the multiplication, which could overflow a 32-bit time_t.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline (-1 deadline: no limit), at most cap.
int WaitSlice(int64_t deadline, int cap) {
  // With a cap of 200, 500 ms left gives 200 and 50 ms left gives 50. A deadline that has passed
  // gives 0, which makes poll return at once.
  if (deadline < 0) return cap;
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left < cap ? static_cast<int>(left) : cap;
}

// Answers of the status request are a few hundred bytes per module; a
// router that sends more than this is not answering the request.
constexpr size_t kMaxStatusBytes = 4u << 20;

// The newline before "end" keeps a line such as "backend" from matching; the first test covers an
// answer that is nothing but the end line.
bool StatusComplete(const TextBuffer &text) {
  return strncmp(text.Str(), "end\n", 4) == 0 ||
         strstr(text.Str(), "\nend\n") != nullptr;
}

}  // namespace

bool WriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process. A send may take only part of the data, so the loop goes on with the rest.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The socket is non-blocking only while connecting, so that a router that does not accept cannot
// hang the tool. Here timeoutMs has no "no limit" value, unlike in ReadExact.
int ConnectUnix(const char *path, int timeoutMs, int *errNo) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t pathLength = strlen(path);
  // A path as long as sun_path is refused too: one byte must remain for the terminating zero,
  // which the memset above supplies.
  if (pathLength == 0 || pathLength >= sizeof addr.sun_path) {
    *errNo = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, pathLength);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *errNo = errno;
    return -1;
  }
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) ==
        0)
      break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The listener's backlog is full: a router that does not accept.
      if (NowMs() >= deadline) {
        close(fd);
        *errNo = ETIMEDOUT;
        return -1;
      }
      // poll cannot wait for room in the backlog, so the connect is tried again every 20 ms until
      // the deadline.
      usleep(20000);
      continue;
    }
    if (e != EINPROGRESS) {
      close(fd);
      *errNo = e;
      return -1;
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&pfd, 1, WaitSlice(deadline, timeoutMs));
    } while (r < 0 && errno == EINTR);
    // POLLOUT also appears when a connect has failed; SO_ERROR tells the two apart. All three ways
    // to fail end up in soError, so one branch closes the socket.
    int soError = 0;
    socklen_t soErrorLength = sizeof soError;
    if (r == 0)
      soError = ETIMEDOUT;
    else if (r < 0)
      soError = errno;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soErrorLength) !=
             0)
      soError = errno;
    if (soError != 0) {
      close(fd);
      *errNo = soError;
      return -1;
    }
    break;
  }
  // Back to blocking mode: WriteAll takes EAGAIN for a failure and does not wait for buffer space.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool ReadExact(int fd, uint8_t *buffer, size_t length, int timeoutMs,
               const volatile sig_atomic_t *stop, int *errNo) {
  int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  size_t done = 0;
  while (done < length) {
    if (stop != nullptr && *stop) {
      *errNo = EINTR;
      return false;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    // Waits in slices of at most 200 ms so that *stop is seen even if the signal came just before
    // poll. An empty slice is therefore a time-out only once the deadline has passed.
    int r = poll(&pfd, 1, WaitSlice(deadline, 200));
    if (r < 0) {
      if (errno == EINTR) continue;
      *errNo = errno;
      return false;
    }
    if (r == 0) {
      if (deadline >= 0 && NowMs() >= deadline) {
        *errNo = ETIMEDOUT;
        return false;
      }
      continue;
    }
    ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *errNo = errno;
      return false;
    }
    if (n == 0) {
      *errNo = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FetchStatusText(const char *adminPath, int timeoutMs, TextBuffer *text,
                     TextBuffer *error, int *errNo) {
  int fd = ConnectUnix(adminPath, timeoutMs, errNo);
  if (fd < 0) {
    error->Set("");
    error->AddFormat("cannot reach the admin socket %s: %s", adminPath,
                     strerror(*errNo));
    return false;
  }
  // The reply gets its own full timeoutMs, counted from the end of the connect.
  int64_t deadline = NowMs() + timeoutMs;
  text->Clear();
  bool ok = WriteAll(fd, "status\n", 7);
  // errno is saved first, because building the message may change it.
  if (!ok) {
    *errNo = errno;
    error->Set("");
    error->AddFormat("cannot send to the admin socket %s: %s", adminPath,
                     strerror(*errNo));
  }
  while (ok) {
    // The answer is complete at its "end" line; the router closes then.
    if (StatusComplete(*text)) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, WaitSlice(deadline, timeoutMs));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *errNo = r == 0 ? ETIMEDOUT : errno;
      error->Set("the router does not answer on its admin socket ");
      error->Add(adminPath);
      ok = false;
      break;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // closed: what came is the answer
    if (text->Length() + static_cast<size_t>(n) > kMaxStatusBytes) {
      *errNo = EMSGSIZE;
      error->Set("the router's status answer is too long");
      ok = false;
      break;
    }
    text->Add(chunk, static_cast<size_t>(n));
  }
  close(fd);
  // Failed appends are not checked in the loop; Lost() reports them here, so a cut answer is not
  // returned as complete.
  if (ok && text->Lost()) {
    *errNo = ENOMEM;
    error->Set(kOutOfMemory);
    ok = false;
  }
  return ok;
}

int OpenMonitor(const char *adminPath, int timeoutMs, bool events,
                TextBuffer *error) {
  int errNo = 0;
  int fd = ConnectUnix(adminPath, timeoutMs, &errNo);
  if (fd < 0) {
    error->Set("");
    error->AddFormat("cannot reach the admin socket %s: %s", adminPath,
                     strerror(errNo));
    return -1;
  }
  uint8_t greeting[CORVANE_MONITOR_GREETING_SIZE];
  const char *request = events ? "monitor events\n" : "monitor\n";
  const char *expected =
      events ? CORVANE_MONITOR_EVENTS_GREETING : CORVANE_MONITOR_GREETING;
  if (!WriteAll(fd, request, strlen(request))) {
    error->Set("");
    error->AddFormat("cannot send to the admin socket %s: %s", adminPath,
                     strerror(errno));
    close(fd);
    return -1;
  }
  if (!ReadExact(fd, greeting, sizeof greeting, timeoutMs, nullptr, &errNo) ||
      memcmp(greeting, expected, sizeof greeting) != 0) {
    error->Set(errNo == ETIMEDOUT
                   ? "the router does not answer on its admin socket "
                   : "the router refused the monitor request on ");
    error->Add(adminPath);
    close(fd);
    return -1;
  }
  return fd;
}

bool DecodeMonitorRecordHead(const uint8_t *b, MonitorRecordHead *out,
                             TextBuffer *error) {
  const uint8_t *frame = b + kMonitorRecordHeaderSize;
  if (frame[0] != CORVANE_WIRE_MAGIC0 || frame[1] != CORVANE_WIRE_MAGIC1) {
    error->Set("the monitor stream lost its framing (bad magic)");
    return false;
  }
  uint32_t msgLen = corvane_get_be32(frame + CORVANE_WIRE_MSG_LEN);
  if (msgLen > kMaxMonitorPayload) {
    error->Set("");
    error->AddFormat("the monitor stream announces a frame of %u payload bytes",
                     msgLen);
    return false;
  }
  out->sec = corvane_get_be32(b + CORVANE_MONITOR_SEC);
  out->usec = corvane_get_be32(b + CORVANE_MONITOR_USEC);
  out->lost = corvane_get_be32(b + CORVANE_MONITOR_LOST);
  out->msgLen = msgLen;
  return true;
}
