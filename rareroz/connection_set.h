// The loop's connections: made, watched, retired and freed. A retired
// connection is out of the epoll set with its descriptor closed, and lives
// on in the graveyard until the loop's pass is over: the pending pieces may
// still name it, and a pass over its input may still be under way.
#ifndef RAREROZ_CONNECTION_SET_H
#define RAREROZ_CONNECTION_SET_H

#include <stdint.h>

#include "connection.h"

namespace rareroz {

class ConnectionSet {
 public:
  ConnectionSet() = default;
  ~ConnectionSet() { FreeClosed(); }
  ConnectionSet(const ConnectionSet &) = delete;
  ConnectionSet &operator=(const ConnectionSet &) = delete;

  void SetEpoll(int epfd) { epfd_ = epfd; }

  // A new open connection on fd, watched for input; nullptr when memory
  // runs out (*watchFailed false) or epoll refuses fd (true, errno set).
  // The caller keeps fd then.
  Connection *Add(int fd, int kind, int64_t now, bool *watchFailed);
  // Marks c dead, takes it out of the epoll set, closes its descriptor and
  // moves it to the graveyard.
  void Retire(Connection *c);
  // Frees the graveyard.
  void FreeClosed();
  bool AnyClosed() const { return !graveyard_.Empty(); }

  Connection *First() const { return open_.First(); }
  static Connection *Next(Connection *c) { return ConnectionList::Next(c); }
  uint32_t BusCount() const { return busCount_; }
  uint32_t AdminCount() const { return adminCount_; }

 private:
  int epfd_ = -1;
  ConnectionList open_ = {};
  ConnectionList graveyard_ = {};
  uint32_t busCount_ = 0;
  uint32_t adminCount_ = 0;
};

}  // namespace rareroz

#endif  // RAREROZ_CONNECTION_SET_H
