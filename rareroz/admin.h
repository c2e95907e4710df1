// The admin socket's clients: one request line, then a status answer, or a
// stream of monitor records (monitor.h). docs/admin-protocol.md has the
// protocol. Beside routing: a step returns an outcome, the loop closes.
#ifndef RAREROZ_ADMIN_H
#define RAREROZ_ADMIN_H

#include <stdint.h>

#include "connection.h"
#include "connection_set.h"
#include "monitor.h"
#include "options.h"
#include "output.h"
#include "registry.h"
#include "stats.h"

namespace rareroz {

// What the status answer reports, owned by the loop.
struct AdminParts {
  const Options *options;
  const RouterStats *stats;
  const Clock *clock;
  ConnectionSet *connections;
  const Registry *registry;
  Output *output;
  Monitors *monitors;
};

class Admin {
 public:
  explicit Admin(const AdminParts &parts) : p_(parts) {}

  // Reads what the admin client c sent and answers a whole request line.
  Outcome Read(Connection *c);

 private:
  Outcome AnswerStatus(Connection *c);
  // Bytes of buffer the connections' queues hold now, in use or kept.
  uint64_t QueueMemory() const;

  AdminParts p_;
};

}  // namespace rareroz

#endif  // RAREROZ_ADMIN_H
