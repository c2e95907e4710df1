/*
 * Takes over listening sockets that a service manager opened before starting this process, as
 * three environment variables describe them. TakePassedSockets first checks that the variables
 * name this pid, then walks the descriptors in order, matches each to a name and has AdoptSocket
 * check and prepare it before its number is stored. The variables are removed once the list for
 * this pid has been accepted in full.
 */
#include "activation.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "text.h"

namespace rareroz {

namespace {

constexpr int kFirstPassedFd = 3;
// The router listens on two sockets; a longer list is a fault of the unit.
constexpr uint64_t kMaxPassed = 2;

void ForgetVariables() {
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
}

// Checks that fd is a listening UNIX stream socket and readies it for the
// router's loop.
bool AdoptSocket(int fd, const char *name, ByteBuffer *error) {
  int domain = 0, type = 0, listening = 0;
  // getsockopt reads len as the buffer's size and writes back the size used, so it is set again
  // before each call.
  socklen_t len = sizeof domain;
  bool ok = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0;
  len = sizeof type;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  len = sizeof listening;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0;
  if (!ok || domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
    error->AppendFormat(
        "passed descriptor %d (%s) is not a listening UNIX stream socket", fd,
        name);
    return false;
  }
  // Both flag words are read first and written back with one bit added, which keeps the flags
  // already set. Without O_NONBLOCK, an accept with no client waiting could block the whole loop.
  int fdFlags = fcntl(fd, F_GETFD);
  int flFlags = fcntl(fd, F_GETFL);
  if (fdFlags < 0 || flFlags < 0 ||
      fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
      fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) != 0) {
    error->AppendFormat("passed descriptor %d (%s): %s", fd, name,
                        strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool TakePassedSockets(PassedSockets *sockets, ByteBuffer *error) {
  const char *pidText = getenv("LISTEN_PID");
  uint64_t pid = 0, count = 0;
  if (pidText == nullptr || !ParseUnsigned(pidText, UINT32_MAX, &pid) ||
      pid != static_cast<uint64_t>(getpid()))
    return true;
  const char *countText = getenv("LISTEN_FDS");
  const char *names = getenv("LISTEN_FDNAMES");
  if (countText == nullptr || !ParseUnsigned(countText, UINT32_MAX, &count) ||
      count > kMaxPassed) {
    error->AppendFormat("LISTEN_FDS '%s' is not 0, 1 or 2",
                        countText != nullptr ? countText : "");
    return false;
  }
  if (count == 0) {
    ForgetVariables();
    return true;
  }
  TextSpan rest = SplitStart(names != nullptr ? names : "");
  for (uint64_t i = 0; i < count; ++i) {
    int fd = kFirstPassedFd + static_cast<int>(i);
    // Without names, the order tells them apart.
    TextSpan name = SplitStart(i == 0 ? "bus" : "admin");
    // With LISTEN_FDNAMES set, its next entry replaces the default name; a count of 2 with just
    // 'bus' fails here on the second round.
    if (names != nullptr && !SplitNext(&rest, ':', &name)) {
      error->AppendFormat("LISTEN_FDNAMES '%s' names fewer than %u sockets",
                          names, static_cast<unsigned>(count));
      return false;
    }
    int *slot = nullptr;
    const char *what = nullptr;
    if (name.Equals("bus")) {
      slot = &sockets->bus;
      what = "bus";
    } else if (name.Equals("admin")) {
      slot = &sockets->admin;
      what = "admin";
    } else {
      error->AppendFormat(
          "passed descriptor %d is named '%.*s', not 'bus' or 'admin'", fd,
          static_cast<int>(name.length), name.data);
      return false;
    }
    // Slots start at -1, so 0 or more means the name was used before: 'bus:bus' fails at
    // descriptor 4.
    if (*slot >= 0) {
      error->AppendFormat("two passed descriptors are named '%.*s'",
                          static_cast<int>(name.length), name.data);
      return false;
    }
    if (!AdoptSocket(fd, what, error)) return false;
    *slot = fd;
  }
  // A name left over means that count and names disagree, as with 'bus:admin' and a count of 1.
  TextSpan extra;
  if (names != nullptr && SplitNext(&rest, ':', &extra)) {
    error->AppendFormat("LISTEN_FDNAMES '%s' names more than %u sockets", names,
                        static_cast<unsigned>(count));
    return false;
  }
  ForgetVariables();
  return true;
}

}  // namespace rareroz
