// The access policy: which users and groups may take which module ids and
// join which groups. Without a policy file everything is allowed; with one,
// only what one of its lines allows. The line format is documented in
// docs/rareroz.md.
#ifndef RAREROZ_POLICY_H
#define RAREROZ_POLICY_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace rareroz {

// Credentials of a connecting process, from SO_PEERCRED and PeerGroups.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
};

class Policy {
 public:
  // Reads and checks a policy file. On failure error names the file and
  // line, and the policy keeps its previous rules.
  bool Load(const std::string &path, std::string *error);
  // Parses policy text; name is used in error messages.
  bool Parse(const std::string &text, const std::string &name,
             std::string *error);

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
  bool Matches(const Rule &rule, const Credentials &cred) const;
  bool Allows(const Credentials &cred, bool module, uint8_t id) const;

  bool enabled_ = false;
  bool needsGroups_ = false;
  std::vector<Rule> rules_;
};

}  // namespace rareroz

#endif  // RAREROZ_POLICY_H
