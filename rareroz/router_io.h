// The system calls of the router's bus path, behind one table.
//
// routerIo holds the calls that read, write, accept, change the epoll set
// and ask for a peer's groups. The router never changes it; tests point its
// members at scripted stand-ins (interrupted calls, short transfers, errors)
// before the router starts, in a process of their own.
#ifndef RAREROZ_ROUTER_IO_H
#define RAREROZ_ROUTER_IO_H

#include <stddef.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace rareroz {

struct RouterIo {
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*readv)(int fd, const struct iovec *iov, int count);
  ssize_t (*sendmsg)(int fd, const struct msghdr *msg, int flags);
  ssize_t (*send)(int fd, const void *buf, size_t count, int flags);
  int (*accept4)(int fd, struct sockaddr *addr, socklen_t *length, int flags);
  int (*epollCtl)(int epfd, int op, int fd, struct epoll_event *event);
  // The peer's supplementary groups (SO_PEERGROUPS), which old kernels do
  // not know.
  int (*getsockopt)(int fd, int level, int name, void *value,
                    socklen_t *length);
};

extern RouterIo routerIo;

}  // namespace rareroz

#endif  // RAREROZ_ROUTER_IO_H
