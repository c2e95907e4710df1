// A line the tool cannot build for want of memory is a failure of the
// command, never a quiet end: `corvane monitor` against a stand-in router
// that arms the allocation-failure seam just before it sends a record, in a
// child process (the seam and the tool's output are process-wide).
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "commands.h"
#include "support/child_process.h"

namespace {

// A monitor record of CVMON2: time, lost count, kind 'F', then a frame from
// module 4 to module 2 with a 4-byte payload.
std::vector<uint8_t> FrameRecord() {
  return {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'F',  0xDE, 0x6F,
          4, 2, 0, 0, 0, 4, 0, 0, 0, 1, 5, 0, 0x41, 0};
}

// Serves one "monitor events" request: the greeting and a record, then,
// once the tool has printed that record's line, a second record sent with
// the next allocation of the process set to fail.
struct StandInRouter {
  std::string path;
  int listenFd = -1;

  static void *Serve(void *arg) {
    StandInRouter *r = static_cast<StandInRouter *>(arg);
    int fd = accept(r->listenFd, nullptr, nullptr);
    // No second connection: the tool's status request is refused at once.
    close(r->listenFd);
    unlink(r->path.c_str());
    if (fd < 0) return nullptr;
    char request[64];
    size_t got = 0;
    while (got < sizeof request && memchr(request, '\n', got) == nullptr) {
      ssize_t n = read(fd, request + got, sizeof request - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const std::vector<uint8_t> record = FrameRecord();
    std::vector<uint8_t> first = {'C', 'V', 'M', 'O', 'N', '2', '\n', '\0'};
    first.insert(first.end(), record.begin(), record.end());
    send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // The tool's standard output is this process's: its first line has
    // come once the file is not empty. Bounded, in case it never comes.
    struct stat st;
    for (int i = 0; i < 5000 && fstat(1, &st) == 0 && st.st_size == 0; ++i)
      usleep(2000);
    // From here on nothing in this thread allocates.
    alloc_fail::FailAfter(0);
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    close(fd);
    return nullptr;
  }
};

TEST(ToolOutOfMemory, MonitorFailsWhenALineCannotBeBuilt) {
  char dirTemplate[] = "/tmp/corvane-lost-line-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  ChildResult r = RunInChild([&] {
    StandInRouter router;
    router.path = dir + "/admin.sock";
    router.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, router.path.c_str(), router.path.size());
    if (bind(router.listenFd, reinterpret_cast<sockaddr *>(&addr),
             sizeof addr) != 0 ||
        listen(router.listenFd, 4) != 0)
      return 100;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, StandInRouter::Serve, &router) != 0)
      return 101;
    const char *argv[] = {"corvane", "--admin", router.path.c_str(), "monitor",
                          "--count", "2",       "--timeout",         "20"};
    int status = RunCorvane(8, argv);
    alloc_fail::Disarm();
    pthread_join(thread, nullptr);
    return alloc_fail::Injected() ? status : 102;
  });
  rmdir(dir.c_str());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("corvane: out of memory"), std::string::npos) << r.err;
  // The line that could be built came whole; the other is not shown.
  EXPECT_EQ(r.out.find("configd(4) -> web(2)"), r.out.rfind("configd(4)"))
      << r.out;
  EXPECT_NE(r.out.find("configd(4) -> web(2)"), std::string::npos) << r.out;
}

}  // namespace
