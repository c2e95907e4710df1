// Running under a user of its own: the router opens its sockets as root,
// gives the socket files to that user, then drops to the user for good
// (supplementary groups, group, user, each checked) and forbids itself
// new privileges, so nothing it later runs or reads can gain any.
#ifndef RAREROZ_PRIVILEGES_H
#define RAREROZ_PRIVILEGES_H

#include <sys/types.h>

#include "byte_buffer.h"

namespace rareroz {

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  // The user's name in the user database ("" for a bare uid without an
  // entry), from which its supplementary groups come.
  char name[256] = {};
};

// Resolves "NAME[:GROUP]", each a name or a number. Without GROUP the group
// is the user's primary group; a bare uid without an entry needs GROUP.
bool ResolveRunAs(const char *userAndGroup, RunAs *runAs, ByteBuffer *error);

// Makes the socket file at path the user's: its owner, and its group too
// unless the operator chose one (keepGroup).
bool GiveSocketFile(const char *path, const RunAs &runAs, bool keepGroup,
                    ByteBuffer *error);

// Drops to the user for good and sets no_new_privs; then checks that the
// real, effective and saved ids are the user's and that root cannot be
// taken back. Needs root unless the process already runs as the user.
bool DropPrivileges(const RunAs &runAs, ByteBuffer *error);

}  // namespace rareroz

#endif  // RAREROZ_PRIVILEGES_H
