/*
 * Creates a listening Unix stream socket at a path and later removes its file. OpenListener fills
 * the address, probes whatever socket already lies at the path, unlinks it only when nobody
 * answers there, then binds, sets group and mode, and listens. The caller keeps the device and
 * inode numbers it gets back for RemoveListener, which uses them to tell this file from one
 * created later at the same path.
 */
#include "listener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rareroz {

namespace {

bool FillAddress(const char *path, sockaddr_un *addr, ByteBuffer *error) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  size_t length = strlen(path);
  // Equal length is refused too, so the zeroed buffer keeps a final NUL: with Linux's 108-byte
  // sun_path, 107 characters pass and 108 do not.
  if (length == 0 || length >= sizeof addr->sun_path) {
    error->AppendFormat("socket path '%s' is empty or longer than %zu bytes",
                        path, sizeof addr->sun_path - 1);
    return false;
  }
  memcpy(addr->sun_path, path, length);
  return true;
}

// Whether a process accepts connections on the socket file at addr.
// A file nobody listens on refuses the connection; a listener whose backlog
// is full answers EAGAIN, and is alive.
int ProbeListener(const sockaddr_un &addr, bool *alive) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc = connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(s);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    *alive = true;
    return 0;
  }
  // ENOENT means the file vanished after the caller's lstat; the unlink that follows tolerates the
  // same case.
  if (err == ECONNREFUSED || err == ENOENT) {
    *alive = false;
    return 0;
  }
  errno = err;
  return -1;
}

}  // namespace

int OpenListener(const char *path, mode_t mode, gid_t group, dev_t *dev,
                 ino_t *ino, ByteBuffer *error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return -1;

  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error->AppendFormat("%s exists and is not a socket; not touching it",
                          path);
      return -1;
    }
    bool alive = false;
    if (ProbeListener(addr, &alive) != 0) {
      error->AppendFormat("cannot check socket %s: %s", path, strerror(errno));
      return -1;
    }
    if (alive) {
      error->AppendFormat("another rareroz is already running on %s", path);
      return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
      error->AppendFormat("cannot remove stale socket %s: %s", path,
                          strerror(errno));
      return -1;
    }
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error->AppendFormat("cannot create a socket: %s", strerror(errno));
    return -1;
  }
  // Nobody may connect before the mode is set: bind owner-only, then widen.
  mode_t oldMask = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  int err = errno;
  // The mask belongs to the whole process, so it is restored at once, whether or not bind
  // succeeded.
  umask(oldMask);
  if (rc != 0) {
    error->AppendFormat("cannot bind %s: %s", path, strerror(err));
    close(fd);
    return -1;
  }
  const char *failed = nullptr;
  // The group is set before the mode is widened, otherwise the old group would briefly hold the
  // new rights. The chain stops at the first failure, which leaves errno for the message below.
  if (group != static_cast<gid_t>(-1) &&
      chown(path, static_cast<uid_t>(-1), group) != 0) {
    failed = "cannot set the group of";
  } else if (chmod(path, mode) != 0) {
    failed = "cannot set the mode of";
  } else if (listen(fd, SOMAXCONN) != 0) {
    failed = "cannot listen on";
  } else if (stat(path, &st) != 0) {
    failed = "cannot stat";
  }
  if (failed != nullptr) {
    // Formatted before unlink and close, as either may change errno.
    error->AppendFormat("%s %s: %s", failed, path, strerror(errno));
    unlink(path);
    close(fd);
    return -1;
  }
  *dev = st.st_dev;
  *ino = st.st_ino;
  return fd;
}

void RemoveListener(const char *path, dev_t dev, ino_t ino) {
  struct stat st;
  if (lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
    unlink(path);
}

}  // namespace rareroz
