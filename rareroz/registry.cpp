/*
 * Maps module ids to their holders and groups to their members, mirroring what each connection's
 * own reg records. Bind and Join write both sides, Forget uses reg to find the entries to remove,
 * and Resolve fills one shared target list that its next call overwrites.
 */
#include "registry.h"

#include "corvane.h"

namespace rareroz {

Registry::~Registry() {
  for (SmallVector<Connection *> &m : members_) m.Release();
  targets_.Release();
}

bool Registry::Reserve() {
  // Ids 1..127 have one holder each, so 128 slots cover even a frame to all modules.
  return targets_.Reserve(128);
}

void Registry::Bind(Connection *c, uint8_t id) {
  c->reg.id = id;
  byId_[id] = c;
  ++moduleCount_;
}

bool Registry::Join(Connection *c, uint8_t group) {
  if (!members_[group - 128].Push(c)) return false;
  // Group 200 has index 72, so its bit is number 8 of word 2.
  c->reg.groupBits[(group - 128) / 32] |= 1u << ((group - 128) % 32);
  return true;
}

void Registry::Forget(Connection *c) {
  if (c->reg.id != 0 && byId_[c->reg.id] == c) {
    byId_[c->reg.id] = nullptr;
    --moduleCount_;
  }
  for (int g = 128; g < 254; ++g) {
    if (!c->reg.InGroup(static_cast<uint8_t>(g))) continue;
    SmallVector<Connection *> &m = members_[g - 128];
    for (size_t i = 0; i < m.Size(); ++i) {
      if (m[i] == c) {
        // Join requires that c is not yet a member, so there is no second entry to find.
        m.Erase(i);
        break;
      }
    }
  }
}

Destination Registry::Resolve(const Connection *src, uint8_t dst) {
  targets_.Clear();
  if (dst < 128) {
    Connection *d = byId_[dst];
    // Id 0 ends here too, as Bind takes only 1..127.
    if (d == nullptr) return Destination::kAbsent;
    if (d == src) return Destination::kSelf;
    targets_.Push(d);
  } else if (dst == eGrpAllModules) {
    for (int id = 1; id < 128; ++id) {
      Connection *d = byId_[id];
      if (d != nullptr && d != src) targets_.Push(d);
    }
  } else if (dst == 255) {
    return Destination::kInvalid;
  } else {
    for (Connection *d : members_[dst - 128])
      if (d != src) targets_.Push(d);
  }
  return targets_.Empty() ? Destination::kNoMember : Destination::kTargets;
}

}  // namespace rareroz
