/*
 * Turns a user setting into numeric ids, hands socket files to those ids and then takes them on
 * for the whole process. ResolveRunAs fills the RunAs that GiveSocketFile and DropPrivileges read.
 * GiveSocketFile has to run before the drop, since changing a file's owner takes root. Each of the
 * three returns false with a message appended to error.
 */
#include "privileges.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "text.h"

namespace rareroz {

namespace {

// Supplementary groups taken from the group database; more are cut off.
constexpr int kMaxGroups = 64;

// A number without a user entry still succeeds, but sets only the uid; hasEntry tells the caller
// that the gid and name are unset.
bool LookUpUser(const char *text, RunAs *runAs, bool *hasEntry) {
  passwd pw;
  passwd *found = nullptr;
  char buf[4096];
  uint64_t number = 0;
  // The limit leaves out 4294967295, which as an id is -1, the value chown takes as "leave
  // unchanged". Text that parses as a number is looked up only as a uid, never as a name.
  bool numeric = ParseUnsigned(text, UINT32_MAX - 1, &number);
  if (numeric) {
    getpwuid_r(static_cast<uid_t>(number), &pw, buf, sizeof buf, &found);
  } else {
    getpwnam_r(text, &pw, buf, sizeof buf, &found);
  }
  *hasEntry = found != nullptr;
  if (found == nullptr) {
    if (!numeric) return false;
    runAs->uid = static_cast<uid_t>(number);
    return true;
  }
  // pw_name points into buf, which is gone after the return, so the name is copied.
  if (!FormatInto(runAs->name, sizeof runAs->name, "%s", found->pw_name))
    return false;
  runAs->uid = found->pw_uid;
  runAs->gid = found->pw_gid;
  return true;
}

bool LookUpGroup(const char *text, gid_t *gid) {
  uint64_t number = 0;
  if (ParseUnsigned(text, UINT32_MAX - 1, &number)) {
    *gid = static_cast<gid_t>(number);
    return true;
  }
  group gr;
  group *found = nullptr;
  char buf[4096];
  if (getgrnam_r(text, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

bool ResolveRunAs(const char *userAndGroup, RunAs *runAs, ByteBuffer *error) {
  *runAs = RunAs();
  TextSpan rest = SplitStart(userAndGroup);
  TextSpan userPart, groupPart = {nullptr, 0};
  SplitNext(&rest, ':', &userPart);
  bool hasGroup = SplitNext(&rest, ':', &groupPart);
  char userText[256], groupText[256];
  // "web:" is refused for its empty group, "web:a:b" for what rest still holds after the second
  // part.
  if (userPart.length == 0 || !userPart.CopyTo(userText, sizeof userText) ||
      (hasGroup && (groupPart.length == 0 || rest.data != nullptr ||
                    !groupPart.CopyTo(groupText, sizeof groupText)))) {
    error->AppendFormat("invalid value '%s' for --user (NAME[:GROUP])",
                        userAndGroup);
    return false;
  }
  bool hasEntry = false;
  if (!LookUpUser(userText, runAs, &hasEntry)) {
    error->AppendFormat("unknown user '%s'", userText);
    return false;
  }
  // Runs after LookUpUser so that a named group replaces the primary group stored there.
  if (hasGroup && !LookUpGroup(groupText, &runAs->gid)) {
    error->AppendFormat("unknown group '%s'", groupText);
    return false;
  }
  // Here gid is still the 0 of the fresh RunAs, so going on would mean running in root's group.
  if (!hasEntry && !hasGroup) {
    error->AppendFormat("uid %s has no user entry: name its group (%s:GROUP)",
                        userText, userText);
    return false;
  }
  return true;
}

bool GiveSocketFile(const char *path, const RunAs &runAs, bool keepGroup,
                    ByteBuffer *error) {
  gid_t gid = keepGroup ? static_cast<gid_t>(-1) : runAs.gid;
  if (chown(path, runAs.uid, gid) != 0) {
    error->AppendFormat("cannot give %s to uid %u: %s", path,
                        static_cast<unsigned>(runAs.uid), strerror(errno));
    return false;
  }
  return true;
}

namespace {

// Whether the real and effective ids (and the saved ones, with saved) are
// those of runAs.
bool IdsAre(const RunAs &runAs, bool saved) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 ||
      getresgid(&rgid, &egid, &sgid) != 0)
    return false;
  // Filling in the expected values makes the saved ids pass the comparison below.
  if (!saved) {
    suid = runAs.uid;
    sgid = runAs.gid;
  }
  return ruid == runAs.uid && euid == runAs.uid && suid == runAs.uid &&
         rgid == runAs.gid && egid == runAs.gid && sgid == runAs.gid;
}

}  // namespace

bool DropPrivileges(const RunAs &runAs, ByteBuffer *error) {
  gid_t groups[kMaxGroups];
  int count = kMaxGroups;
  if (runAs.name[0] == '\0') {
    groups[0] = runAs.gid;
    count = 1;
  } else if (getgrouplist(runAs.name, runAs.gid, groups, &count) < 0) {
    // For a user in 80 groups getgrouplist sets count to 80 though the array holds 64; without the
    // reset setgroups would read past its end.
    count = kMaxGroups;  // the first kMaxGroups of them
  }
  // The order matters: the groups and the group can only be set while the
  // process is still root. One report for the three steps keeps the code
  // small.
  if (!IdsAre(runAs, false)) {
    const char *failed = nullptr;
    unsigned id = static_cast<unsigned>(runAs.uid);
    if (setgroups(static_cast<size_t>(count), groups) != 0) {
      failed = "setgroups for user %u: %s";
    } else if (setgid(runAs.gid) != 0) {
      failed = "setgid %u: %s";
      id = static_cast<unsigned>(runAs.gid);
    } else if (setuid(runAs.uid) != 0) {
      failed = "setuid %u: %s";
    }
    // The text in failed is itself the format, taking one id and the error string.
    if (failed != nullptr) {
      error->AppendFormat(failed, id, strerror(errno));
      return false;
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error->AppendFormat("PR_SET_NO_NEW_PRIVS: %s", strerror(errno));
    return false;
  }
  // Saved ids count here: a process whose saved uid is still 0 skips the steps above but fails
  // this check.
  if (!IdsAre(runAs, true)) {
    error->AppendFormat("the ids are not uid %u gid %u after the drop",
                        static_cast<unsigned>(runAs.uid),
                        static_cast<unsigned>(runAs.gid));
    return false;
  }
  // Uid 0 is exempt because setuid(0) would rightly succeed for it.
  if (runAs.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    error->AppendString("root could be taken back after the drop");
    return false;
  }
  return true;
}

}  // namespace rareroz
