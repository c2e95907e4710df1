// The supplementary groups of the process at the other end of a local
// connection, for the policy's rules that name a group.
//
// The kernel reports them on the socket (SO_PEERGROUPS) since Linux 4.13. An
// older one answers ENOPROTOOPT; then they come from the "Groups:" line of
// /proc/PID/status of the process that SO_PEERCRED named, provided that it
// still has the effective uid and gid that SO_PEERCRED reported. Otherwise
// the process may have ended and its pid passed to another one, and the
// groups stay unknown: a rule that names one of them does not apply.
#ifndef RAREROZ_PEER_GROUPS_H
#define RAREROZ_PEER_GROUPS_H

#include <sys/socket.h>
#include <sys/types.h>

namespace rareroz {

// The groups of the peer on fd, whose SO_PEERCRED is peer. Returns how
// many it has, or -1 when they cannot be learnt. They are in groups when
// that many fit into max; for more, ask again with room for that many
// (nothing is ever stored past max).
int PeerGroups(int fd, const struct ucred &peer, gid_t *groups, int max);

// The fallback alone: the groups of process peer.pid, as PeerGroups counts
// them, or -1 (no such process, not readable, or not the peer).
int ProcPeerGroups(const struct ucred &peer, gid_t *groups, int max);

}  // namespace rareroz

#endif  // RAREROZ_PEER_GROUPS_H
