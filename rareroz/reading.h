// Reading: a bus connection is read into one shared buffer, many frames per
// read, and the buffer is handed to routing; only the tail of a frame cut
// by the read is copied into the connection's input queue. Also a frame too
// large for the buffer, the rest of a dropped frame skipped unread, and a
// paused sender's resumption. A read that ends the connection returns why;
// the loop closes it.
#ifndef RAREROZ_READING_H
#define RAREROZ_READING_H

#include <stddef.h>
#include <stdint.h>

#include "connection.h"
#include "options.h"
#include "output.h"
#include "routing.h"
#include "stats.h"

namespace rareroz {

class Reader {
 public:
  Reader(const Options &options, Clock *clock, Routing *routing, Output *output)
      : opt_(options), clock_(clock), routing_(routing), output_(output) {}
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // The shared read buffer; false when memory runs out.
  bool Start();

  // Reads what c sent and routes its frames.
  Outcome Read(Connection *c);
  // Routes the frames a pause stopped, from c's own input queue.
  Outcome Resume(Connection *c);

 private:
  Outcome Skip(Connection *c);
  Outcome FinishRead(Connection *c, size_t used, size_t inRead, bool bigFrame,
                     bool hadPartial, bool progress);

  const Options &opt_;
  Clock *clock_;
  Routing *routing_;
  Output *output_;
  uint8_t *buf_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace rareroz

#endif  // RAREROZ_READING_H
