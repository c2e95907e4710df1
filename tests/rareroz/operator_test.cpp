// What the router offers its operator: status fields, the monitor's
// events, who may open the admin socket, --version, readiness for systemd,
// a log that survives a crash, and no spin when descriptors run out.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>

#include "router_harness.h"

using namespace rztest;

namespace {

std::string OwnComm() {
  std::string comm = ReadFile("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Waits up to timeoutMs for text to appear in the router's log.
bool LogShows(const RouterProcess &router, const std::string &text,
              int timeoutMs = 5000) {
  for (int64_t end = NowMs() + timeoutMs; NowMs() < end; usleep(5000))
    if (router.Log().find(text) != std::string::npos) return true;
  return false;
}

// The status line that begins with prefix, or "".
std::string StatusLine(const std::string &status, const std::string &prefix) {
  size_t start = status.find(prefix);
  if (start == std::string::npos) return "";
  return status.substr(start, status.find('\n', start) - start);
}

// A client of "monitor events": reads the greeting and then records.
class EventMonitor {
 public:
  explicit EventMonitor(const std::string &admin) : client_(admin) {
    const std::string req = "monitor events\n";
    if (client_.ok()) send(client_.fd(), req.data(), req.size(), MSG_NOSIGNAL);
  }

  // The 8-byte greeting.
  std::string Greeting() {
    if (!Fill(8, 3000)) return "";
    std::string hello(buf_.begin(), buf_.begin() + 8);
    buf_.erase(buf_.begin(), buf_.begin() + 8);
    return hello;
  }

  // The next record: kind 'E' with the event's text, or 'F' with the
  // frame's bytes; kind 0 when none came within timeoutMs.
  struct Record {
    char kind = 0;
    uint32_t lost = 0;
    std::string body;
  };
  Record Next(int timeoutMs = 3000) {
    Record r;
    if (!Fill(13, timeoutMs)) return r;
    r.lost = Be32(buf_.data() + 8);
    char kind = static_cast<char>(buf_[12]);
    size_t head = 13, bodyLen = 0;
    if (kind == 'E') {
      if (!Fill(15, timeoutMs)) return r;
      bodyLen = (size_t{buf_[13]} << 8) | buf_[14];
      head = 15;
    } else if (kind == 'F') {
      if (!Fill(13 + 12, timeoutMs)) return r;
      bodyLen = 12 + Be32(buf_.data() + 13 + 4);
    } else {
      r.kind = '?';
      return r;
    }
    if (!Fill(head + bodyLen, timeoutMs)) return r;
    r.kind = kind;
    r.body.assign(buf_.begin() + static_cast<long>(head),
                  buf_.begin() + static_cast<long>(head + bodyLen));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(head + bodyLen));
    return r;
  }

  // The next event whose text begins with prefix (frames and other events
  // before it are skipped), or "" after timeoutMs.
  std::string NextEvent(const std::string &prefix, int timeoutMs = 3000) {
    for (int64_t end = NowMs() + timeoutMs; NowMs() < end;) {
      Record r = Next(static_cast<int>(end - NowMs()));
      if (r.kind == 0 || r.kind == '?') return "";
      if (r.kind == 'E' && r.body.compare(0, prefix.size(), prefix) == 0)
        return r.body;
    }
    return "";
  }

 private:
  bool Fill(size_t count, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    while (buf_.size() < count) {
      int left = static_cast<int>(end - NowMs());
      if (left < 0) return false;
      pollfd p{client_.fd(), POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      uint8_t tmp[65536];
      ssize_t n = recv(client_.fd(), tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
    return true;
  }

  RawClient client_;
  Bytes buf_;
};

TEST(RarerozOperator, VersionAndTheNewOptionsBounds) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(RouterProcess::RunToEnd({"--version"}, dir.File("log"), &out), 0);
  EXPECT_EQ(out, "rareroz " CORVANE_VERSION "\n");
  EXPECT_EQ(RouterProcess::RunToEnd({"--help"}, dir.File("log"), &out), 0);
  for (const char *option :
       {"--admin-mode", "--admin-group", "--pause-limit", "--version"})
    EXPECT_NE(out.find(option), std::string::npos) << option;

  struct Case {
    std::vector<std::string> args;
    const char *error;
  };
  const Case refused[] = {
      {{"--admin-mode", "8"}, "invalid value '8' for --admin-mode"},
      {{"--admin-mode", "010000"}, "invalid value '010000' for --admin-mode"},
      {{"--admin-group", "no-such-group-here"},
       "invalid value 'no-such-group-here' for --admin-group"},
      {{"--pause-limit", "0"}, "invalid value '0' for --pause-limit"},
      {{"--pause-limit", "86400001"},
       "invalid value '86400001' for --pause-limit"},
      {{"--pause-limit"}, "option '--pause-limit' needs a value"},
  };
  for (const Case &k : refused) {
    std::vector<std::string> args = {"--socket", dir.File("s")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    EXPECT_EQ(RouterProcess::RunToEnd(args, dir.File("log"), &out), 2)
        << k.args[0];
    EXPECT_NE(out.find(k.error), std::string::npos) << out;
  }
  // The largest values that pass.
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--admin-mode", "07777", "--pause-limit",
                            "86400000", "--admin-group", "4294967294"}))
      << router.Log();
  struct stat st;
  ASSERT_EQ(stat(router.admin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 07777u);
  EXPECT_EQ(st.st_gid, 4294967294u);
}

// Whoever the admin socket's mode and group let in may ask for status and
// monitor; nobody else may connect at all.
TEST(RarerozOperator, AdminModeAndGroupLetOperatorsIn) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--admin-mode", "0660", "--admin-group", "65534"}))
      << router.Log();
  struct stat st;
  ASSERT_EQ(stat(router.admin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 65534u);
  std::string admin = router.admin();
  EXPECT_EQ(AsNobody([&] {
              std::string status = AdminRequest(admin, "status");
              if (status.compare(0, 7, "router ") != 0) return 1;
              EventMonitor monitor(admin);
              return monitor.Greeting() == std::string("CVMON2\n\0", 8) ? 0 : 2;
            }),
            0);
  router.Stop();

  // The default: the owner's alone, even for a member of the group.
  ASSERT_TRUE(
      router.Start({"--socket-group", "65534", "--socket-mode", "0666"}))
      << router.Log();
  ASSERT_EQ(stat(router.admin().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(AsNobody(
                [&] {
                  if (ConnectUnix(admin) >= 0 || errno != EACCES) return 1;
                  return 0;
                },
                {65534}),
            0);
}

TEST(RarerozOperator, StatusShowsTheHoldAndTheProcessNames) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--quiet-time", "60000"})) << router.Log();
  RawClient held(router.socket());
  ASSERT_EQ(held.Register(5, 254), ReplyOk(5, 0));
  RawClient sender(router.socket());
  ASSERT_EQ(sender.Register(6, 254), ReplyOk(6, 0));
  int64_t registered = NowMs();

  std::string status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(status, "module id=5 ", "held"), 1) << status;
  long long heldMs = StatusValue(status, "module id=5 ", "held_ms");
  EXPECT_GE(heldMs, 0) << status;
  EXPECT_LE(heldMs, NowMs() - registered + 1000) << status;
  EXPECT_EQ(StatusText(status, "module id=5 ", "comm"), OwnComm());
  EXPECT_EQ(StatusText(status, "router ", "version"), CORVANE_VERSION);

  // A frame of its own ends the hold: what waited for it arrives.
  ASSERT_TRUE(sender.Send(Frame(6, 5, {0x01, 0x02})));
  ASSERT_TRUE(sender.Send(Frame(6, 6, {0x03})));  // its own hold ends too
  ASSERT_TRUE(held.Send(Frame(5, 5, {0x04})));
  EXPECT_EQ(held.Read(), Frame(6, 5, {0x01, 0x02}));
  status = AdminRequest(router.admin(), "status");
  for (const char *m : {"module id=5 ", "module id=6 "}) {
    EXPECT_EQ(StatusValue(status, m, "held"), 0) << status;
    EXPECT_EQ(StatusValue(status, m, "held_ms"), 0) << status;
  }
}

// A process name is shown as one word: blanks, '=' and bytes that are not
// printable ASCII become '_'.
TEST(RarerozOperator, ProcessNamesAreMadeOneWord) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  struct Case {
    const char *name;
    const char *shown;
  };
  const Case cases[] = {
      {"plain-name_1.x", "plain-name_1.x"},
      {"a b=c\td", "a_b_c_d"},
      {"\x7f\xc3\xa9~", "___~"},
      {"fifteen-chars-x", "fifteen-chars-x"},
  };
  uint8_t id = 10;
  for (const Case &k : cases) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::string bus = router.socket();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      prctl(PR_SET_NAME, k.name, 0, 0, 0);
      RawClient c(bus);
      bool ok = c.Register(id, 254) == ReplyOk(id, 0);
      if (write(ready[1], ok ? "y" : "n", 1) != 1) _exit(2);
      pause();  // connected until the test has read the status
      _exit(0);
    }
    close(ready[1]);
    char ch = 0;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);
    EXPECT_EQ(ch, 'y');
    std::string status = AdminRequest(router.admin(), "status");
    EXPECT_EQ(
        StatusText(status, "module id=" + std::to_string(id) + " ", "comm"),
        k.shown)
        << status;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    ++id;
  }
}

TEST(RarerozOperator, StatusListsTheMonitors) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  std::string status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(status, "router ", "monitors"), 0) << status;
  EXPECT_EQ(status.find("\nmonitor "), std::string::npos) << status;

  RawClient frames(router.admin());
  ASSERT_TRUE(frames.Send({'m', 'o', 'n', 'i', 't', 'o', 'r', '\n'}));
  EventMonitor events(router.admin());
  ASSERT_EQ(events.Greeting(), std::string("CVMON2\n\0", 8));
  ASSERT_TRUE(LogShows(router, "monitor attached\n"));
  status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(status, "router ", "monitors"), 2) << status;
  std::string pid = std::to_string(getpid());
  std::string lines[2];
  size_t pos = 0;
  for (std::string &line : lines) {
    pos = status.find("\nmonitor ", pos);
    ASSERT_NE(pos, std::string::npos) << status;
    line = StatusLine(status.substr(pos + 1), "monitor ");
    ++pos;
  }
  std::sort(lines, lines + 2);  // events=0 first
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i],
              "monitor pid=" + pid + " uid=" + std::to_string(getuid()) +
                  " comm=" + OwnComm() +
                  " lost=0 queued_bytes=0 events=" + std::to_string(i))
        << status;
  }
  // The monitor lines come after the module lines, just before "end".
  EXPECT_EQ(status.compare(status.size() - 4, 4, "end\n"), 0) << status;
  frames.Close();
  status = AdminRequest(router.admin(), "status");
  for (int64_t end = NowMs() + 3000;
       StatusValue(status, "router ", "monitors") != 1 && NowMs() < end;)
    status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(status, "router ", "monitors"), 1) << status;
}

// Every kind of event, and a disconnect event for each reason a test can
// bring about from outside.
TEST(RarerozOperator, MonitorEventsShowConnectionsComeAndGo) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(
      router.Start({"--max-msg-len", "100", "--register-timeout", "300"}))
      << router.Log();
  EventMonitor monitor(router.admin());
  ASSERT_EQ(monitor.Greeting(), std::string("CVMON2\n\0", 8));
  ASSERT_TRUE(LogShows(router, "monitor attached (with events)"));
  std::string pid = std::to_string(getpid());
  std::string uid = std::to_string(getuid());

  RawClient a(router.socket());
  EXPECT_EQ(monitor.NextEvent("connect "),
            "connect pid=" + pid + " uid=" + uid + " comm=" + OwnComm());
  ASSERT_EQ(a.Register(7, 254), ReplyOk(7, 0));
  EXPECT_EQ(monitor.NextEvent("register "),
            "register id=7 pid=" + pid + " comm=" + OwnComm());
  // The request and the reply come as frame records, as routed.
  ASSERT_EQ(a.Register(7, 255), ReplyErr(7, 0, -4, 255));
  EXPECT_EQ(monitor.NextEvent("refused "),
            "refused id=7 group=255 code=-4 pid=" + pid);
  RawClient b(router.socket());
  ASSERT_EQ(b.Register(7, 254), ReplyErr(7, 0, -5, 7));
  EXPECT_EQ(monitor.NextEvent("refused "),
            "refused id=7 group=254 code=-5 pid=" + pid);

  struct Case {
    const char *reason;
    uint8_t id;  // 0: never registers
    std::function<void(RawClient &)> act;
  };
  const Case cases[] = {
      {"eof", 8, [](RawClient &c) { c.Close(); }},
      {"bad_magic", 9,
       [](RawClient &c) {
         c.Send({0xAB, 0xCD, 0, 0});
       }},
      {"too_long", 10, [](RawClient &c) { c.Send(Frame(10, 7, Bytes(101))); }},
      {"reg_timeout", 0, [](RawClient &) {}},
  };
  for (const Case &k : cases) {
    RawClient c(router.socket());
    if (k.id != 0) {
      ASSERT_EQ(c.Register(k.id, 254), ReplyOk(k.id, 0));
    }
    k.act(c);
    EXPECT_EQ(monitor.NextEvent("disconnect "),
              "disconnect id=" + std::to_string(k.id) + " pid=" + pid +
                  " reason=" + k.reason);
  }
  // The largest msg_len that passes is routed as a frame record.
  RawClient d(router.socket());
  ASSERT_EQ(d.Register(11, 254), ReplyOk(11, 0));
  Bytes largest = Frame(11, 7, Bytes(100, 0x5A));
  ASSERT_TRUE(d.Send(largest));
  EXPECT_EQ(a.Read(), largest);
  for (int64_t end = NowMs() + 3000; NowMs() < end;) {
    EventMonitor::Record r = monitor.Next();
    ASSERT_NE(r.kind, 0) << "no record of the frame";
    if (r.kind == 'F' && r.body == std::string(largest.begin(), largest.end()))
      break;
  }
  // A router that stops closes the modules before the monitors.
  EXPECT_EQ(router.Stop(SIGTERM), 0);
  EXPECT_EQ(monitor.NextEvent("disconnect id=7 "),
            "disconnect id=7 pid=" + pid + " reason=shutdown");
}

// A monitor that does not read loses copies once its queue is over
// --monitor-queue: events are lost and counted like frames.
TEST(RarerozOperator, EventsThatDoNotFitAreLostAndCounted) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--monitor-queue", "1K"})) << router.Log();
  EventMonitor monitor(router.admin());
  ASSERT_EQ(monitor.Greeting(), std::string("CVMON2\n\0", 8));
  RawClient sender(router.socket());
  ASSERT_EQ(sender.Register(5, 254), ReplyOk(5, 0));
  RawClient receiver(router.socket());
  ASSERT_EQ(receiver.Register(6, 254), ReplyOk(6, 0));
  // Far more than the monitor's socket takes: its queue fills up.
  Bytes frame = Frame(5, 6, Bytes(16384, 0x33));
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(sender.Send(frame));
    ASSERT_EQ(receiver.Read(), frame) << i;
  }
  std::string status = AdminRequest(router.admin(), "status");
  long long lost = StatusValue(status, "monitor ", "lost");
  ASSERT_GT(lost, 0) << status;
  EXPECT_GT(StatusValue(status, "monitor ", "queued_bytes"), 0) << status;
  EXPECT_EQ(StatusValue(status, "router ", "monitor_lost"), lost) << status;

  // A connect event, a register event and two frames (request and reply).
  RawClient late(router.socket());
  ASSERT_EQ(late.Register(7, 254), ReplyOk(7, 0));
  status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(StatusValue(status, "monitor ", "lost"), lost + 4) << status;
}

TEST(RarerozOperator, ReadyIsSentOnceBothSocketsListen) {
  TempDir dir;
  struct Case {
    bool abstract;
  };
  for (const Case k : {Case{false}, Case{true}}) {
    std::string name = k.abstract
                           ? "@rareroz-test-notify-" + std::to_string(getpid())
                           : dir.File("notify.sock");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                           name.size() + (k.abstract ? 0 : 1));
    if (k.abstract) addr.sun_path[0] = '\0';
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    RouterProcess router(dir);
    bool started = router.Start();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started) << router.Log();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << name;
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
    // Both sockets were listening when it was sent.
    EXPECT_GE(ConnectUnix(router.socket()), 0);
    close(fd);
  }
}

// The build tree's unit names the configured prefix's program; the unit an
// install into another prefix writes names that prefix's program, and lies
// under it.
TEST(RarerozOperator, TheUnitNamesTheInstalledProgram) {
  std::string unit = ReadFile(RAREROZ_UNIT);
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" RAREROZ_INSTALLED " "), std::string::npos)
      << unit;

  TempDir prefix;
  std::string install = "'" CMAKE_COMMAND "' --install '" BUILD_DIR
                        "' --prefix '" +
                        prefix.path() + "' >/dev/null";
  ASSERT_EQ(system(install.c_str()), 0) << install;
  std::string installed =
      ReadFile(prefix.File("lib/systemd/system/rareroz.service"));
  EXPECT_NE(installed.find("\nExecStart=" + prefix.path() + "/" +
                           SBINDIR "/rareroz "),
            std::string::npos)
      << installed;
  EXPECT_NE(installed.find("\nType=notify\n"), std::string::npos);
}

// The log file has each line as soon as it is written, and keeps it when
// the router is killed.
TEST(RarerozOperator, TheLogFileSurvivesAKill) {
  TempDir dir;
  RouterProcess router(dir);
  std::string log = dir.File("file.log");
  ASSERT_TRUE(router.Start({"--log-sink", "file", "--log-file", log}))
      << router.Log();
  RawClient c(router.socket());
  ASSERT_EQ(c.Register(5, 254), ReplyOk(5, 0));
  const std::string line = "module 5 (networkd) registered";
  bool shown = false;
  for (int64_t end = NowMs() + 5000; !shown && NowMs() < end; usleep(5000))
    shown = ReadFile(log).find(line) != std::string::npos;
  EXPECT_TRUE(shown) << ReadFile(log);
  EXPECT_EQ(router.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(ReadFile(log).find(line), std::string::npos);
}

long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = atol(field.c_str());
    if (i == 15) stime = atol(field.c_str());
  }
  return utime + stime;
}

// Out of descriptors, a client of the admin socket is shed, once logged,
// and the router does not spin.
TEST(RarerozOperator, AdminClientsAtEmfileAreShedWithoutASpin) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();
  std::string limit =
      "prlimit --pid " + std::to_string(router.pid()) + " --nofile=16:16";
  ASSERT_EQ(system(limit.c_str()), 0);
  // Bus connections until the router has none left to accept with.
  std::vector<RawClient> clients;
  for (int i = 0; i < 32 && router.Log().find("accept: Too many open files") ==
                                std::string::npos;
       ++i) {
    clients.emplace_back(router.socket());
    for (int64_t end = NowMs() + 200; NowMs() < end; usleep(2000)) {
      std::string log = router.Log();
      size_t accepted = 0;
      for (size_t p = log.find("connection from pid"); p != std::string::npos;
           p = log.find("connection from pid", p + 1))
        ++accepted;
      if (accepted == clients.size() ||
          log.find("accept: Too many open files") != std::string::npos)
        break;
    }
  }
  ASSERT_TRUE(LogShows(router, "accept: Too many open files")) << router.Log();
  for (int i = 0; i < 3; ++i) {
    RawClient admin(router.admin());
    ASSERT_TRUE(admin.ok());
    EXPECT_TRUE(admin.WaitClosed()) << "the admin client was not shed";
  }
  ASSERT_TRUE(LogShows(router, "admin socket: accept: Too many open files"));
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  long before = CpuTicks(router.pid());
  int64_t start = NowMs();
  usleep(1000 * 1000);  // the span the processor time is measured over
  long used = CpuTicks(router.pid()) - before;
  int64_t span = NowMs() - start;
  EXPECT_LT(used * 1000, ticksPerSecond * span * 3 / 10)
      << used << " ticks in " << span << " ms";
  std::string log = router.Log();
  size_t first = log.find("admin socket: accept");
  EXPECT_EQ(log.find("admin socket: accept", first + 1), std::string::npos)
      << log;
  // Once a descriptor frees, the admin socket answers again.
  clients.clear();
  std::string status;
  for (int64_t end = NowMs() + 5000; status.empty() && NowMs() < end;)
    status = AdminRequest(router.admin(), "status");
  EXPECT_EQ(status.compare(0, 7, "router "), 0) << status;
}

}  // namespace
