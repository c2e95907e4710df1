// The access policy: which users and groups may take which module ids and
// join which groups. Without a policy file everything is allowed; with one,
// only what one of its lines allows. The line format is documented in
// docs/rareroz.md.
#ifndef RAREROZ_POLICY_H
#define RAREROZ_POLICY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "byte_buffer.h"
#include "small_vector.h"

namespace rareroz {

// Credentials of a connecting process, from SO_PEERCRED and PeerGroups.
// The connection that holds them releases groups.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  SmallVector<gid_t> groups = {};  // supplementary groups
};

class Policy {
 public:
  Policy() = default;
  ~Policy() { rules_.Release(); }
  Policy(const Policy &) = delete;
  Policy &operator=(const Policy &) = delete;

  // Reads and checks a policy file. On failure error names the file and
  // line, and the policy keeps its previous rules.
  bool Load(const char *path, ByteBuffer *error);
  // Parses policy text (a C string); name is used in error messages.
  bool Parse(const char *text, const char *name, ByteBuffer *error);

  bool enabled() const { return enabled_; }
  // Whether the process may take module id `id` / join group `id`.
  bool AllowsModule(const Credentials &cred, uint8_t id) const;
  bool AllowsGroup(const Credentials &cred, uint8_t id) const;
  // Whether any rule names a Unix group, so supplementary groups matter.
  bool NeedsGroups() const { return needsGroups_; }

 private:
  enum class Who { kAny, kUid, kGid };
  struct Rule {
    Who who;
    uint32_t number;  // uid or gid
    bool module;      // module ids, else group ids
    uint32_t ids[8];  // bit set of the ids 0..255
  };
  bool ParseText(const char *text, size_t length, const char *name,
                 ByteBuffer *error);
  bool Matches(const Rule &rule, const Credentials &cred) const;
  bool Allows(const Credentials &cred, bool module, uint8_t id) const;

  bool enabled_ = false;
  bool needsGroups_ = false;
  SmallVector<Rule> rules_ = {};
};

}  // namespace rareroz

#endif  // RAREROZ_POLICY_H
