// Readiness for a service manager, without its library: one datagram
// "READY=1" to the socket that $NOTIFY_SOCKET names (a path, or an abstract
// name when it starts with '@'). Nothing happens when the variable is unset.
#ifndef RAREROZ_NOTIFY_H
#define RAREROZ_NOTIFY_H

namespace rareroz {

// Sends READY=1; a failure is logged, and the router runs on.
void NotifyReady();

}  // namespace rareroz

#endif  // RAREROZ_NOTIFY_H
