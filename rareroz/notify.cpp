/*
 * Tells the service manager, once, that the process is ready. The descriptor lives only for the
 * one datagram, and every failure ends in a warning or a silent return, so the caller has nothing
 * to check.
 */
#include "notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "corvane.h"

namespace rareroz {

void NotifyReady() {
  const char *name = getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return;
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t length = strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof addr.sun_path) {
    AppTrace(TRACE_WARN, "NOTIFY_SOCKET %s is not a socket address\n", name);
    return;
  }
  memcpy(addr.sun_path, name, length);
  // An abstract name has no terminating NUL: its length is all there is.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // Counted from the start of the structure: "/abc" adds 5 bytes to the offset of sun_path, its
  // NUL included, while "@abc" adds 4, because a further zero byte would become part of an
  // abstract name.
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                             length + (name[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    AppTrace(TRACE_WARN, "NOTIFY_SOCKET: socket: %s\n", strerror(errno));
    return;
  }
  static const char kReady[] = "READY=1";
  if (sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr *>(&addr), addrLen) < 0) {
    AppTrace(TRACE_WARN, "NOTIFY_SOCKET %s: %s\n", name, strerror(errno));
  }
  close(fd);
}

}  // namespace rareroz
