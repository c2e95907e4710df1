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

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline (-1 deadline: no limit), at most cap.
int WaitSlice(int64_t deadline, int cap) {
  if (deadline < 0) return cap;
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left < cap ? static_cast<int>(left) : cap;
}

bool WriteAll(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Answers of the status request are a few hundred bytes per module; a
// router that sends more than this is not answering the request.
constexpr size_t kMaxStatusBytes = 4u << 20;

}  // namespace

int ConnectUnix(const std::string &path, int timeout_ms, int *err_no) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *err_no = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err_no = errno;
    return -1;
  }
  int64_t deadline = NowMs() + timeout_ms;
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
        *err_no = ETIMEDOUT;
        return -1;
      }
      usleep(20000);
      continue;
    }
    if (e != EINPROGRESS) {
      close(fd);
      *err_no = e;
      return -1;
    }
    struct pollfd pfd = {fd, POLLOUT, 0};
    int r;
    do {
      r = poll(&pfd, 1, WaitSlice(deadline, timeout_ms));
    } while (r < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    if (r == 0)
      soerr = ETIMEDOUT;
    else if (r < 0)
      soerr = errno;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0)
      soerr = errno;
    if (soerr != 0) {
      close(fd);
      *err_no = soerr;
      return -1;
    }
    break;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool ReadExact(int fd, uint8_t *buf, size_t len, int timeout_ms,
               const volatile sig_atomic_t *stop, int *err_no) {
  int64_t deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
  size_t done = 0;
  while (done < len) {
    if (stop != nullptr && *stop) {
      *err_no = EINTR;
      return false;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, WaitSlice(deadline, 200));
    if (r < 0) {
      if (errno == EINTR) continue;
      *err_no = errno;
      return false;
    }
    if (r == 0) {
      if (deadline >= 0 && NowMs() >= deadline) {
        *err_no = ETIMEDOUT;
        return false;
      }
      continue;
    }
    ssize_t n = read(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *err_no = errno;
      return false;
    }
    if (n == 0) {
      *err_no = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FetchStatusText(const std::string &admin_path, int timeout_ms,
                     std::string *text, std::string *error, int *err_no) {
  int fd = ConnectUnix(admin_path, timeout_ms, err_no);
  if (fd < 0) {
    *error = "cannot reach the admin socket " + admin_path + ": " +
             strerror(*err_no);
    return false;
  }
  int64_t deadline = NowMs() + timeout_ms;
  text->clear();
  bool ok = WriteAll(fd, "status\n", 7);
  if (!ok) {
    *err_no = errno;
    *error = "cannot send to the admin socket " + admin_path + ": " +
             strerror(*err_no);
  }
  while (ok) {
    // The answer is complete at its "end" line; the router closes then.
    if (text->size() >= 4 && (text->compare(0, 4, "end\n") == 0 ||
                              text->find("\nend\n") != std::string::npos))
      break;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, WaitSlice(deadline, timeout_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err_no = r == 0 ? ETIMEDOUT : errno;
      *error = "the router does not answer on its admin socket " + admin_path;
      ok = false;
      break;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // closed: what came is the answer
    if (text->size() + static_cast<size_t>(n) > kMaxStatusBytes) {
      *err_no = EMSGSIZE;
      *error = "the router's status answer is too long";
      ok = false;
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

int OpenMonitor(const std::string &admin_path, int timeout_ms,
                std::string *error) {
  int err_no = 0;
  int fd = ConnectUnix(admin_path, timeout_ms, &err_no);
  if (fd < 0) {
    *error =
        "cannot reach the admin socket " + admin_path + ": " + strerror(err_no);
    return -1;
  }
  uint8_t greeting[sizeof kMonitorGreeting];
  if (!WriteAll(fd, "monitor\n", 8)) {
    *error = "cannot send to the admin socket " + admin_path + ": " +
             strerror(errno);
    close(fd);
    return -1;
  }
  if (!ReadExact(fd, greeting, sizeof greeting, timeout_ms, nullptr, &err_no)) {
    *error =
        err_no == ETIMEDOUT
            ? "the router does not answer on its admin socket " + admin_path
            : "the router refused the monitor request on " + admin_path;
    close(fd);
    return -1;
  }
  if (memcmp(greeting, kMonitorGreeting, sizeof greeting) != 0) {
    *error = "the router refused the monitor request on " + admin_path;
    close(fd);
    return -1;
  }
  return fd;
}

bool DecodeMonitorRecordHead(const uint8_t *b, MonitorRecordHead *out,
                             std::string *error) {
  auto be32 = [](const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 |
           static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
  };
  const uint8_t *frame = b + kMonitorRecordHeaderSize;
  if (frame[0] != 0xDE || frame[1] != 0x6F) {
    *error = "the monitor stream lost its framing (bad magic)";
    return false;
  }
  uint32_t msg_len = be32(frame + 4);
  if (msg_len > kMaxMonitorPayload) {
    *error = "the monitor stream announces a frame of " +
             std::to_string(msg_len) + " payload bytes";
    return false;
  }
  out->sec = be32(b);
  out->usec = be32(b + 4);
  out->lost = be32(b + 8);
  out->msg_len = msg_len;
  return true;
}
