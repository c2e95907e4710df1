// rareroz --user: the sockets are opened as root and given to the user,
// then the router runs as that user for good, serves modules, and reloads
// the policies that user can read.
#include <grp.h>
#include <pwd.h>

#include "router_harness.h"

using namespace rztest;

namespace {

// The fields of a line of /proc/PID/status, e.g. "Uid:" gives the real,
// effective, saved and file-system uids.
std::vector<std::string> StatusFields(pid_t pid, const std::string &key) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/status");
  // The leading newline ties the key to the start of a line, so a key that occurs inside another
  // line's text does not match. A missing key gives an empty list, which fails the callers'
  // comparisons.
  size_t p = s.find("\n" + key);
  std::vector<std::string> fields;
  if (p == std::string::npos) return fields;
  // The cut runs from just after the key to the end of its line. With the newline before "Uid:" at
  // offset 100 and the next one at 130, it starts at 105 and takes 130 - 100 - 1 - 4 = 25
  // characters.
  std::istringstream line(
      s.substr(p + 1 + key.size(), s.find('\n', p + 1) - p - 1 - key.size()));
  for (std::string w; line >> w;) fields.push_back(w);
  return fields;
}

// The expected uid or gid line after a complete switch. The saved id has to match as well: a
// process that kept 0 there could switch back to root.
std::vector<std::string> Four(unsigned id) {
  return std::vector<std::string>(4, std::to_string(id));
}

// Polls about every 10 ms for up to 5 seconds. The whole log is searched each time, so text from
// an earlier event matches at once; wait for a message that has not been logged before.
bool WaitForLog(const RouterProcess &router, const std::string &text) {
  for (int64_t end = NowMs() + 5000; NowMs() < end; usleep(10000))
    if (router.Log().find(text) != std::string::npos) return true;
  return false;
}

// Returns void because the ASSERT macros need it; a failure here is recorded but does not stop the
// calling test.
void WriteFile(const std::string &path, const std::string &text, mode_t mode) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  // Closing flushes the text to the file, so a router told to reload afterwards finds it complete.
  fclose(f);
  // Opening with "w" keeps the mode of an existing file, and the umask trims that of a new one, so
  // the mode is set explicitly.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class RarerozUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The bodies rely on that: they use the
    // entry for nobody without checking it again.
    if (geteuid() != 0) GTEST_SKIP() << "dropping to a user needs root";
    if (getpwnam("nobody") == nullptr || getpwnam("daemon") == nullptr)
      GTEST_SKIP() << "no user nobody or daemon";
  }
};

TEST_F(RarerozUser, RunsAsTheUserAndServesModules) {
  const gid_t daemonGid = getgrnam("daemon")->gr_gid;
  const gid_t nobodyGid = getpwnam("nobody")->pw_gid;
  struct Case {
    std::vector<std::string> args;
    unsigned uid, gid;
    gid_t busGroup;  // the bus socket file's group
  };
  // Without a group after the colon, the user's primary group is expected, even when the user is
  // given as a number. The socket file follows the process's group unless --socket-group names
  // another. The uid 65534 is written out, so nobody must have that number here.
  const Case cases[] = {
      {{"--user", "nobody"}, 65534, nobodyGid, nobodyGid},
      {{"--user", "65534"}, 65534, nobodyGid, nobodyGid},
      {{"--user", "nobody:daemon"}, 65534, daemonGid, daemonGid},
      // A uid without an entry, with its group given as a number.
      {{"--user", "4711:4712"}, 4711, 4712, 4712},
      // The group the operator chose for the socket stays.
      {{"--user", "nobody", "--socket-group", "daemon"},
       65534,
       nobodyGid,
       daemonGid},
  };
  for (const Case &k : cases) {
    // This is the value after --user; the first and last cases both show as "nobody".
    SCOPED_TRACE(k.args[1]);
    TempDir dir;
    RouterProcess router(dir);
    ASSERT_TRUE(router.Start(k.args)) << router.Log();
    // Reading /proc before this message could still show the ids from before the switch.
    ASSERT_TRUE(WaitForLog(router, "running as uid")) << router.Log();
    EXPECT_EQ(StatusFields(router.pid(), "Uid:"), Four(k.uid));
    EXPECT_EQ(StatusFields(router.pid(), "Gid:"), Four(k.gid));
    // Exactly one entry: supplementary groups left over from root would show up here as extra
    // fields.
    EXPECT_EQ(StatusFields(router.pid(), "Groups:"),
              std::vector<std::string>{std::to_string(k.gid)});
    // With this flag set, running a set-user-ID program gains the process nothing.
    EXPECT_EQ(StatusFields(router.pid(), "NoNewPrivs:"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(StatusFields(router.pid(), "CapEff:"),
              std::vector<std::string>{"0000000000000000"});
    // An empty permitted set matters beyond the effective one: a capability still permitted could
    // be raised again.
    EXPECT_EQ(StatusFields(router.pid(), "CapPrm:"),
              std::vector<std::string>{"0000000000000000"});

    struct stat bus, admin;
    ASSERT_EQ(stat(router.socket().c_str(), &bus), 0);
    ASSERT_EQ(stat(router.admin().c_str(), &admin), 0);
    EXPECT_EQ(bus.st_uid, k.uid);
    EXPECT_EQ(bus.st_gid, k.busGroup);
    // The mask strips the file type and keeps the permission, set-id and sticky bits. Group
    // members may use the bus socket, while the admin socket is for its owner alone.
    EXPECT_EQ(bus.st_mode & 07777, 0660u);
    EXPECT_EQ(admin.st_uid, k.uid);
    EXPECT_EQ(admin.st_mode & 07777, 0600u);

    RawClient a(router.socket()), b(router.socket());
    ASSERT_EQ(a.Register(1, 128), ReplyOk(1, 0));
    ASSERT_EQ(b.Register(2, 128), ReplyOk(2, 0));
    // Both modules are in group 128, so module 2 must get module 1's frame unchanged from the
    // router that has given up root.
    const Bytes f = Frame(1, 128, {5, 6, 7});
    ASSERT_TRUE(a.Send(f));
    EXPECT_EQ(b.Read(), f);
    EXPECT_NE(AdminRequest(router.admin(), "status").find("modules=2"),
              std::string::npos);
    EXPECT_EQ(router.Stop(), 0) << router.Log();
  }
}

TEST_F(RarerozUser, SighupReloadsAPolicyTheUserCanRead) {
  TempDir dir;
  std::string policy = dir.File("policy");
  // The test itself connects as root, hence the rule for uid 0. Mode 0644 lets nobody read the
  // file.
  WriteFile(policy, "uid:0 module 1\n", 0644);
  RouterProcess router(dir);
  ASSERT_TRUE(router.Start({"--user", "nobody", "--policy", policy}))
      << router.Log();
  ASSERT_TRUE(WaitForLog(router, "running as uid 65534")) << router.Log();
  RawClient a(router.socket());
  // Only module 1 is granted so far, so id 2 is refused. The connection stays usable and asks
  // again after the reload.
  EXPECT_EQ(a.Register(2, 254, 1), ReplyErr(2, 1, -5, 2));

  WriteFile(policy, "uid:0 module 1,2\n", 0644);
  kill(router.pid(), SIGHUP);
  // Sending the signal does not wait for its handling; registering before this message could still
  // meet the old policy.
  ASSERT_TRUE(WaitForLog(router, "policy " + policy + " reloaded"))
      << router.Log();
  EXPECT_EQ(a.Register(2, 254, 2), ReplyOk(2, 2));

  // A file only root may read is out of the user's reach now: the policy
  // in force stays.
  WriteFile(policy, "uid:0 module 1,2,3\n", 0600);
  kill(router.pid(), SIGHUP);
  ASSERT_TRUE(WaitForLog(router, "keeping the previous policy"))
      << router.Log();
  EXPECT_NE(router.Log().find("cannot read policy file " + policy),
            std::string::npos);
  RawClient b(router.socket());
  // Only the unreadable file grants id 3, so the refusal shows it was not applied. Accepting id 1
  // below shows that the old rules still hold, rather than none at all.
  EXPECT_EQ(b.Register(3, 254, 3), ReplyErr(3, 3, -5, 3));
  RawClient c(router.socket());
  EXPECT_EQ(c.Register(1, 254, 4), ReplyOk(1, 4));
}

TEST_F(RarerozUser, RefusesWhatItCannotBecome) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  // A bare uid without an entry has no primary group to take, so 4711 is refused here although
  // 4711:4712 is accepted above.
  const Case cases[] = {
      {{"--user", "no-such-user-here"}, 2, "unknown user 'no-such-user-here'"},
      {{"--user", "nobody:no-such-group"}, 2, "unknown group"},
      {{"--user", "4711"}, 2, "uid 4711 has no user entry"},
      {{"--user", "nobody:"}, 2, "invalid value 'nobody:'"},
      {{"--user", ":daemon"}, 2, "invalid value ':daemon'"},
      {{"--user", "nobody:daemon:x"}, 2, "invalid value 'nobody:daemon:x'"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> args = {"--socket", dir.File("s")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::string out;
    EXPECT_EQ(RouterProcess::RunToEnd(args, dir.File("log"), &out), k.status)
        << k.args[1];
    EXPECT_NE(out.find(k.message), std::string::npos) << out;
  }

  // Started by an unprivileged user, it cannot become another one: it
  // stops at the first step that needs root, and does not serve as the
  // user it was started as.
  std::string own = dir.File("own");
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  // The router started as nobody must be able to create its socket and log in this directory.
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  // The build tree may lie where nobody cannot enter.
  const std::string bin = ReachableCopy(RAREROZ_BIN, own, "rareroz");
  ReachableEmulator(own);
  // The result tells the failures apart: 1 for a wrong exit, 2 for a missing message.
  EXPECT_EQ(AsNobody([&] {
              pid_t pid = RouterProcess::Spawn(
                  {bin, "--socket", own + "/s", "--user", "daemon"},
                  own + "/log", own);
              int status = 0;
              waitpid(pid, &status, 0);
              std::string out = ReadFile(own + "/log");
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) return 1;
              if (out.find("rareroz: cannot give " + own + "/s to uid 1") ==
                  std::string::npos)
                return 2;
              return 0;
            }),
            0)
      << ReadFile(own + "/log");
  // As the user it already is, it runs.
  EXPECT_EQ(AsNobody([&] {
              pid_t pid =
                  RouterProcess::Spawn({bin, "--socket", own + "/t", "--user",
                                        "nobody", "--log-mask", "all"},
                                       own + "/log2", own);
              int64_t end = NowMs() + 5000;
              // Running out of time is no failure by itself; the registration below decides the
              // result.
              while (NowMs() < end &&
                     ReadFile(own + "/log2").find("running as uid 65534") ==
                         std::string::npos)
                usleep(10000);
              RawClient c(own + "/t");
              // The result is kept until the router has been stopped and reaped, so a failed
              // registration leaves no process behind.
              int result = c.Register(9, 254) == ReplyOk(9, 0) ? 0 : 1;
              kill(pid, SIGTERM);
              int status = 0;
              waitpid(pid, &status, 0);
              return result;
            }),
            0)
      << ReadFile(own + "/log2");
}

}  // namespace
