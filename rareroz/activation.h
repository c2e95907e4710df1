// Listening sockets handed over by a service manager, without its library.
// When $LISTEN_PID is this process's pid, descriptors 3 .. 3+$LISTEN_FDS-1
// are listening sockets opened for it; $LISTEN_FDNAMES names them, colon
// separated: "bus" and "admin" (without the variable, the first descriptor
// is the bus socket and the second the admin socket). A socket that is
// passed is used as it is, never bound anew nor removed; a socket that is
// not passed is bound as usual.
#ifndef RAREROZ_ACTIVATION_H
#define RAREROZ_ACTIVATION_H

#include "byte_buffer.h"

namespace rareroz {

struct PassedSockets {
  int bus = -1;  // -1: not passed
  int admin = -1;
};

// Takes the passed sockets: each must be a listening UNIX stream socket;
// it is made close-on-exec and non-blocking. The three variables are
// removed from the environment. Variables meant for another process are
// ignored. Returns false with a line for the operator in error when the
// variables are for this process but describe sockets it cannot use.
bool TakePassedSockets(PassedSockets *sockets, ByteBuffer *error);

}  // namespace rareroz

#endif  // RAREROZ_ACTIVATION_H
