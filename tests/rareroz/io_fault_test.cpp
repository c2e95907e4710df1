// The router's system calls under scripted faults, one call site and one
// fault at a time: an interrupted call, one that would block, a short
// transfer, running out of memory or of descriptors. Each row says what
// the connections see; in every row the router stays up, the others keep
// working, and the router leaves no block behind.
//
// The session of a row: modules 5 (A) and 6 (B) register; a monitor
// watches; A sends B a 1 MiB frame whose first and last bytes carry a
// marker, while B does not read, so that the router reads the frame in
// pieces (read, then readv into the frame's own room), writes what B's
// socket takes by sendmsg, queues the rest (EPOLLOUT) and writes it by send
// as B reads. Calls on bytes of the marked frame fail; calls that carry no
// bytes (accept4, epoll_ctl; a MOD on a module's connection) fail the first
// time after the router has read the marker. Then C connects, and D, a
// module made afresh, checks that A, B and the router still route.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "in_process_router.h"
#include "rareroz/router_harness.h"
#include "router_io.h"

namespace {

using rareroz::routerIo;
using rztest::Bytes;
using rztest::Frame;
using rztest::RawClient;
using rztest::ReplyOk;

enum Call {
  kRead,
  kReadv,
  kSendmsg,
  kSend,         // to a module
  kSendMonitor,  // to a monitor
  kAccept4,
  kEpollAdd,
  kEpollMod,
};
constexpr int kShort = -1;  // a short transfer instead of an error

const char *CallName(Call c) {
  static const char *const kNames[] = {"read",
                                       "readv",
                                       "sendmsg",
                                       "send to a module",
                                       "send to a monitor",
                                       "accept4",
                                       "epoll_ctl ADD",
                                       "epoll_ctl MOD"};
  static_assert(sizeof kNames / sizeof kNames[0] == kEpollMod + 1,
                "a name for every call");
  return kNames[c];
}

// The fault of the row, set in the child before the router starts.
struct Fault {
  Call call;
  int err;  // errno, or kShort
};
Fault fault;
bool markerRead = false;  // a read has seen the marker
bool faulted = false;     // the fault happened (once)

const uint8_t kMarker[8] = {0xFA, 0x17, 'M', 'A', 'R', 'K', 0xED, 0x01};
// Room to peek at what a read would return: the largest read the router
// asks for (a frame's rest and the read buffer) fits.
uint8_t peekBuf[2 << 20];

bool HasMarker(const uint8_t *p, size_t n) {
  return memmem(p, n, kMarker, sizeof kMarker) != nullptr;
}

bool PeekMarker(int fd, size_t n) {
  if (n > sizeof peekBuf) n = sizeof peekBuf;
  ssize_t got = recv(fd, peekBuf, n, MSG_PEEK | MSG_DONTWAIT);
  return got > 0 && HasMarker(peekBuf, static_cast<size_t>(got));
}

// Whether this call is the one to fail; an error is set in errno.
bool Strike(Call call, bool selected) {
  if (faulted || fault.call != call || !selected) return false;
  faulted = true;
  static const char kLine[] = "scripted fault\n";
  if (write(2, kLine, sizeof kLine - 1) < 0) {
  }
  if (fault.err != kShort) errno = fault.err;
  return true;
}

ssize_t ScriptedRead(int fd, void *buf, size_t n) {
  bool marked = PeekMarker(fd, n);
  if (Strike(kRead, marked)) {
    if (fault.err == kShort) return read(fd, buf, n < 5 ? n : 5);
    return -1;
  }
  ssize_t got = read(fd, buf, n);
  if (got > 0 && HasMarker(static_cast<uint8_t *>(buf), size_t(got)))
    markerRead = true;
  return got;
}

ssize_t ScriptedReadv(int fd, const iovec *iov, int count) {
  // Only a frame larger than half the read buffer is read by readv: the
  // first one after the marked frame began is the marked frame's.
  if (Strike(kReadv, markerRead)) {
    if (fault.err == kShort) return read(fd, iov[0].iov_base, 1);
    return -1;
  }
  return readv(fd, iov, count);
}

ssize_t ScriptedSendmsg(int fd, const msghdr *msg, int flags) {
  bool marked = false;
  for (size_t i = 0; i < msg->msg_iovlen; ++i)
    marked =
        marked || HasMarker(static_cast<uint8_t *>(msg->msg_iov[i].iov_base),
                            msg->msg_iov[i].iov_len);
  if (Strike(kSendmsg, marked)) {
    if (fault.err != kShort) return -1;
    return send(fd, msg->msg_iov[0].iov_base, 1, flags);
  }
  return sendmsg(fd, msg, flags);
}

// Whether fd is a client of the admin socket (a monitor).
bool OnAdminSocket(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return false;
  size_t n = strnlen(addr.sun_path, sizeof addr.sun_path);
  return n > 6 && memcmp(addr.sun_path + n - 6, ".admin", 6) == 0;
}

ssize_t ScriptedSend(int fd, const void *buf, size_t n, int flags) {
  bool marked = HasMarker(static_cast<const uint8_t *>(buf), n);
  if (Strike(OnAdminSocket(fd) ? kSendMonitor : kSend, marked)) {
    if (fault.err != kShort) return -1;
    return send(fd, buf, 1, flags);
  }
  return send(fd, buf, n, flags);
}

int ScriptedAccept4(int fd, sockaddr *addr, socklen_t *len, int flags) {
  if (Strike(kAccept4, markerRead)) return -1;
  return accept4(fd, addr, len, flags);
}

int ScriptedEpollCtl(int epfd, int op, int fd, epoll_event *ev) {
  if (Strike(kEpollAdd, markerRead && op == EPOLL_CTL_ADD)) return -1;
  // The first module that waits for room after the marker (a monitor's
  // copy of the frame behind the marked one may wait for room first).
  if (Strike(kEpollMod, markerRead && op == EPOLL_CTL_MOD &&
                            (ev->events & EPOLLOUT) != 0 && !OnAdminSocket(fd)))
    return -1;
  return epoll_ctl(epfd, op, fd, ev);
}

void InstallScriptedIo() {
  routerIo.read = ScriptedRead;
  routerIo.readv = ScriptedReadv;
  routerIo.sendmsg = ScriptedSendmsg;
  routerIo.send = ScriptedSend;
  routerIo.accept4 = ScriptedAccept4;
  routerIo.epollCtl = ScriptedEpollCtl;
}

// Starts router with fault f scripted and no registration hold (frames for
// a registering module would wait in its held queue).
bool StartWithFault(rztest::InProcessRouter &router, Fault f) {
  router.options().quietTimeMs = 0;
  return router.Start(-1, [f] {
    fault = f;
    InstallScriptedIo();
  });
}

Bytes MarkedFrame(size_t payload) {
  Bytes body(payload);
  for (size_t i = 0; i < payload; ++i) body[i] = static_cast<uint8_t>(i * 7);
  memcpy(body.data(), kMarker, sizeof kMarker);
  memcpy(body.data() + payload - sizeof kMarker, kMarker, sizeof kMarker);
  return Frame(5, 6, body, 77);
}

// What a row expects.
enum Expect {
  kDelivered,       // B gets the frame whole; nobody is closed
  kSenderClosed,    // A is closed, B gets nothing of the frame
  kReceiverClosed,  // B is closed
  kMonitorClosed,   // the monitor is closed; A and B as if nothing happened
  kNewcomerClosed,  // C is closed at once; A, B and D work
};

struct Row {
  Call call;
  int err;
  Expect expect;
};

// A module that gets a frame from D and sends one back to it.
void ExpectRoutes(RawClient &m, uint8_t id, RawClient &d, uint8_t dId) {
  ASSERT_TRUE(d.Send(Frame(dId, id, {1, 2, 3}, 9)));
  EXPECT_EQ(m.Read(), Frame(dId, id, {1, 2, 3}, 9)) << "to " << int{id};
  ASSERT_TRUE(m.Send(Frame(id, dId, {4, 5}, 10)));
  EXPECT_EQ(d.Read(), Frame(id, dId, {4, 5}, 10)) << "from " << int{id};
}

TEST(RarerozIoFaults, EachCallSiteUnderEachFault) {
  const Row rows[] = {
      {kRead, EINTR, kDelivered},
      {kRead, EAGAIN, kDelivered},
      {kRead, kShort, kDelivered},
      {kRead, ENOMEM, kSenderClosed},
      {kReadv, EINTR, kDelivered},
      {kReadv, EAGAIN, kDelivered},
      {kReadv, kShort, kDelivered},
      {kReadv, ENOMEM, kSenderClosed},
      {kSendmsg, EINTR, kDelivered},
      {kSendmsg, EAGAIN, kDelivered},
      {kSendmsg, kShort, kDelivered},
      {kSendmsg, ENOMEM, kReceiverClosed},
      {kSend, EINTR, kDelivered},
      {kSend, EAGAIN, kDelivered},
      {kSend, kShort, kDelivered},
      {kSend, ENOMEM, kReceiverClosed},
      {kSendMonitor, EINTR, kDelivered},
      {kSendMonitor, kShort, kDelivered},
      {kSendMonitor, ENOMEM, kMonitorClosed},
      {kEpollMod, ENOMEM, kReceiverClosed},
      {kAccept4, EINTR, kDelivered},
      {kAccept4, EAGAIN, kDelivered},
      {kAccept4, ECONNABORTED, kDelivered},
      {kAccept4, ENOMEM, kDelivered},
      {kAccept4, EMFILE, kNewcomerClosed},
      {kEpollAdd, ENOMEM, kNewcomerClosed},
  };
  rztest::TempDir dir;
  int serial = 0;
  const Bytes marked = MarkedFrame(1 << 20);
  const char *only = getenv("IO_FAULT_ROW");
  for (const Row &row : rows) {
    if (only != nullptr && atoi(only) != &row - rows) continue;
    SCOPED_TRACE(std::string(CallName(row.call)) + " " +
                 (row.err == kShort ? "short" : strerror(row.err)));
    rztest::InProcessRouter router(dir, "r" + std::to_string(++serial));
    ASSERT_TRUE(StartWithFault(router, Fault{row.call, row.err}));
    RawClient monitor;
    int mon = rztest::ConnectUnix(router.admin());
    ASSERT_GE(mon, 0);
    ASSERT_EQ(send(mon, "monitor\n", 8, MSG_NOSIGNAL), 8);
    RawClient a(router.socket()), b(router.socket());
    ASSERT_EQ(a.Register(5, 130, 1), ReplyOk(5, 1));
    ASSERT_EQ(b.Register(6, 130, 2), ReplyOk(6, 2));

    ASSERT_TRUE(a.Send(marked) || row.expect == kSenderClosed);
    // A frame behind the marked one: it arrives after it, or not at all.
    a.Send(Frame(5, 6, {42}, 78));
    if (row.expect == kSenderClosed) {
      EXPECT_TRUE(a.WaitClosed());
      EXPECT_TRUE(b.Read(300).empty());
    } else if (row.expect == kReceiverClosed) {
      EXPECT_TRUE(b.WaitClosed());
      // The frame behind the marked one is dropped with B's queue, or, when
      // the router reads it only after B is gone (a slow machine, an
      // emulator), answered to A as for a module that is not there.
      Bytes answer = a.Read(300);
      const int8_t kModuleUnavailable = -2;
      EXPECT_TRUE(answer.empty() ||
                  answer == rztest::ReplyErr(5, 78, kModuleUnavailable, 6));
    } else {
      Bytes got = b.Read(5000);
      EXPECT_EQ(got.size(), marked.size());
      EXPECT_TRUE(got == marked);
      EXPECT_EQ(b.Read(), Frame(5, 6, {42}, 78));
    }

    RawClient c(router.socket());
    Bytes reply = c.Register(7, 131, 3);
    if (row.expect == kNewcomerClosed) {
      EXPECT_TRUE(reply.empty());
      EXPECT_TRUE(c.WaitClosed());
    } else {
      EXPECT_EQ(reply, ReplyOk(7, 3));
    }
    RawClient d(router.socket());
    ASSERT_EQ(d.Register(8, 131, 4), ReplyOk(8, 4));
    if (row.expect != kSenderClosed) ExpectRoutes(a, 5, d, 8);
    if (row.expect != kReceiverClosed) ExpectRoutes(b, 6, d, 8);

    bool monitorClosed = false;
    std::string records = rztest::ReadUntilQuiet(mon, 100, &monitorClosed);
    EXPECT_EQ(monitorClosed, row.expect == kMonitorClosed);
    EXPECT_EQ(records.compare(0, 7, "CVMON1\n"), 0);
    // The monitor's copy of the marked frame is whole in its stream.
    if (row.expect == kDelivered) {
      EXPECT_NE(records.find(std::string(marked.begin(), marked.end())),
                std::string::npos);
    }
    close(mon);

    rztest::InProcessRouter::Report r = router.Stop();
    EXPECT_TRUE(r.stopped) << router.Log();
    EXPECT_EQ(r.leaked, 0);
    std::string log = router.Log();
    if (only != nullptr) printf("%s", log.c_str());
    EXPECT_NE(log.find("scripted fault"), std::string::npos) << log;
    if (row.expect == kSenderClosed) {
      EXPECT_NE(log.find("module 5 ("), std::string::npos);
    }
  }
}

// Eight frames of 1 KiB from A to B (seq 100 to 107) in one write, each
// with the marker, so that every write that carries one may be struck.
Bytes MarkedBurst() {
  Bytes burst;
  for (uint32_t i = 0; i < 8; ++i) {
    Bytes body(1024, static_cast<uint8_t>(i));
    memcpy(body.data(), kMarker, sizeof kMarker);
    Bytes f = Frame(5, 6, body, 100 + i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  return burst;
}

// A burst several times a small queue limit, read in one pass: the router
// writes what it gathered for B as soon as the next frame would not fit.
// When that write fails, B is closed and gets nothing of the burst, not
// the frames routed after the failure either; A goes on routing.
TEST(RarerozIoFaults, AWriteThatFailsWhileABurstIsRoutedEndsOnlyItsReceiver) {
  rztest::TempDir dir;
  rztest::InProcessRouter router(dir, "r");
  router.options().queueLimit = 4096;
  ASSERT_TRUE(StartWithFault(router, Fault{kSendmsg, EPIPE}));
  RawClient a(router.socket()), b(router.socket()), d(router.socket());
  ASSERT_EQ(a.Register(5, 130, 1), ReplyOk(5, 1));
  ASSERT_EQ(b.Register(6, 130, 2), ReplyOk(6, 2));
  ASSERT_EQ(d.Register(8, 131, 4), ReplyOk(8, 4));
  ASSERT_TRUE(a.Send(MarkedBurst()));
  EXPECT_TRUE(b.Read(1000).empty()) << "a frame reached B after the failure";
  EXPECT_TRUE(b.WaitClosed());
  // The frames read after B was closed are answered to A as for a module
  // that is not there, in order.
  const int8_t kModuleUnavailable = -2;
  uint32_t next = 0;
  for (Bytes f; !(f = a.Read(300)).empty();) {
    ASSERT_GE(f.size(), 12u);
    uint32_t seq = rztest::Be32(&f[8]);
    ASSERT_TRUE(seq > 100 && seq < 108 && seq > next) << seq;
    EXPECT_EQ(f, rztest::ReplyErr(5, seq, kModuleUnavailable, 6));
    next = seq;
  }
  ExpectRoutes(a, 5, d, 8);

  rztest::InProcessRouter::Report r = router.Stop();
  EXPECT_TRUE(r.stopped) << router.Log();
  EXPECT_EQ(r.leaked, 0);
  EXPECT_NE(router.Log().find("scripted fault"), std::string::npos);
}

// The same for a monitor whose queue limit the burst's records pass: the
// write that makes room fails, the monitor is closed, the modules go on.
TEST(RarerozIoFaults, AMonitorWriteThatFailsWhileABurstIsCopiedEndsTheMonitor) {
  rztest::TempDir dir;
  rztest::InProcessRouter router(dir, "r");
  router.options().monitorLimit = 4096;
  ASSERT_TRUE(StartWithFault(router, Fault{kSendMonitor, EPIPE}));
  int mon = rztest::ConnectUnix(router.admin());
  ASSERT_GE(mon, 0);
  ASSERT_EQ(send(mon, "monitor\n", 8, MSG_NOSIGNAL), 8);
  RawClient a(router.socket()), b(router.socket());
  ASSERT_EQ(a.Register(5, 130, 1), ReplyOk(5, 1));
  ASSERT_EQ(b.Register(6, 130, 2), ReplyOk(6, 2));
  ASSERT_TRUE(a.Send(MarkedBurst()));
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_EQ(rztest::Be32(&b.Read()[8]), 100 + i) << i;
  bool closed = false;
  rztest::ReadUntilQuiet(mon, 1000, &closed);
  EXPECT_TRUE(closed);
  close(mon);
  ExpectRoutes(b, 6, a, 5);

  rztest::InProcessRouter::Report r = router.Stop();
  EXPECT_TRUE(r.stopped) << router.Log();
  EXPECT_EQ(r.leaked, 0);
  EXPECT_NE(router.Log().find("scripted fault"), std::string::npos);
}

// The peer's groups decide a policy rule on a group: learnt from the
// socket, or from /proc where the kernel does not know SO_PEERGROUPS, for a
// peer with few groups and for one with more than the first 64 that are
// asked for.
bool noPeerGroups = false;
int ScriptedGetsockopt(int fd, int level, int name, void *value,
                       socklen_t *length) {
  if (noPeerGroups && level == SOL_SOCKET && name == SO_PEERGROUPS) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return getsockopt(fd, level, name, value, length);
}

TEST(RarerozIoFaults, GroupsFromTheSocketOrFromProc) {
  if (geteuid() != 0) GTEST_SKIP() << "setting groups needs root";
  struct Case {
    const char *what;
    bool fromProc;
    int groups;  // the peer's supplementary groups: 5000, 5001, ...
  };
  const Case cases[] = {
      {"socket, 3 groups", false, 3},
      {"socket, 100 groups", false, 100},
      {"/proc, 3 groups", true, 3},
      {"/proc, 100 groups", true, 100},
  };
  rztest::TempDir dir;
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // qemu's user mode gets SO_PEERGROUPS wrong for more than one group.
    if (!c.fromProc && strstr(CORVANE_EMULATOR, "qemu") != nullptr) continue;
    std::vector<gid_t> groups;
    for (int i = 0; i < c.groups; ++i)
      groups.push_back(static_cast<gid_t>(5000 + i));
    gid_t last = groups.back();
    std::string policy = dir.File("policy" + std::to_string(++serial));
    FILE *f = fopen(policy.c_str(), "w");
    fprintf(f, "gid:%u module 5\n* group *\n", static_cast<unsigned>(last));
    fclose(f);
    rztest::InProcessRouter router(dir, "g" + std::to_string(serial));
    router.options().policyPath = policy.c_str();
    router.options().socketMode = 0666;  // the peer runs as nobody
    ASSERT_TRUE(router.Start(-1, [&] {
      noPeerGroups = c.fromProc;
      routerIo.getsockopt = ScriptedGetsockopt;
    }));
    const std::string bus = router.socket();
    // Only the peer's last group allows module 5.
    EXPECT_EQ(rztest::AsNobody(
                  [&] {
                    RawClient m(bus);
                    return m.Register(5, 254) == ReplyOk(5, 0) ? 0 : 1;
                  },
                  groups),
              0)
        << router.Log();
    groups.pop_back();
    EXPECT_EQ(rztest::AsNobody(
                  [&] {
                    RawClient m(bus);
                    return m.Register(5, 254) == ReplyOk(5, 0) ? 0 : 1;
                  },
                  groups),
              1);
    rztest::InProcessRouter::Report r = router.Stop();
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.leaked, 0);
  }
}

}  // namespace
