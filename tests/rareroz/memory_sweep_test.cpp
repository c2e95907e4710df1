// Every allocation of a scripted session made to fail in turn. The session:
// a monitor with events, three modules that register (one id each, two
// sharing a group), frames to an id, a group and all modules, a 1 MiB and a
// 16 MiB frame, a sender paused behind the large one, and a status answer.
// For each n, the n-th allocation after the router went idle fails; then
//   - the router stays up and a module made afresh routes to and from every
//     connection still open;
//   - at most the one connection whose allocation failed is closed, and a
//     frame that does not arrive at a connection still open is counted as a
//     drop;
//   - what arrives arrives whole and in order;
//   - the router leaves no block behind.
// The sweep ends with the first n that the session no longer reaches.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_router.h"
#include "rareroz/router_harness.h"

namespace {

using rztest::Bytes;
using rztest::Frame;
using rztest::RawClient;
using rztest::ReplyOk;

Bytes Payload(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// A module of the session: the frames it was sent, and what it got.
struct Module {
  Module(uint8_t i, uint8_t g, const std::string &path)
      : id(i), group(g), client(path) {}
  uint8_t id;
  uint8_t group;
  RawClient client;
  bool closed = false;
  std::vector<Bytes> expected;
  std::vector<Bytes> got;
};

bool Register(Module &m, uint32_t seq) {
  Bytes reply = m.client.Register(m.id, m.group, seq);
  if (reply == ReplyOk(m.id, seq)) return true;
  m.closed = true;
  return false;
}

// The next frame that is not the router's error answer (a module closed on
// the way leaves answers for the frames sent to it).
Bytes ReadFrame(RawClient &c, int timeoutMs = 3000) {
  for (;;) {
    Bytes f = c.Read(timeoutMs);
    if (f.size() != 16 || f[2] != 0 || f[12] != eIpcErr) return f;
  }
}

// Reads what m was sent; a frame that does not come within timeoutMs is
// left missing.
void Collect(Module &m, int timeoutMs) {
  while (!m.closed && m.got.size() < m.expected.size()) {
    Bytes f = ReadFrame(m.client, timeoutMs);
    if (f.empty()) {
      m.closed = m.client.closed();
      break;
    }
    m.got.push_back(f);
  }
}

// Whether got is expected with some frames left out, in order.
bool InOrder(const std::vector<Bytes> &got, const std::vector<Bytes> &expected,
             size_t *missing) {
  size_t e = 0;
  for (const Bytes &f : got) {
    while (e < expected.size() && expected[e] != f) ++e;
    if (e == expected.size()) return false;
    ++e;
  }
  *missing = expected.size() - got.size();
  return true;
}

// Parses a CVMON2 stream: every record whole. Returns the count of
// records, or -1 at the first one that is not.
long MonitorRecords(const std::string &s) {
  if (s.compare(0, 8, std::string("CVMON2\n\0", 8)) != 0) return -1;
  size_t pos = 8;
  long records = 0;
  while (pos < s.size()) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + pos;
    size_t rem = s.size() - pos;
    if (rem < 13) return -1;
    size_t body = 0;
    if (p[12] == 'F') {
      if (rem < 13 + 12) return -1;
      body = 12 + rztest::Be32(p + 13 + 4);
    } else if (p[12] == 'E') {
      if (rem < 15) return -1;
      body = 2 + (size_t{p[13]} << 8 | p[14]);
    } else {
      return -1;
    }
    if (rem < 13 + body) return -1;
    pos += 13 + body;
    ++records;
  }
  return records;
}

TEST(RarerozMemorySweep, EachAllocationOfASessionFailsInTurn) {
  rztest::TempDir dir;
  int failures = 0;
  bool reachedEnd = false;
  for (int n = 0; n < 400 && !reachedEnd; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    rztest::InProcessRouter router(dir, "s" + std::to_string(n));
    router.options().fullQueue = rareroz::FullQueuePolicy::kPause;
    router.options().quietTimeMs = 0;
    router.options().logMask = TRACE_ERR | TRACE_WARN;
    ASSERT_TRUE(router.Start(n));

    int monitor = rztest::ConnectUnix(router.admin());
    ASSERT_GE(monitor, 0);
    // The failure may close the admin client before its request is sent.
    bool monitorClosed = false;
    if (send(monitor, "monitor events\n", 15, MSG_NOSIGNAL) != 15) {
      EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
      monitorClosed = true;
    }
    char greeting[8] = {};
    if (!monitorClosed) monitorClosed = !(read(monitor, greeting, 8) == 8);

    Module a(5, 130, router.socket());
    Module b(6, 130, router.socket());
    Module c(7, 131, router.socket());
    Register(a, 1);
    Register(b, 2);
    Register(c, 3);

    // A sends; each frame goes to the modules it is for.
    struct Send {
      uint8_t dst;
      size_t size;
      std::vector<Module *> to;
    };
    const Send sends[] = {
        {6, 10, {&b}},
        {130, 20, {&b}},
        {eGrpAllModules, 30, {&b, &c}},
        {6, 1 << 20, {&b}},
        // Into B's empty queue, then over its bound: A pauses on the next.
        {6, 16u << 20, {&b}},
        {6, 40, {&b}},
    };
    uint32_t seq = 10;
    for (const Send &s : sends) {
      Bytes f =
          Frame(5, s.dst, Payload(s.size, static_cast<uint8_t>(seq)), seq);
      ++seq;
      if (a.closed) break;
      if (!a.client.Send(f)) {
        a.closed = true;
        break;
      }
      for (Module *m : s.to) m->expected.push_back(f);
      // The small ones are read at once, the large ones after the pause.
      if (s.size < 1000) {
        Collect(b, 2000);
        Collect(c, 2000);
      }
    }
    Collect(b, 5000);
    Collect(c, 2000);

    std::string status = rztest::AdminRequest(router.admin(), "status");
    bool statusAnswered =
        status.size() > 4 && status.compare(status.size() - 4, 4, "end\n") == 0;
    if (!statusAnswered)
      status = rztest::AdminRequest(router.admin(), "status");
    ASSERT_GE(status.size(), 4u) << router.Log();
    EXPECT_EQ(status.compare(status.size() - 4, 4, "end\n"), 0);
    long long drops =
        rztest::StatusValue(status, "router ", "drop_queue_full") +
        rztest::StatusValue(status, "router ", "monitor_lost");

    bool streamClosed = false;
    std::string records = std::string(greeting, 8);
    if (!monitorClosed)
      records += rztest::ReadUntilQuiet(monitor, 200, &streamClosed);
    monitorClosed = monitorClosed || streamClosed;
    if (!monitorClosed) {
      EXPECT_GT(MonitorRecords(records), 0) << records.size() << " bytes\n"
                                            << router.Log();
    }
    close(monitor);

    int closed = (monitorClosed ? 1 : 0) + (statusAnswered ? 0 : 1);
    for (Module *m : {&a, &b, &c}) {
      SCOPED_TRACE("module " + std::to_string(m->id));
      closed += m->closed ? 1 : 0;
      size_t missing = 0;
      EXPECT_TRUE(InOrder(m->got, m->expected, &missing));
      // A frame missing at an open module was counted, or its sender was
      // closed before it was read.
      if (!m->closed && missing > 0) {
        EXPECT_TRUE(drops > 0 || a.closed) << missing << " missing";
      }
    }
    EXPECT_LE(closed, 1);

    // A module made afresh routes to and from every module still open.
    // (The one failure may still be ahead and hit the first of them.)
    auto fresh = std::make_unique<RawClient>(router.socket());
    if (fresh->Register(8, 131, 4) != ReplyOk(8, 4)) {
      ++closed;
      fresh = std::make_unique<RawClient>(router.socket());
      ASSERT_EQ(fresh->Register(8, 131, 5), ReplyOk(8, 5)) << router.Log();
    }
    RawClient &d = *fresh;
    for (Module *m : {&a, &b, &c}) {
      if (m->closed) continue;
      SCOPED_TRACE("module " + std::to_string(m->id) + " afterwards");
      Bytes to = Frame(8, m->id, {1, 2, 3}, 90);
      ASSERT_TRUE(d.Send(to));
      EXPECT_EQ(ReadFrame(m->client), to);
      Bytes from = Frame(m->id, 8, {4, 5}, 91);
      ASSERT_TRUE(m->client.Send(from));
      EXPECT_EQ(d.Read(), from);
    }

    rztest::InProcessRouter::Report r = router.Stop();
    EXPECT_TRUE(r.stopped) << router.Log();
    EXPECT_EQ(r.leaked, 0) << router.Log();
    if (r.injected) {
      ++failures;
    } else {
      // Past the last allocation: nothing failed, so nothing may be lost.
      reachedEnd = true;
      EXPECT_EQ(closed, 0);
      EXPECT_EQ(a.got.size() + b.got.size() + c.got.size(),
                a.expected.size() + b.expected.size() + c.expected.size());
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(reachedEnd);
  EXPECT_GT(failures, 10);
  RecordProperty("allocations", failures);
  printf("%d allocations of the session failed in turn\n", failures);
}

// The same for frames held for a registering module: they wait in its held
// queue, and go out behind its replies once a frame of its own ends the
// holding. Each allocation fails in turn: the module gets every held frame
// in order, or is closed; the sender goes on.
TEST(RarerozMemorySweep, FramesHeldForARegisteringModule) {
  rztest::TempDir dir;
  int failures = 0;
  bool reachedEnd = false;
  for (int n = 0; n < 100 && !reachedEnd; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    rztest::InProcessRouter router(dir, "h" + std::to_string(n));
    router.options().quietTimeMs = 10000;
    router.options().logMask = TRACE_ERR | TRACE_WARN;
    ASSERT_TRUE(router.Start(n));
    RawClient y(router.socket());
    bool yOpen = y.Register(1, 254) == ReplyOk(1, 0);
    RawClient x(router.socket());
    bool xOpen = x.Register(2, 254) == ReplyOk(2, 0);
    std::vector<Bytes> held;
    for (uint32_t i = 0; i < 4 && yOpen && xOpen; ++i) {
      held.push_back(Frame(1, 2, Payload(size_t{3000} << i, 1), i));
      ASSERT_TRUE(y.Send(held.back()));
    }
    usleep(20000);
    // Its own frame, to itself, ends the holding.
    if (xOpen) xOpen = x.Send(Frame(2, 2, {0}));
    std::vector<Bytes> got;
    while (xOpen && got.size() < held.size()) {
      Bytes f = x.Read(2000);
      if (f.empty()) break;
      got.push_back(f);
    }
    bool xClosed = !xOpen || (got.size() < held.size() && x.WaitClosed(2000));
    if (!xClosed) {
      EXPECT_TRUE(got == held);
    }
    EXPECT_LE((yOpen ? 0 : 1) + (xClosed ? 1 : 0), 1);
    // The router goes on.
    auto fresh = std::make_unique<RawClient>(router.socket());
    if (fresh->Register(3, 254) != ReplyOk(3, 0))
      fresh = std::make_unique<RawClient>(router.socket());
    EXPECT_EQ(fresh->Register(3, 254, 1), ReplyOk(3, 1));
    rztest::InProcessRouter::Report r = router.Stop();
    EXPECT_TRUE(r.stopped) << router.Log();
    EXPECT_EQ(r.leaked, 0) << router.Log();
    if (r.injected) {
      ++failures;
    } else {
      reachedEnd = true;
      EXPECT_TRUE(got == held);
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(reachedEnd);
  EXPECT_GT(failures, 3);
}

}  // namespace
