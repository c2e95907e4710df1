// Whole transfers and waits on the link descriptor.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "corvane.h"
#include "peer/link_io.h"

namespace {

int SystemSelect(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                 struct timeval *timeout) {
  return select(nfds, readfds, writefds, exceptfds, timeout);
}

}  // namespace

LinkIo linkIo = {read,   send,    SystemSelect, poll,          sendmsg,
                 socket, connect, eventfd,      pthread_create};

namespace {

// The shared shape of ReadFull and WriteFull; transfer moves up to n bytes
// at offset done and returns what the system call returned.
template <typename Transfer>
int TransferFull(int fd, size_t count, Transfer transfer) {
  if (fd == 0 || count == 0) return 0;
  if (count > static_cast<size_t>(INT32_MAX)) return -1;  // not reportable
  size_t done = 0;
  bool retried = false;
  while (done < count) {
    ssize_t n = transfer(done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      retried = false;
      continue;
    }
    if (n == 0) return -1;
    if ((errno == EINTR || errno == EAGAIN) && !retried) {
      retried = true;
      continue;
    }
    return -1;
  }
  return static_cast<int>(count);
}

// timeoutMs < 0 waits without a limit.
bool WaitFd(int fd, bool forWrite, int timeoutMs) {
  if (fd >= 0 && fd < FD_SETSIZE) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    struct timeval *timeout = timeoutMs < 0 ? nullptr : &limit;
    // The result is not looked at: a set still holding fd is the answer. A
    // select() that failed leaves the set as it was, so the caller goes on
    // to the transfer and learns the failure there; one that timed out has
    // emptied it.
    if (forWrite) {
      select_with_restart(FD_SETSIZE, nullptr, &set, nullptr, timeout);
    } else {
      select_with_restart(fd + 1, &set, nullptr, nullptr, timeout);
    }
    return FD_ISSET(fd, &set);
  }
  // A fixed-size set cannot hold this descriptor.
  struct pollfd p = {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    rc = linkIo.poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // Any event, hang-up and error included, or a failed wait: go and see.
  return rc != 0;
}

}  // namespace

int ReadFull(int fd, void *buf, size_t count) {
  uint8_t *bytes = static_cast<uint8_t *>(buf);
  return TransferFull(fd, count, [&](size_t done, size_t left) {
    return linkIo.read(fd, bytes + done, left);
  });
}

int WriteFull(int fd, const void *buf, size_t count) {
  const uint8_t *bytes = static_cast<const uint8_t *>(buf);
  return TransferFull(fd, count, [&](size_t done, size_t left) {
    return linkIo.send(fd, bytes + done, left, MSG_NOSIGNAL);
  });
}

bool WaitReadable(int fd) {
  return WaitFd(fd, false, -1);
}
bool WaitWritable(int fd) {
  return WaitFd(fd, true, -1);
}
bool WaitWritableFor(int fd, int timeoutMs) {
  return WaitFd(fd, true, timeoutMs);
}

extern "C" int select_with_restart(int nfds, fd_set *readfds, fd_set *writefds,
                                   fd_set *exceptfds, struct timeval *timeout) {
  int rc;
  do {
    rc = linkIo.select(nfds, readfds, writefds, exceptfds, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}
