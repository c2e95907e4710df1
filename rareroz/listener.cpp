#include "listener.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rareroz {

namespace {

bool FillAddress(const std::string &path, sockaddr_un *addr,
                 std::string *error) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    *error = "socket path '" + path + "' is empty or longer than " +
             std::to_string(sizeof addr->sun_path - 1) + " bytes";
    return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// Whether a process accepts connections on the socket file at addr.
// A file nobody listens on refuses the connection; a listener whose backlog
// is full answers EAGAIN, and is alive.
int ProbeListener(const sockaddr_un &addr, bool *alive) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc = connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  int err = errno;
  close(s);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    *alive = true;
    return 0;
  }
  if (err == ECONNREFUSED || err == ENOENT) {
    *alive = false;
    return 0;
  }
  errno = err;
  return -1;
}

}  // namespace

int OpenListener(const std::string &path, mode_t mode, gid_t group, dev_t *dev,
                 ino_t *ino, std::string *error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return -1;

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket; not touching it";
      return -1;
    }
    bool alive = false;
    if (ProbeListener(addr, &alive) != 0) {
      *error = "cannot check socket " + path + ": " + strerror(errno);
      return -1;
    }
    if (alive) {
      *error = "another rareroz is already running on " + path;
      return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove stale socket " + path + ": " + strerror(errno);
      return -1;
    }
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + strerror(errno);
    return -1;
  }
  // Nobody may connect before the mode is set: bind owner-only, then widen.
  mode_t oldMask = umask(0177);
  int rc = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  int err = errno;
  umask(oldMask);
  if (rc != 0) {
    *error = "cannot bind " + path + ": " + strerror(err);
    close(fd);
    return -1;
  }
  auto fail = [&](const std::string &what) {
    *error = what + " " + path + ": " + strerror(errno);
    unlink(path.c_str());
    close(fd);
    return -1;
  };
  if (group != static_cast<gid_t>(-1) &&
      chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
    return fail("cannot set the group of");
  if (chmod(path.c_str(), mode) != 0) return fail("cannot set the mode of");
  if (listen(fd, SOMAXCONN) != 0) return fail("cannot listen on");
  if (stat(path.c_str(), &st) != 0) return fail("cannot stat");
  *dev = st.st_dev;
  *ino = st.st_ino;
  return fd;
}

void RemoveListener(const std::string &path, dev_t dev, ino_t ino) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
    unlink(path.c_str());
}

}  // namespace rareroz
