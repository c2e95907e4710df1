// rareroz's start and stop: options, socket files (stale, live, not a
// socket), signals, socket modes, and the policy file against an
// unprivileged uid.
#include <grp.h>
#include <gtest/gtest.h>

#include "router_harness.h"

using namespace rztest;

namespace {

// Uses lstat, so a symlink counts as present even when its target is gone. Any lstat error reads
// as absent.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RarerozStart, HelpAndBadOptions) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(RouterProcess::RunToEnd({"--help"}, dir.File("log"), &out), 0);
  for (const char *opt :
       {"--socket PATH", "--full-queue POLICY", "--policy", "--quiet-time",
        "--log-mask", "/var/run/rareroz.sock"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;

  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // Each case pairs the arguments with a fragment that the output must contain. Status 2 stands
  // for a bad command line, while the later tests expect 1 when the options parse but the start
  // itself is refused.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--full-queue", "sometimes"}, "invalid value 'sometimes'"},
      {{"--queue-limit", "12Q"}, "invalid value '12Q'"},
      {{"--socket-mode", "999"}, "invalid value '999'"},
      {{"--register-timeout", "0"}, "invalid value '0'"},
      {{"--socket"}, "needs a value"},
      {{"--log-sink", "file"}, "--log-file"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(RouterProcess::RunToEnd(k.args, dir.File("log"), &out), 2)
        << k.args[0];
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
    // The nine characters of "rareroz: " are compared at offset 0, so the error has to be the very
    // first output.
    EXPECT_EQ(out.substr(0, 9), "rareroz: ");
  }
}

TEST(RarerozStart, SignalsStopCleanlyAndRemoveTheSockets) {
  // Each signal gets a fresh directory and router, so no socket file from the first round can
  // affect the second.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    RouterProcess router(dir);
    ASSERT_TRUE(router.Start()) << router.Log();
    RawClient a(router.socket());
    ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));
    struct stat st;
    ASSERT_EQ(stat(router.socket().c_str(), &st), 0);
    // The 07777 mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ASSERT_EQ(stat(router.admin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(router.Stop(sig), 0) << "signal " << sig;
    EXPECT_FALSE(Exists(router.socket()));
    EXPECT_FALSE(Exists(router.admin()));
    EXPECT_TRUE(a.WaitClosed());  // modules see the end of the stream
  }
  // An admin socket elsewhere is removed too.
  TempDir dir;
  RouterProcess router(dir);
  std::string admin = dir.File("elsewhere.admin");
  ASSERT_TRUE(router.Start({"--admin", admin})) << router.Log();
  EXPECT_NE(AdminRequest(admin, "status").find("router pid="),
            std::string::npos);
  // With --admin given, the default path, the bus socket's name plus ".admin", must not be created
  // as well.
  EXPECT_FALSE(Exists(router.socket() + ".admin"));
  EXPECT_EQ(router.Stop(), 0);
  EXPECT_FALSE(Exists(admin));
}

TEST(RarerozStart, ReplacesAStaleSocketButNeverALiveRouter) {
  TempDir dir;
  RouterProcess router(dir);
  // A socket file nobody listens on, as a killed router leaves it.
  for (const std::string &path : {router.socket(), router.admin()}) {
    // bind creates the file and close does not unlink it. As listen is never called, a connect to
    // it is refused, which is how a stale socket looks.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(router.Start()) << router.Log();
  RawClient a(router.socket());
  ASSERT_EQ(a.Register(1, 254), ReplyOk(1, 0));

  // A second router on the same path refuses to start and leaves the first
  // one and its socket files alone.
  std::string out;
  EXPECT_EQ(RouterProcess::RunToEnd({"--socket", router.socket()},
                                    dir.File("second.log"), &out),
            1);
  EXPECT_NE(
      out.find("another rareroz is already running on " + router.socket()),
      std::string::npos)
      << out;
  // A new client has to connect through the path: the already connected one would keep working
  // even if the second router had replaced the socket file.
  RawClient b(router.socket());
  EXPECT_EQ(b.Register(2, 254), ReplyOk(2, 0));
  const Bytes f = Frame(1, 2, {1});
  ASSERT_TRUE(a.Send(f));
  EXPECT_EQ(b.Read(), f);
  EXPECT_NE(AdminRequest(router.admin(), "status").find("modules=2"),
            std::string::npos);
}

TEST(RarerozStart, LeavesAFileThatIsNoSocketAlone) {
  TempDir dir;
  std::string path = dir.File("bus.sock");
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("data\n", f);
  fclose(f);
  std::string out;
  EXPECT_EQ(RouterProcess::RunToEnd({"--socket", path}, dir.File("log"), &out),
            1);
  EXPECT_NE(out.find("is not a socket"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(path), "data\n");
}

TEST(RarerozStart, SocketModeAndGroupDecideWhoConnects) {
  TempDir dir;
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start()) << router.Log();  // default 0660, root's
  std::string bus = router.socket();
  std::string admin = router.admin();
  // The lambda returns a different number for each failed step, so the result tells which one
  // broke. EACCES is required because a connect that failed for another reason, such as nobody
  // listening, would prove nothing about the mode.
  EXPECT_EQ(AsNobody([&] {
              if (ConnectUnix(bus) >= 0 || errno != EACCES) return 1;
              if (ConnectUnix(admin) >= 0 || errno != EACCES) return 2;
              return 0;
            }),
            0);
  // The same router object is started again on the same paths, so bus and admin stay valid for the
  // second half.
  router.Stop();

  // The socket's group lets its members in; the admin socket stays the
  // owner's.
  ASSERT_TRUE(router.Start({"--socket-group", "65534"})) << router.Log();
  struct stat st;
  ASSERT_EQ(stat(bus.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(AsNobody([&] {
              RawClient c(bus);
              if (!c.ok()) return 1;
              if (c.Register(8, 254) != ReplyOk(8, 0)) return 2;
              if (ConnectUnix(admin) >= 0) return 3;
              return 0;
            }),
            0);
}

TEST(RarerozStart, PolicyRefusesIdsAndGroupsToAnUnprivilegedUser) {
  TempDir dir;
  std::string policy = dir.File("policy");
  FILE *f = fopen(policy.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "# root may do anything\n"
      "uid:0      module *\n"
      "uid:0      group  *\n"
      "uid:65534  module 8,20-22   # nobody: the cli, a few spare ids\n"
      "gid:65534  group  128\n"
      "gid:4242   module 30        # a supplementary group\n",
      f);
  fclose(f);
  RouterProcess router(dir);
  // Mode 0666 lets every user connect, so the refusals below come from the policy and not from
  // file permissions.
  ASSERT_TRUE(router.Start({"--policy", policy, "--socket-mode", "0666"}))
      << router.Log();
  std::string bus = router.socket();

  EXPECT_EQ(AsNobody([&] {
              RawClient c(bus);
              if (!c.ok()) return 1;
              // The third argument comes back in the reply, and the last field names what was
              // refused: module id 5 here, but group 129 in the next request, where id 8 itself is
              // allowed.
              if (c.Register(5, 128, 1) != ReplyErr(5, 1, -5, 5)) return 2;
              if (c.Register(8, 129, 2) != ReplyErr(8, 2, -5, 129)) return 3;
              if (c.Register(8, 128, 3) != ReplyOk(8, 3)) return 4;
              // Group 254 is accepted although no rule lists it for this user.
              if (c.Register(8, 254, 4) != ReplyOk(8, 4)) return 5;
              // Id 30 is granted through gid 4242 alone, so it is refused here; the next block
              // repeats the request with that supplementary group and succeeds.
              RawClient other(bus);
              if (other.Register(30, 254, 5) != ReplyErr(30, 5, -5, 30))
                return 6;
              return 0;
            }),
            0);
  EXPECT_EQ(AsNobody(
                [&] {
                  RawClient c(bus);
                  return c.Register(30, 254, 6) == ReplyOk(30, 6) ? 0 : 1;
                },
                {4242}),
            0);
  // Root gets the same id 5 and group 129 that were refused above, so the decision depends on the
  // user and not on the numbers.
  RawClient root(bus);
  EXPECT_EQ(root.Register(5, 129), ReplyOk(5, 0));
  std::string log = router.Log();
  EXPECT_NE(log.find("policy: uid 65534"), std::string::npos) << log;
  // The three refusals are id 5, group 129 and id 30.
  EXPECT_EQ(StatusValue(AdminRequest(router.admin(), "status"), "router ",
                        "policy_refusals"),
            3);

  // SIGHUP reads the file again.
  f = fopen(policy.c_str(), "a");
  fputs("uid:65534 module 31\n", f);
  fclose(f);
  kill(router.pid(), SIGHUP);
  // The signal is handled asynchronously, so the log is polled for up to 3 s. A timeout does not
  // fail by itself; the registration of id 31 below decides.
  for (int64_t end = NowMs() + 3000; NowMs() < end;) {
    if (router.Log().find("reloaded") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_EQ(AsNobody([&] {
              RawClient c(bus);
              return c.Register(31, 254, 7) == ReplyOk(31, 7) ? 0 : 1;
            }),
            0);

  // A policy that does not parse stops the start, naming file and line.
  f = fopen(policy.c_str(), "a");
  fputs("uid:0 modules 5\n", f);
  fclose(f);
  TempDir other;
  std::string out;
  // A separate socket path is needed because the first router is still running, and its path would
  // be refused for that reason instead.
  EXPECT_EQ(
      RouterProcess::RunToEnd({"--socket", other.File("s"), "--policy", policy},
                              other.File("log"), &out),
      1);
  EXPECT_NE(out.find(policy + ":8: kind must be module or group"),
            std::string::npos)
      << out;
  EXPECT_FALSE(Exists(other.File("s")));
}

}  // namespace
