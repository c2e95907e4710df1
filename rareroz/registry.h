// The registry: which connection holds each module id, the members of each
// group, and the targets of a frame's destination. It does no I/O and owns
// no connection, so it is tested without sockets.
#ifndef RAREROZ_REGISTRY_H
#define RAREROZ_REGISTRY_H

#include <stdint.h>

#include "connection.h"
#include "small_vector.h"

namespace rareroz {

// What a destination resolves to.
enum class Destination {
  kTargets,   // Targets() lists where the frame goes
  kAbsent,    // a module id that no connection holds
  kInvalid,   // 255: no module, no group
  kSelf,      // the sender's own id
  kNoMember,  // a group (or all modules) without anyone else in it
};

class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // Reserves room for every target there may be, so that Resolve never
  // allocates. False when memory runs out.
  bool Reserve();

  Connection *Holder(uint8_t id) const {
    return id < 128 ? byId_[id] : nullptr;
  }
  uint32_t ModuleCount() const { return moduleCount_; }

  // Binds c, which holds no id yet, to the free id (1..127).
  void Bind(Connection *c, uint8_t id);
  // Adds c to a group (128..253) it is not in yet; false when memory runs
  // out, and then nothing changed.
  bool Join(Connection *c, uint8_t group);
  // c leaves its id and every group; the registry forgets it.
  void Forget(Connection *c);

  // Resolves the destination of a frame from src.
  Destination Resolve(const Connection *src, uint8_t dst);
  const SmallVector<Connection *> &Targets() const { return targets_; }

 private:
  Connection *byId_[128] = {};
  uint32_t moduleCount_ = 0;
  SmallVector<Connection *> members_[126] = {};  // groups 128..253, join order
  SmallVector<Connection *> targets_ = {};
};

}  // namespace rareroz

#endif  // RAREROZ_REGISTRY_H
