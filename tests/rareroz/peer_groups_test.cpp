// The peer's supplementary groups, from the socket and from /proc: a child
// that has dropped to uid and gid 65534 with a set of groups connects, and
// both ways must give its groups in the kernel's (sorted) order, and their
// count alone when there is too little room. Under oldkernel (a 4.4 kernel has
// no SO_PEERGROUPS) PeerGroups takes the /proc way, with the same results.
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_groups.h"

namespace {

constexpr uid_t kNobody = 65534;

// A connected child with the given groups, as uid and gid 65534. It stays
// until the connection closes.
class GroupedPeer {
 public:
  explicit GroupedPeer(const std::vector<gid_t> &groups) {
    // An abstract name: no file whose permissions the child would need.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "corvane-peer-groups-" + std::to_string(getpid());
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                           name.size());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listener, 1) != 0) {
      if (listener >= 0) close(listener);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(groups.size(), groups.data()) != 0 ||
          setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(100);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        _exit(101);
      char byte = 1;
      if (write(fd, &byte, 1) != 1) _exit(102);
      while (read(fd, &byte, 1) > 0) {
      }
      _exit(0);
    }
    if (pid_ > 0) {
      fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char byte;
      socklen_t credLen = sizeof cred_;
      if (fd_ < 0 || read(fd_, &byte, 1) != 1 ||
          getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred_, &credLen) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
      }
    }
    close(listener);
  }
  ~GroupedPeer() { End(); }

  // Closes the connection and reaps the child; its pid is then gone.
  void End() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const ucred &cred() const { return cred_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  ucred cred_{};
};

// qemu's user-mode emulation answers SO_PEERGROUPS as an option of one int
// (for more than one group, ERANGE without the length needed), so the socket
// way is checked only where the tests run on the machine's own kernel.
bool UnderQemu() {
  return strstr(CORVANE_EMULATOR, "qemu") != nullptr;
}

TEST(PeerGroups, SocketAndProcGiveTheGroupsAndTheirCount) {
  if (geteuid() != 0) GTEST_SKIP() << "setting groups needs root";
  struct Case {
    const char *what;
    std::vector<gid_t> groups;
    int room;
  };
  const Case cases[] = {
      {"room for all", {4242, 77, 5}, 3},
      {"room for one fewer", {4242, 77, 5}, 2},
      {"room for none", {4242, 77, 5}, 0},
      {"no supplementary groups", {}, 4},
      {"one group", {4242}, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    GroupedPeer peer(k.groups);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.cred().uid, kNobody);
    std::vector<gid_t> sorted = k.groups;
    std::sort(sorted.begin(), sorted.end());
    const size_t room = static_cast<size_t>(k.room);
    for (bool proc : {true, false}) {
      if (!proc && UnderQemu()) continue;
      SCOPED_TRACE(proc ? "from /proc" : "PeerGroups");
      std::vector<gid_t> got(room + 1, 9999);
      int n = proc ? rareroz::ProcPeerGroups(peer.cred(), got.data(), k.room)
                   : rareroz::PeerGroups(peer.fd(), peer.cred(), got.data(),
                                         k.room);
      EXPECT_EQ(static_cast<int>(sorted.size()), n);
      if (sorted.size() <= room) {
        EXPECT_EQ(sorted,
                  std::vector<gid_t>(got.begin(), got.begin() + sorted.size()));
      }
      EXPECT_EQ(9999u, got[room]) << "stored past the room";
    }
  }
}

// The pid of SO_PEERCRED no longer names the peer when the process there has
// other ids, or none is there: then the groups are unknown.
TEST(PeerGroups, ProcRefusesAProcessThatIsNotThePeer) {
  if (geteuid() != 0) GTEST_SKIP() << "setting groups needs root";
  GroupedPeer peer({4242});
  ASSERT_TRUE(peer.ok());
  gid_t groups[4];
  ucred otherUid = peer.cred();
  otherUid.uid = 0;
  EXPECT_EQ(-1, rareroz::ProcPeerGroups(otherUid, groups, 4));
  ucred otherGid = peer.cred();
  otherGid.gid = 0;
  EXPECT_EQ(-1, rareroz::ProcPeerGroups(otherGid, groups, 4));
  ucred noPid = peer.cred();
  noPid.pid = 0;
  EXPECT_EQ(-1, rareroz::ProcPeerGroups(noPid, groups, 4));
  ucred gone = peer.cred();
  peer.End();
  EXPECT_EQ(-1, rareroz::ProcPeerGroups(gone, groups, 4));
}

}  // namespace
