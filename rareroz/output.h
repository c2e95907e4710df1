// Output: a connection's pending pieces (pending_pieces.h), its output
// queue and its held frames, writing as its socket drains, and what epoll
// watches for it. Every step returns an outcome; a flush of many
// connections lists the ones that failed (NextFailed). Output never closes
// a connection and never calls a unit above it.
//
// A frame for a connection whose output queue is empty is not copied; it
// is noted as a pending piece, and once a pass's frames are routed each
// connection with pending pieces gets one sendmsg of all of them. What the
// socket does not take is copied into its output queue, written as the
// socket drains (EPOLLOUT). So in the steady state a frame costs no
// allocation and a run of frames to one module costs one system call.
#ifndef RAREROZ_OUTPUT_H
#define RAREROZ_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

#include "connection.h"
#include "flow.h"
#include "options.h"
#include "pending_pieces.h"

namespace rareroz {

class Output {
 public:
  Output(const Options &options, Flow *flow) : opt_(options), flow_(flow) {}
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void SetEpoll(int epfd) { epfd_ = epfd; }

  // Bytes on their way to c: queued, pending and held.
  size_t Queued(const Connection *c) const {
    return c->output.out.size() + c->output.pieceBytes + c->output.held.size();
  }
  // A frame fits when the queue stays within its bound, and always into an
  // empty queue, so that a frame larger than the bound still goes through.
  bool Room(const Connection *c, size_t len) const {
    size_t q = Queued(c);
    return q == 0 || q + len <= opt_.queueLimit;
  }

  // Room, after writing what this pass has gathered for d when that is all
  // that stands in the way: the router writes once per read, and the bound
  // is on what waits in the router, not on what the socket would take. A
  // connection whose write fails counts as having room: it is listed for
  // NextFailed, and what is queued for it goes with it.
  bool Fits(Connection *d, size_t len) {
    return Room(d, len) || FlushToFit(d, len);
  }

  // Room for a router-made frame of len bytes (at most 16), valid until the
  // pass ends.
  uint8_t *GeneratedFrame(size_t len);
  // Queues a frame for d; a reply passes frames held for d.
  Outcome Deliver(Connection *d, const uint8_t *frame, size_t len, bool reply);
  // Ends the pass: every connection with pending pieces gets them written
  // or queued. The ones whose write or queue failed go to NextFailed.
  void FlushAll();
  // Writes what d's queue holds, as far as the socket takes it; a queue
  // that ends a status answer ends with the connection (kAdmin).
  Outcome WriteOut(Connection *c);
  // epoll watches c for what it waits for now.
  Outcome UpdateEvents(Connection *c);

  // Registering: frames routed to c wait in its held queue until until.
  void Hold(Connection *c, int64_t now, int64_t until);
  // Registration is over: the frames held for c follow its replies.
  Outcome EndHolding(Connection *c);

  // A connection a flush failed for, with why in *why; nullptr when none.
  Connection *NextFailed(Outcome *why);
  bool AnyFailed() const { return !failed_.Empty(); }
  bool Failed(Connection *c) const { return failed_.Contains(c); }
  // Lists c as failed, unless it is already.
  void Fail(Connection *c, const Outcome &why);
  // c is closing: off the list of failed connections.
  void Forget(Connection *c) { FailList::Unlink(c); }

 private:
  Outcome FlushConn(Connection *d);
  bool FlushToFit(Connection *d, size_t len);

  const Options &opt_;
  Flow *flow_;
  int epfd_ = -1;
  PendingPieces pending_ = {};
  FailList failed_ = {};
};

}  // namespace rareroz

#endif  // RAREROZ_OUTPUT_H
