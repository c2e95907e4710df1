// Listening sockets in the file system: a stale socket file left by a dead
// router is replaced, a live router is never displaced, and on stop only
// the file this process bound is removed.
#ifndef RAREROZ_LISTENER_H
#define RAREROZ_LISTENER_H

#include <sys/types.h>

#include "byte_buffer.h"

namespace rareroz {

// Binds and listens on path with the given mode (and group, unless it is
// -1). Returns the non-blocking descriptor and the file's identity, or -1
// with a line for the operator in error.
int OpenListener(const char *path, mode_t mode, gid_t group, dev_t *dev,
                 ino_t *ino, ByteBuffer *error);

// Removes path if it is still the socket file that was bound.
void RemoveListener(const char *path, dev_t dev, ino_t ino);

}  // namespace rareroz

#endif  // RAREROZ_LISTENER_H
