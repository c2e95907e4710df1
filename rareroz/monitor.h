// Monitors of the admin socket: a copy of every routed frame (and, for a
// monitor that asked for events, the bus connections' events), each in a
// record with the time and the count of copies this monitor lost. Records
// go through the output; a monitor whose write fails is listed there as
// failed, never closed here.
#ifndef RAREROZ_MONITOR_H
#define RAREROZ_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#include "connection.h"
#include "options.h"
#include "output.h"
#include "small_vector.h"
#include "stats.h"

namespace rareroz {

class Monitors {
 public:
  Monitors(const Options &options, RouterStats *stats, Output *output)
      : opt_(options), stats_(stats), output_(output) {}
  ~Monitors() { list_.Release(); }
  Monitors(const Monitors &) = delete;
  Monitors &operator=(const Monitors &) = delete;

  // Room for max monitors, so that adding one cannot fail.
  bool Reserve(size_t max) { return list_.Reserve(max); }
  const SmallVector<Connection *> &All() const { return list_; }

  // The admin client c becomes a monitor: its greeting is queued and
  // written.
  Outcome Start(Connection *c, bool events);
  // c is closing: it gets no more records.
  void Remove(Connection *c);
  // Every monitor is forgotten (the router stops).
  void Clear();

  void Copy(const uint8_t *frame, size_t len);
  // One event for the monitors that asked for events: printf-style text,
  // "KIND key=value ...".
  void Event(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the records of the pass to monitors not waiting to drain.
  void Flush();

 private:
  void AddRecord(Connection *m, char kind, const void *body, size_t bodyLen,
                 bool eventLength);

  const Options &opt_;
  RouterStats *stats_;
  Output *output_;
  SmallVector<Connection *> list_ = {};
  uint32_t eventMonitors_ = 0;  // monitors that asked for events
  bool dirty_ = false;          // records added since the last Flush
};

}  // namespace rareroz

#endif  // RAREROZ_MONITOR_H
