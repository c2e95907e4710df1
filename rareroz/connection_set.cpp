/*
 * Carries connections from creation to release, ending them in two steps. Add allocates one, has
 * epoll watch it and puts it on the open list; Retire closes its descriptor and moves it to the
 * graveyard, whose memory FreeClosed releases later.
 */
#include "connection_set.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "router_io.h"

namespace rareroz {

namespace {

// No destructor runs for calloc'd memory, so what the fields own is released first.
void Free(Connection *c) {
  c->input.in.Clear();
  c->output.out.Clear();
  c->output.held.Clear();
  c->cred.groups.Release();
  free(c);
}

}  // namespace

Connection *ConnectionSet::Add(int fd, int kind, int64_t now,
                               bool *watchFailed) {
  *watchFailed = false;
  Connection *c = static_cast<Connection *>(calloc(1, sizeof(Connection)));
  if (c == nullptr) return nullptr;
  c->fd = fd;
  c->kind = kind;
  // The zeros from calloc would read as root.
  c->cred.uid = static_cast<uid_t>(-1);
  c->cred.gid = static_cast<gid_t>(-1);
  // 0 is a valid piece index, so -1 marks an empty chain.
  c->output.pieceHead = c->output.pieceTail = -1;
  c->acceptedAt = now;
  c->output.events = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = c;
  if (routerIo.epollCtl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // free may change errno, which the caller reads.
    int err = errno;
    *watchFailed = true;
    free(c);
    errno = err;
    return nullptr;
  }
  open_.PushFront(c);
  if (kind == kBus) {
    ++busCount_;
  } else {
    ++adminCount_;
  }
  return c;
}

void ConnectionSet::Retire(Connection *c) {
  c->dead = true;
  if (c->kind == kBus) {
    --busCount_;
  } else {
    --adminCount_;
  }
  routerIo.epollCtl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  c->fd = -1;
  // Both lists use the same link, so c must leave one before joining the other.
  open_.Remove(c);
  graveyard_.PushFront(c);
}

void ConnectionSet::FreeClosed() {
  while (Connection *c = graveyard_.PopFront()) Free(c);
}

}  // namespace rareroz
