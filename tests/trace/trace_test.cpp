// Trace lines, labels, mask, sinks and the fatal path.
//
// Every case runs in a child process: the trace settings are process-wide,
// and the cases check what the process writes on its standard streams. The
// machine's outputs are redirected through the trace unit's seam: the
// console and the remote-login terminals are files in a scratch directory,
// the system log is a recorder, so nothing reaches the real ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane.h"
#include "support/child_process.h"
#include "support/std_regex.h"
#include "trace/trace_internal.h"

namespace {

// System-log entries of the child, one "priority|line" per entry.
FILE *systemLogRecord = nullptr;

void RecordSystemLog(int priority, const char *line) {
  fprintf(systemLogRecord, "%d|%s\n", priority, line);
}

// A fixed clock for the cases that check the time stamp digits.
struct timeval fixedNow;
int clockCalls = 0;

int FixedClock(struct timeval *now) {
  ++clockCalls;
  *now = fixedNow;
  return 0;
}

std::string ReadFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return "<absent>";
  std::string text = ReadWholeFile(f);
  fclose(f);
  return text;
}

// The line with its time stamp replaced by "T", or marked "<no stamp>" when
// it does not begin with one (after a "priority|" of a system-log record).
// Stamp: a blank, the hour in one or two digits, minutes, seconds and
// milliseconds.
std::string Unstamped(const std::string &text) {
  static const std::regex stamp(R"(^(\d+\|)? \d{1,2}:\d{2}:\d{2}\.\d{3} )");
  std::smatch m;
  if (!std::regex_search(text, m, stamp)) return "<no stamp> " + text;
  return m[1].str() + "T " + m.suffix().str();
}

// Unstamped, applied to every line of a multi-line output.
std::string UnstampedLines(const std::string &text) {
  std::string result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string::npos;
    std::string line =
        text.substr(start, last ? std::string::npos : end - start);
    result += Unstamped(line) + (last ? "" : "\n");
    if (last) break;
    start = end + 1;
  }
  return result;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-trace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    pts = dir + "/pts";
    ASSERT_EQ(mkdir(pts.c_str(), 0700), 0);
    console = dir + "/console";
    systemLogRecord = tmpfile();
    ASSERT_NE(systemLogRecord, nullptr);
  }

  void TearDown() override {
    fclose(systemLogRecord);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Runs body in a child whose machine outputs are the scratch files.
  template <typename Body>
  ChildResult Run(Body body) {
    std::string ptsPrefix = pts + "/";
    if (ftruncate(fileno(systemLogRecord), 0) != 0) ADD_FAILURE();
    rewind(systemLogRecord);
    ChildResult r = RunInChild([&] {
      traceOutputs.consolePath = console.c_str();
      traceOutputs.ptsPrefix = ptsPrefix.c_str();
      traceOutputs.systemLog = RecordSystemLog;
      body();
      return 0;
    });
    systemLog = ReadWholeFile(systemLogRecord);
    return r;
  }

  std::string dir, pts, console, systemLog;
};

TEST_F(TraceTest, LineFormatAndName) {
  ChildResult r = Run([] {
    logOpt.mask = TRACE_INFO;  // before InitTrace: empty name, sink 0
    AppTrace(TRACE_INFO, "before init\n");
    InitTrace(nullptr);
    SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, nullptr);
    AppTrace(TRACE_INFO, "Module peer start\n");
    InitTrace("0123456789012345678901234567890");  // 31: kept whole
    SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, nullptr);
    AppTrace(TRACE_INFO, "%s=%d", "n", 31);
    InitTrace("01234567890123456789012345678901");  // 32: cut to 31
    SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, nullptr);
    AppTrace(TRACE_INFO, "%s", "");
    InitTrace("a-very-long-module-name-of-more-than-forty-characters");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, nullptr);
    AppTrace(TRACE_INFO, "x");
    memset(moduleName, 'z', sizeof moduleName);  // no terminator left
    AppTrace(TRACE_INFO, "y");
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(UnstampedLines(r.err),
            "T [] [INFO] before init\n"
            "T [unknown] [INFO] Module peer start\n"
            "T [0123456789012345678901234567890] [INFO] n=31\n"
            "T [0123456789012345678901234567890] [INFO] \n"
            "T [a-very-long-module-name-of-more] [INFO] x\n"
            "T [" +
                std::string(32, 'z') + "] [INFO] y\n");
}

TEST_F(TraceTest, StateAtLoadAndAfterInitTrace) {
  ChildResult r = Run([] {
    printf("load %u %u [%s]\n", logOpt.mask, logOpt.sink, moduleName);
    logOpt.mask = 0xFF;
    logOpt.sink = TRACE_OUT_STDERR;
    InitTrace("m");
    printf("init %u %u [%s]\n", logOpt.mask, logOpt.sink, moduleName);
    AppTrace(TRACE_ERR | TRACE_PLAIN, "filtered");
  });
  EXPECT_EQ(r.out, "load 0 0 []\ninit 0 4 [m]\n");
  EXPECT_EQ(r.err, "");
}

// The digits of the stamp, with the clock fixed and the zone UTC.
TEST_F(TraceTest, TimeStampDigits) {
  struct Case {
    long seconds, micros;
    const char *stamp;
  };
  const Case cases[] = {
      {9 * 3600 + 5 * 60 + 3, 123456, " 9:05:03.123 "},
      {14 * 3600 + 3 * 60 + 7, 45999, " 14:03:07.045 "},
      {0, 999, " 0:00:00.000 "},
      {23 * 3600 + 59 * 60 + 59, 999999, " 23:59:59.999 "},
  };
  for (const Case &c : cases) {
    ChildResult r = Run([&] {
      setenv("TZ", "UTC0", 1);
      tzset();
      fixedNow.tv_sec = 86400 * 20000 + c.seconds;
      fixedNow.tv_usec = c.micros;
      traceOutputs.currentTime = FixedClock;
      InitTrace("t");
      SetTraceOpt(TRACE_DBG, TRACE_OUT_STDERR, nullptr);
      AppTrace(TRACE_DBG, "m");
    });
    EXPECT_EQ(r.err, std::string(c.stamp) + "[t] [DBG] m\n") << c.stamp;
  }
}

// The real clock, in a zone chosen so that the local hour is below 10, then
// at or above 10: one blank, then one or two digits.
TEST_F(TraceTest, TimeStampLocalHour) {
  struct Case {
    int hour;
    const char *pattern;
  };
  const Case cases[] = {{3, R"(^ \d:\d\d:\d\d\.\d{3} \[t\] \[ERR \] z\n$)"},
                        {15, R"(^ 1\d:\d\d:\d\d\.\d{3} \[t\] \[ERR \] z\n$)"}};
  for (const Case &c : cases) {
    ChildResult r = Run([&] {
      time_t now = time(nullptr);
      struct tm utc;
      gmtime_r(&now, &utc);
      // POSIX zones count west: local = UTC - offset.
      int offset = ((utc.tm_hour - c.hour) % 24 + 24) % 24;
      char zone[32];
      snprintf(zone, sizeof zone, "XYZ%d", offset > 12 ? offset - 24 : offset);
      setenv("TZ", zone, 1);
      tzset();
      InitTrace("t");
      SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
      AppTrace(TRACE_ERR, "z");
    });
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.pattern)))
        << "hour " << c.hour << ": '" << r.err << "'";
  }
}

// Labels and system-log priorities of every named type and of others.
TEST_F(TraceTest, LabelsAndPriorities) {
  Run([] {
    InitTrace("lp");
    SetTraceOpt(0xFFFFFFFFu, TRACE_OUT_SYSLOG, nullptr);
    const uint32_t types[] = {TRACE_ERR,   TRACE_WARN, TRACE_INFO, TRACE_DBG,
                              TRACE_PLAIN, 3,          32,         0x80000000u};
    for (uint32_t t : types) AppTrace(t, "type %u\n", t);
  });
  EXPECT_EQ(UnstampedLines(systemLog),
            "3|T [lp] [ERR ] type 1\n"
            "4|T [lp] [WARN] type 2\n"
            "6|T [lp] [INFO] type 4\n"
            "7|T [lp] [DBG] type 8\n"
            "0|T [lp] [    ] type 4294967295\n"
            "0|T [lp] [????] type 3\n"
            "0|T [lp] [????] type 32\n"
            "0|T [lp] [????] type 2147483648\n");
}

TEST_F(TraceTest, MaskFiltering) {
  struct Case {
    uint32_t mask, type;
    bool passes;
  };
  const Case cases[] = {
      {0, TRACE_ERR, false},
      {0, TRACE_PLAIN, false},
      {TRACE_DBG, TRACE_PLAIN, true},
      {0xFFFFFFFFu, 0, false},
      {TRACE_ERR, 3, true},
      {TRACE_WARN, 3, true},
      {TRACE_INFO, 3, false},
      {TRACE_INFO | TRACE_ERR, TRACE_INFO, true},
      {TRACE_INFO, TRACE_DBG, false},
  };
  for (const Case &c : cases) {
    ChildResult r = Run([&] {
      InitTrace("f");
      SetTraceOpt(c.mask, TRACE_OUT_STDERR, nullptr);
      fixedNow.tv_sec = 0;
      traceOutputs.currentTime = FixedClock;
      AppTrace(c.type, "line");
      printf("clock %d\n", clockCalls);
    });
    EXPECT_EQ(!r.err.empty(), c.passes)
        << "mask " << c.mask << " type " << c.type;
    // A filtered call does not even read the clock.
    EXPECT_EQ(r.out, c.passes ? "clock 1\n" : "clock 0\n");
  }
}

// Line feeds at the end go, one output adds its own; the cut at 4085.
TEST_F(TraceTest, MessageEndAndLength) {
  struct Case {
    std::string message, expected;  // expected line without stamp
  };
  // Header of these lines: stamp (" 0:00:00.000" at epoch, UTC), then
  // " [c] [WARN] ": 12 + 12 = 24 characters.
  const size_t header = 24, room = 4085 - header;
  const std::string fill(room, 'x');
  const Case cases[] = {
      {"two\n\n", "two"},
      {"inner\nkept\n", "inner\nkept"},
      {"cr\r\n", "cr\r"},
      {"", ""},
      {"\n\n\n", ""},
      {fill + "tail beyond the room", fill},
      {fill.substr(1) + "\n" + "cut", fill.substr(1)},
      {fill.substr(2) + "\n\n\n", fill.substr(2)},
  };
  for (const Case &c : cases) {
    ChildResult r = Run([&] {
      setenv("TZ", "UTC0", 1);
      tzset();
      fixedNow.tv_sec = 0;
      fixedNow.tv_usec = 0;
      traceOutputs.currentTime = FixedClock;
      InitTrace("c");
      SetTraceOpt(TRACE_WARN, TRACE_OUT_SYSLOG, nullptr);
      AppTrace(TRACE_WARN, "%s", c.message.c_str());
      SetTraceOpt(TRACE_WARN, TRACE_OUT_STDERR, nullptr);
      AppTrace(TRACE_WARN, "%s", c.message.c_str());
    });
    const std::string line = " 0:00:00.000 [c] [WARN] " + c.expected;
    EXPECT_LE(line.size(), 4085u);
    // Compared whole but reported briefly: some lines are 4085 long.
    EXPECT_TRUE(r.err == line + "\n")
        << "case " << (&c - cases) << ": " << r.err.size() << " bytes";
    EXPECT_TRUE(systemLog == "4|" + line + "\n")
        << "case " << (&c - cases) << ": " << systemLog.size() << " bytes";
  }
}

TEST_F(TraceTest, SinkChoice) {
  ChildResult r = Run([] {
    InitTrace("s");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_NONE, nullptr);
    AppTrace(TRACE_INFO, "none");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_SYSLOG, nullptr);
    AppTrace(TRACE_INFO, "syslog");
    SetTraceOpt(TRACE_INFO, 0x101, nullptr);  // low 8 bits: standard error
    AppTrace(TRACE_INFO, "stderr");
    logOpt.sink = 77;  // written by the module itself: standard error
    AppTrace(TRACE_INFO, "other value");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, nullptr);  // no file: stderr
    AppTrace(TRACE_INFO, "file sink without a file");
    printf("sink %u\n", logOpt.sink);
  });
  EXPECT_EQ(r.out, "sink 3\n");
  EXPECT_EQ(UnstampedLines(r.err),
            "T [s] [INFO] stderr\n"
            "T [s] [INFO] other value\n"
            "T [s] [INFO] file sink without a file\n");
  EXPECT_EQ(UnstampedLines(systemLog), "6|T [s] [INFO] syslog\n");
}

// A rejected sink prints its message, keeps the old sink, takes the mask.
TEST_F(TraceTest, RejectedSink) {
  for (unsigned sink : {0u, 5u, 255u, 0x100u}) {
    ChildResult r = Run([&] {
      InitTrace("r");
      SetTraceOpt(TRACE_ERR, TRACE_OUT_SYSLOG, nullptr);
      SetTraceOpt(TRACE_DBG, sink, nullptr);
      AppTrace(TRACE_ERR, "old mask");
      AppTrace(TRACE_DBG, "new mask");
      printf("sink %u\n", logOpt.sink);
    });
    EXPECT_EQ(r.out, "Output is incorrect\nsink 2\n") << sink;
    EXPECT_EQ(UnstampedLines(systemLog), "7|T [r] [DBG] new mask\n") << sink;
  }
}

TEST_F(TraceTest, FileSink) {
  const std::string file = dir + "/trace.log";
  const std::string other = dir + "/other.log";
  ChildResult r = Run([&] {
    InitTrace("fs");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, file.c_str());  // created
    AppTrace(TRACE_INFO, "first\n\n");
    AppTrace(TRACE_INFO, "second");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, file.c_str());  // truncated
    AppTrace(TRACE_INFO, "after truncation");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, other.c_str());  // file closed
    AppTrace(TRACE_INFO, "other");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, nullptr);  // stays open
    AppTrace(TRACE_INFO, "to stderr");
    FILE *before = traceFile;
    InitTrace("again");  // neither closes nor writes the trace file
    AppTrace(TRACE_FATAL, "fatal");
    fflush(nullptr);
    printf("open %d\n", traceFile != nullptr && traceFile == before);
  });
  EXPECT_EQ(r.out.substr(r.out.size() - 7), "open 1\n");
  EXPECT_EQ(UnstampedLines(ReadFile(file)), "T [fs] [INFO] after truncation\n");
  EXPECT_EQ(UnstampedLines(ReadFile(other)), "T [fs] [INFO] other\n");
  EXPECT_EQ(UnstampedLines(r.err),
            "T [fs] [INFO] to stderr\n"
            "T [again] [FATAL ERROR] fatal\n");
}

// Paths are resolved first: a node directly in /dev/ is never opened (its
// lines go to standard error), one in a subdirectory is; a path that does
// not resolve is opened as given, one that cannot be opened leaves no file.
TEST_F(TraceTest, FileSinkPaths) {
  const std::string toNull = dir + "/to-null";
  ASSERT_EQ(symlink("/dev/null", toNull.c_str()), 0);
  const std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string dotted = sub + "/../dotted.log";

  struct Case {
    std::string path;
    bool opened;
  };
  std::vector<Case> cases = {
      {"/dev/console", false},
      {"/dev/null", false},
      {"/dev/../dev/null", false},
      {toNull, false},
      {dotted, true},
      {dir + "/missing-dir/x.log", false},
      {sub, false},                                 // a directory
      {dir + "/" + std::string(5000, 'a'), false},  // too long to resolve
  };
  std::string shm;
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      access("/dev/shm", W_OK) == 0) {
    shm = "/dev/shm/corvane-trace-test-" + std::to_string(getpid());
    int fd = open(shm.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    cases.push_back({shm, true});
  }
  for (const Case &c : cases) {
    ChildResult r = Run([&] {
      InitTrace("p");
      SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, c.path.c_str());
      printf("open %d\n", traceFile != nullptr);
      AppTrace(TRACE_INFO, "to file");
    });
    EXPECT_EQ(r.out, c.opened ? "open 1\n" : "open 0\n")
        << c.path.substr(0, 80);
    EXPECT_EQ(UnstampedLines(r.err), c.opened ? "" : "T [p] [INFO] to file\n")
        << c.path.substr(0, 80);
  }
  EXPECT_EQ(UnstampedLines(ReadFile(dir + "/dotted.log")),
            "T [p] [INFO] to file\n");
  if (!shm.empty()) {
    EXPECT_EQ(UnstampedLines(ReadFile(shm)), "T [p] [INFO] to file\n");
    unlink(shm.c_str());
  }
}

// A fatal line ignores mask and sink and reaches all five outputs, in order:
// system log, standard output (no line feed), standard error, the first
// terminal that opens, the console. It never goes to the trace file.
TEST_F(TraceTest, FatalReachesEveryOutput) {
  const std::string file = dir + "/trace.log";
  for (int n = 0; n < 3; ++n)  // terminals 0-2 cannot be opened
    ASSERT_EQ(mkdir((pts + "/" + std::to_string(n)).c_str(), 0700), 0);
  ChildResult r = Run([&] {
    InitTrace("fatal");
    SetTraceOpt(0, TRACE_OUT_FILE, file.c_str());
    AppTrace(TRACE_FATAL, "first %d\n", 1);
    SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
    AppTrace(TRACE_FATAL, "second\n");
    printf("|");
  });
  EXPECT_EQ(UnstampedLines(systemLog),
            "3|T [fatal] [FATAL ERROR] first 1\n"
            "3|T [fatal] [FATAL ERROR] second\n");
  const std::string stamp = R"( \d{1,2}:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(stamp + R"(\[fatal\] \[FATAL ERROR\] first 1)" + stamp +
                        R"(\[fatal\] \[FATAL ERROR\] second\|)")))
      << r.out;
  EXPECT_EQ(UnstampedLines(r.err),
            "T [fatal] [FATAL ERROR] first 1\n"
            "T [fatal] [FATAL ERROR] second\n");
  EXPECT_EQ(UnstampedLines(ReadFile(pts + "/3")),
            "T [fatal] [FATAL ERROR] second\n");  // truncated at each open
  EXPECT_EQ(ReadFile(pts + "/4"), "<absent>");
  EXPECT_EQ(UnstampedLines(ReadFile(console)),
            "T [fatal] [FATAL ERROR] second\n");
  EXPECT_EQ(ReadFile(file), "");
}

// With no terminal to open, logToTelnet reports the error of the last open
// on standard output; a fatal line still tries the console, and skips it
// silently when that does not open either.
TEST_F(TraceTest, NoTerminalOpens) {
  // Terminals are opened as with mode "w", which would create a missing
  // one here: 0-8 are dangling links into a missing directory, 9 is a
  // directory.
  for (int n = 0; n < 9; ++n) {
    const std::string link = pts + "/" + std::to_string(n);
    ASSERT_EQ(symlink((dir + "/none/tty").c_str(), link.c_str()), 0);
  }
  ASSERT_EQ(mkdir((pts + "/9").c_str(), 0700), 0);
  ChildResult r = Run([] {
    logToTelnet("direct");
    InitTrace("nt");
    AppTrace(TRACE_FATAL, "fatal\n");
  });
  const std::string stamp = R"( \d{1,2}:\d\d:\d\d\.\d{3} )";
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("logging: can't fopen\\(\\) telnet session as a log sink: "
                 "Is a directory\n"
                 "logging: will log to stdout\n" +
                 stamp +
                 R"(\[nt\] \[FATAL ERROR\] fatal)"
                 "logging: can't fopen\\(\\) telnet session as a log sink: "
                 "Is a directory\n"
                 "logging: will log to stdout\n")))
      << r.out;
  EXPECT_EQ(UnstampedLines(ReadFile(console)), "T [nt] [FATAL ERROR] fatal\n");

  console = dir + "/no-such-dir/console";
  r = Run([] {
    InitTrace("nc");
    AppTrace(TRACE_FATAL, "no console");
  });
  EXPECT_EQ(UnstampedLines(r.err), "T [nc] [FATAL ERROR] no console\n");
  EXPECT_EQ(r.status, 0);
}

// Tracing to a terminal never makes it the controlling terminal: a session
// leader without one opens a pseudo-terminal of its own as the remote-login
// terminal, the console and the trace file, and still has none. (Recent
// kernels give no controlling terminal to a write-only open anyway, so here
// the read-write trace file is the open that would take one; older kernels,
// as on many devices, take one on any open.)
TEST_F(TraceTest, TerminalsAreNotAcquired) {
  const std::string link0 = pts + "/0";
  const std::string consoleLink = console;
  ChildResult r = Run([&] {
    if (setsid() < 0) return;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      printf("no pseudo-terminals\n");
      return;
    }
    const char *slave = ptsname(master);
    if (symlink(slave, link0.c_str()) != 0 ||
        symlink(slave, consoleLink.c_str()) != 0)
      return;
    InitTrace("tty");
    AppTrace(TRACE_FATAL, "to the terminals");
    SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, slave);
    printf("trace file %d\n", traceFile != nullptr);
    AppTrace(TRACE_INFO, "to the trace file");
    fflush(traceFile);
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    printf("controlling terminal %d\n", tty >= 0);
    char buf[8192];
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    ssize_t n, total = 0;
    while ((n = read(master, buf + total, sizeof buf - 1 - total)) > 0)
      total += n;
    buf[total] = '\0';
    printf("%s", buf);
  });
  if (r.out == "no pseudo-terminals\n")
    GTEST_SKIP() << "no pseudo-terminals here";
  EXPECT_NE(r.out.find("trace file 1\ncontrolling terminal 0\n"),
            std::string::npos)
      << r.out;
  // Terminal and console each got the fatal line, then the trace file's.
  const size_t first = r.out.find("[tty] [FATAL ERROR] to the terminals\r\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[tty] [FATAL ERROR] to the terminals\r\n", first + 1),
            std::string::npos);
  EXPECT_NE(r.out.find("[tty] [INFO] to the trace file\r\n"),
            std::string::npos);
}

}  // namespace
