// rareroz started as a service manager starts it with sockets it opened
// itself: descriptors from 3 on, LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES.
// The router uses them as they are and never removes their files, so the
// same sockets serve the next router too.
#include "router_harness.h"

using namespace rztest;

namespace {

int ListenUnix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);  // the manager's own, inherited
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) ||
      listen(fd, 16)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// What a service manager sets up for its service.
struct Activation {
  std::vector<int> fds;   // become descriptors 3, 4, ...
  std::string names;      // LISTEN_FDNAMES; "-": unset
  bool otherPid = false;  // LISTEN_PID names another process
};

// Starts rareroz as a service manager would: the descriptors moved to 3
// and on, the variables set in the child for the child's own pid.
pid_t SpawnActivated(const Activation &a, const std::vector<std::string> &args,
                     const std::string &logPath) {
  std::vector<std::string> all;
  std::istringstream emulator(CORVANE_EMULATOR);
  for (std::string w; emulator >> w;) all.push_back(w);
  all.push_back(RAREROZ_BIN);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (const std::string &s : all)
    argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int nul = open("/dev/null", O_RDWR);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(nul, 0);
  dup2(log, 1);
  dup2(log, 2);
  // Out of the way of 3, 4, ... first, then into place.
  std::vector<int> high;
  for (int fd : a.fds) high.push_back(fcntl(fd, F_DUPFD, 100));
  for (size_t i = 0; i < high.size(); ++i) {
    dup2(high[i], 3 + static_cast<int>(i));
    close(high[i]);
  }
  std::string pidText = std::to_string(getpid() + (a.otherPid ? 1 : 0));
  setenv("LISTEN_PID", pidText.c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(a.fds.size()).c_str(), 1);
  if (a.names != "-") setenv("LISTEN_FDNAMES", a.names.c_str(), 1);
  execv(argv[0], argv.data());
  _exit(127);
}

// Waits until the admin socket at path answers a status request.
bool WaitForStatus(const std::string &admin, pid_t pid) {
  for (int64_t end = NowMs() + 5000; NowMs() < end; usleep(10000)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    if (Exists(admin) &&
        AdminRequest(admin, "status").find("router pid=") != std::string::npos)
      return true;
  }
  return false;
}

int StopRouter(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int64_t end = NowMs() + 5000; NowMs() < end; usleep(5000))
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The flags line of /proc/PID/fdinfo/FD, in octal as the kernel writes it:
// in the numbers of the kernel's own architecture. Under user-mode
// emulation (a MIPS build on an x86-64 host) those are the host's, whose
// O_NONBLOCK and O_CLOEXEC are the kernel's generic values.
constexpr bool kEmulated = sizeof(CORVANE_EMULATOR) > 1;
constexpr long kKernelNonBlock = kEmulated ? 04000 : O_NONBLOCK;
constexpr long kKernelCloseOnExec = kEmulated ? 02000000 : O_CLOEXEC;

long FdFlags(pid_t pid, int fd) {
  std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" +
                              std::to_string(fd));
  size_t p = info.find("flags:");
  return p == std::string::npos ? -1 : strtol(info.c_str() + p + 6, nullptr, 8);
}

TEST(RarerozActivation, UsesThePassedSocketsAndLeavesThemInPlace) {
  TempDir dir;
  const std::string bus = dir.File("passed.sock");
  const std::string admin = dir.File("passed.admin");
  const std::string own = dir.File("own.sock");  // what --socket names
  int busFd = ListenUnix(bus), adminFd = ListenUnix(admin);
  ASSERT_GE(busFd, 0);
  ASSERT_GE(adminFd, 0);

  struct Case {
    const char *what;
    Activation activation;
  };
  // Named in either order, or told apart by their order alone.
  const Case cases[] = {
      {"bus:admin", {{busFd, adminFd}, "bus:admin"}},
      {"admin:bus", {{adminFd, busFd}, "admin:bus"}},
      {"unnamed", {{busFd, adminFd}, "-"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string log = dir.File(std::string(k.what) + ".log");
    pid_t pid = SpawnActivated(k.activation,
                               {"--socket", own, "--log-mask", "all"}, log);
    ASSERT_TRUE(WaitForStatus(admin, pid)) << ReadFile(log);
    EXPECT_FALSE(Exists(own));
    EXPECT_FALSE(Exists(own + ".admin"));
    EXPECT_NE(ReadFile(log).find("sockets passed by the service manager: "
                                 "bus admin"),
              std::string::npos)
        << ReadFile(log);
    for (int fd : {3, 4}) {
      long flags = FdFlags(pid, fd);
      EXPECT_NE(flags & kKernelCloseOnExec, 0) << "descriptor " << fd;
      EXPECT_NE(flags & kKernelNonBlock, 0) << "descriptor " << fd;
    }
    RawClient a(bus), b(bus);
    ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
    ASSERT_EQ(b.Register(2, 254), ReplyOk(2, 0));
    const Bytes f = Frame(1, 2, {1, 2, 3});
    ASSERT_TRUE(a.Send(f));
    EXPECT_EQ(b.Read(), f);
    EXPECT_NE(AdminRequest(admin, "status").find("modules=2"),
              std::string::npos);

    EXPECT_EQ(StopRouter(pid), 0) << ReadFile(log);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(Exists(bus));
    EXPECT_TRUE(Exists(admin));
  }
  close(busFd);
  close(adminFd);
}

TEST(RarerozActivation, BindsWhatIsNotPassed) {
  TempDir dir;
  const std::string bus = dir.File("passed.sock");
  const std::string own = dir.File("own.sock");
  int busFd = ListenUnix(bus);
  ASSERT_GE(busFd, 0);
  struct Case {
    const char *what;
    Activation activation;
    bool usesPassedBus;
  };
  const Case cases[] = {
      {"only the bus", {{busFd}, "bus"}, true},
      {"for another process", {{busFd}, "bus", true}, false},
      {"none", {{}, ""}, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string log = dir.File("log");
    unlink(log.c_str());
    pid_t pid = SpawnActivated(k.activation,
                               {"--socket", own, "--log-mask", "all"}, log);
    ASSERT_TRUE(WaitForStatus(own + ".admin", pid)) << ReadFile(log);
    EXPECT_EQ(Exists(own), !k.usesPassedBus);
    RawClient a(k.usesPassedBus ? bus : own);
    EXPECT_EQ(a.Register(1, 254), ReplyOk(1, 0));
    EXPECT_EQ(StopRouter(pid), 0) << ReadFile(log);
    // What it bound itself it removes; what was passed stays.
    EXPECT_FALSE(Exists(own));
    EXPECT_FALSE(Exists(own + ".admin"));
    EXPECT_TRUE(Exists(bus));
  }
  close(busFd);
}

TEST(RarerozActivation, RefusesSocketsItCannotUse) {
  TempDir dir;
  int busFd = ListenUnix(dir.File("passed.sock"));
  int adminFd = ListenUnix(dir.File("passed.admin"));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int unbound = socket(AF_UNIX, SOCK_STREAM, 0);  // never listens
  int datagram = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct Case {
    Activation activation;
    const char *message;
  };
  const Case cases[] = {
      {{{busFd, adminFd}, "bus:other"},
       "passed descriptor 4 is named 'other', not 'bus' or 'admin'"},
      {{{busFd, adminFd}, "bus:bus"}, "two passed descriptors are named 'bus'"},
      {{{busFd, adminFd}, "bus"}, "names fewer than 2 sockets"},
      {{{busFd}, "bus:admin"}, "names more than 1 sockets"},
      {{{busFd, adminFd, pipeFds[0]}, "bus:admin:x"}, "LISTEN_FDS '3'"},
      {{{pipeFds[0]}, "bus"},
       "passed descriptor 3 (bus) is not a listening UNIX stream socket"},
      {{{unbound}, "bus"}, "is not a listening UNIX stream socket"},
      {{{busFd, datagram}, "bus:admin"},
       "passed descriptor 4 (admin) is not a listening UNIX stream socket"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.activation.names);
    std::string log = dir.File("log");
    unlink(log.c_str());
    pid_t pid =
        SpawnActivated(k.activation, {"--socket", dir.File("own")}, log);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string out = ReadFile(log);
    EXPECT_EQ(out.compare(0, 9, "rareroz: "), 0) << out;
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
    EXPECT_FALSE(Exists(dir.File("own")));
  }
  for (int fd : {busFd, adminFd, pipeFds[0], pipeFds[1], unbound, datagram})
    close(fd);
}

}  // namespace
