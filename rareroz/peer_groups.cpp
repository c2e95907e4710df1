#include "peer_groups.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "router_io.h"

namespace rareroz {

namespace {

// The most of a status file read: its Groups line alone may be some 700 KB
// (65536 groups).
constexpr size_t kStatusLimit = 1u << 20;

// /proc/PID/status, whole and NUL-terminated, in a buffer the caller frees;
// NULL when it cannot be read.
char *ReadStatus(pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t size = 0;
  size_t room = 4096;
  char *text = static_cast<char *>(malloc(room));
  while (text != nullptr) {
    if (size + 1 == room) {
      char *grown = room < kStatusLimit
                        ? static_cast<char *>(realloc(text, room * 2))
                        : nullptr;
      if (grown == nullptr) {
        free(text);
        text = nullptr;
        break;
      }
      text = grown;
      room *= 2;
    }
    ssize_t n = read(fd, text + size, room - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(text);
      text = nullptr;
      break;
    }
    if (n == 0) {
      text[size] = '\0';
      break;
    }
    size += static_cast<size_t>(n);
  }
  close(fd);
  return text;
}

// The value of the line "name:\t..." of the status text, or NULL.
const char *Field(const char *text, const char *name) {
  size_t len = strlen(name);
  for (const char *line = text; *line != '\0';) {
    if (strncmp(line, name, len) == 0 && line[len] == ':')
      return line + len + 1;
    const char *next = strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return nullptr;
}

// Reads the next decimal number of the line at *p; false at its end.
bool NextNumber(const char **p, unsigned long *value) {
  const char *s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  if (*s < '0' || *s > '9') return false;
  char *end;
  errno = 0;
  *value = strtoul(s, &end, 10);
  if (errno != 0) return false;
  *p = end;
  return true;
}

// Whether the Uid or Gid line ("real effective saved fs") has the given
// effective id.
bool EffectiveIdIs(const char *line, unsigned long id) {
  unsigned long real, effective;
  return line != nullptr && NextNumber(&line, &real) &&
         NextNumber(&line, &effective) && effective == id;
}

}  // namespace

int ProcPeerGroups(const struct ucred &peer, gid_t *groups, int max) {
  if (peer.pid <= 0) return -1;
  char *text = ReadStatus(peer.pid);
  if (text == nullptr) return -1;
  int count = -1;
  const char *list = Field(text, "Groups");
  if (EffectiveIdIs(Field(text, "Uid"), peer.uid) &&
      EffectiveIdIs(Field(text, "Gid"), peer.gid) && list != nullptr) {
    count = 0;
    unsigned long group;
    while (NextNumber(&list, &group)) {
      if (count < max) groups[count] = static_cast<gid_t>(group);
      ++count;
    }
  }
  free(text);
  return count;
}

int PeerGroups(int fd, const struct ucred &peer, gid_t *groups, int max) {
  socklen_t len =
      static_cast<socklen_t>(static_cast<size_t>(max) * sizeof(gid_t));
  // Too little room is ERANGE, with the length needed.
  if (routerIo.getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &len) == 0 ||
      errno == ERANGE) {
    return static_cast<int>(len / sizeof(gid_t));
  }
  if (errno != ENOPROTOOPT) return -1;
  return ProcPeerGroups(peer, groups, max);
}

}  // namespace rareroz
