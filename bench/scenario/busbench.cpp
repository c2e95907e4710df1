// busbench: runs one bus scenario through one router and prints its figures
// as "RESULT <bus> <scenario> <figure> <value>" lines (bench/run.sh turns
// them into the table).
//
//   busbench --bus relay|dbus|corvane --router PATH [--router-arg ARG]...
//            --scenario rtt|thru|fanout|broadcast|firstanswer|idle
//            [--size S] [--count N]
//            [--warmup N] [--search N] [--modules N] [--strace]
//            [--alloc-lib PATH] [--sender-clients BUS] [--receiver-clients BUS]
//
// --sender-clients and --receiver-clients run the sender or the receivers of
// thru and fanout with another bus's clients through this bus's router
// (corvane and relay speak the same frames): with the bare clients through
// rareroz, what the router costs shows apart from what the library costs.
//
// The driver starts the router on a socket in a fresh temporary folder,
// forks every client before any thread exists (a libcorvane module is a
// process), and steers the clients over one socketpair each with text
// lines. Times come from CLOCK_MONOTONIC, which all processes share.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport.h"

namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

[[noreturn]] void Die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "busbench: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  exit(1);
}

// ---------------------------------------------------------------- options

struct Options {
  std::string bus;
  std::string router;
  std::vector<std::string> routerArgs;
  std::string scenario;
  std::string allocLib;
  std::string label;  // scenario name in the results; --scenario by default
  size_t size = 64;
  long count = 0;
  long warmup = -1;
  long search = 0;  // frames per round of the lossless search; 0: count/2
  int modules = 64;
  bool strace = false;
  std::string
      senderClients;  // the sender's (rtt: the asker's) bus; --bus if empty
  std::string receiverClients;  // the receivers' (rtt: the answerer's) bus
};

Options opt;

// ------------------------------------------------------------ line channel

struct Channel {
  int fd = -1;
  std::string pending;

  void Put(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    line[n++] = '\n';
    if (write(fd, line, size_t(n)) != n) Die("control channel write failed");
  }

  // The next line, waiting up to timeoutMs (-1 forever); false on time-out.
  bool Get(std::string *line, int timeoutMs) {
    uint64_t deadline = NowNs() + uint64_t(timeoutMs) * 1000000u;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        *line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      int wait = -1;
      if (timeoutMs >= 0) {
        uint64_t now = NowNs();
        if (now >= deadline) return false;
        wait = int((deadline - now) / 1000000u) + 1;
      }
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) Die("a client ended unexpectedly");
      pending.append(buf, size_t(n));
    }
  }

  std::string MustGet(const char *what, int timeoutMs = 120000) {
    std::string line;
    if (!Get(&line, timeoutMs)) Die("no answer from a client (%s)", what);
    return line;
  }
};

// ------------------------------------------------------------------ client

Transport *NewTransport() {
  Transport *t = nullptr;
  if (opt.bus == "relay")
    t = NewBareTransport();
  else if (opt.bus == "dbus")
    t = NewDbusTransport();
  else if (opt.bus == "corvane")
    t = NewCorvaneTransport();
  if (!t) Die("bus '%s' is not built in", opt.bus.c_str());
  return t;
}

void PutRound(uint8_t *p, uint32_t round) {
  p[1] = uint8_t(round >> 24);
  p[2] = uint8_t(round >> 16);
  p[3] = uint8_t(round >> 8);
  p[4] = uint8_t(round);
}

uint32_t GetRound(const uint8_t *p) {
  return (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) |
         (uint32_t(p[3]) << 8) | p[4];
}

void ClientRtt(Transport *t, Channel &ch, const std::string &peer, size_t size,
               long warmup, long count) {
  std::vector<uint8_t> msg(size, 0x5A), reply(size + 64);
  msg[0] = kData;
  long fails = 0;
  for (long i = 0; i < warmup; i++)
    if (!t->Request(peer, msg.data(), size, reply.data(), reply.size()))
      fails++;
  ch.Put("warm");
  ch.MustGet("measure");
  std::vector<uint64_t> lat(static_cast<size_t>(count));
  for (long i = 0; i < count; i++) {
    uint64_t t0 = NowNs();
    if (!t->Request(peer, msg.data(), size, reply.data(), reply.size()))
      fails++;
    lat[size_t(i)] = NowNs() - t0;
  }
  ch.Put("measured");
  ch.MustGet("stop");
  msg[0] = kMarker;
  t->Send(peer, msg.data(), size);
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (uint64_t v : lat) sum += double(v);
  ch.Put("rtt %.3f %.3f %.3f %ld", double(lat[size_t(count) / 2]) / 1e3,
         double(lat[size_t(count) * 99 / 100]) / 1e3, sum / double(count) / 1e3,
         fails);
}

// One request to peer, timed from t0 (0: from now) to its answer.
double AskOnce(Transport *t, const std::string &peer, size_t size,
               uint64_t t0) {
  std::vector<uint8_t> msg(size, 0x5A), reply(size + 64);
  msg[0] = kData;
  if (!t0) t0 = NowNs();
  if (!t->Request(peer, msg.data(), size, reply.data(), reply.size()))
    return -1;
  return double(NowNs() - t0) / 1e6;
}

void ClientServe(Transport *t, Channel &ch) {
  bool stop = false;
  while (!stop)
    if (t->ServeOne(1000, &stop) < 0) Die("rtt server lost its link");
  ch.Put("served");
}

// Sends count frames to peer, paced at rate per second (0: flat out), then
// repeats the round's marker until the driver says every receiver has it.
void ClientSend(Transport *t, Channel &ch, const std::string &peer, long count,
                size_t size, double rate, uint32_t round) {
  std::vector<uint8_t> msg(size, 0x33);
  msg[0] = kData;
  PutRound(msg.data(), round);
  long fails = 0;
  // With BUSBENCH_VERBOSE the sender notes when each tenth of the round
  // has gone out: a slow start (the sender sharing a processor with the
  // router, say) shows as long first tenths.
  const bool verbose = getenv("BUSBENCH_VERBOSE") != nullptr;
  const long tenth = count >= 10 ? count / 10 : 0;
  uint64_t tenths[10];
  int tenthsDone = 0;
  uint64_t t0 = NowNs();
  double gap = rate > 0 ? 1e9 / rate : 0;
  for (long i = 0; i < count; i++) {
    if (gap > 0) {
      uint64_t due = t0 + uint64_t(double(i) * gap);
      while (NowNs() < due) {
      }
    }
    if (!t->Send(peer, msg.data(), size)) fails++;
    if (verbose && tenth > 0 && (i + 1) % tenth == 0 && tenthsDone < 10)
      tenths[tenthsDone++] = NowNs();
  }
  uint64_t tEnd = NowNs();
  if (verbose && tenthsDone > 0) {
    char text[256];
    size_t used = 0;
    uint64_t from = t0;
    for (int k = 0; k < tenthsDone && used < sizeof text; k++) {
      used += size_t(snprintf(text + used, sizeof text - used, " %.1f",
                              double(tenths[k] - from) / 1e6));
      from = tenths[k];
    }
    fprintf(stderr, "busbench: round %u: each tenth sent in (ms):%s\n", round,
            text);
  }
  msg[0] = kMarker;
  std::string line;
  do {
    t->Send(peer, msg.data(), size);
  } while (!ch.Get(&line, 50));
  ch.Put("sent %llu %llu %ld", (unsigned long long)t0, (unsigned long long)tEnd,
         fails);
}

// Counts the round's data frames until its marker has come and then 20 ms
// have passed without a data frame (the ring may hand out older frames
// after newer ones once it has overwritten). The sender repeats the marker
// until the driver stops it; repeats do not extend the wait.
void ClientReceive(Transport *t, Channel &ch, uint32_t round) {
  std::vector<uint8_t> buf(65536);
  long got = 0;
  uint64_t first = 0, last = 0;
  bool marker = false;
  uint64_t drainUntil = 0;
  for (;;) {
    int wait = -1;
    if (marker) {
      uint64_t now = NowNs();
      if (now >= drainUntil) break;
      wait = int((drainUntil - now) / 1000000u) + 1;
    }
    long n = t->Receive(buf.data(), buf.size(), wait);
    uint64_t now = NowNs();
    if (n < 0) Die("receiver lost its link");
    if (n < 5 || GetRound(buf.data()) != round) continue;
    if (buf[0] == kData) {
      if (!got) first = now;
      got++;
      last = now;
      if (marker) drainUntil = now + 20000000u;
    } else if (buf[0] == kMarker && !marker) {
      marker = true;
      drainUntil = now + 20000000u;
    }
  }
  ch.Put("recv %ld %llu %llu", got, (unsigned long long)first,
         (unsigned long long)last);
}

[[noreturn]] void ClientMain(int fd, int id, std::vector<int> groups,
                             const std::string &sock) {
  Channel ch;
  ch.fd = fd;
  Transport *t = NewTransport();
  TransportConfig cfg;
  cfg.socketPath = sock;
  cfg.moduleId = id;
  cfg.groups = groups;
  // BUSBENCH_ASK="PEER SIZE": this client asks PEER once as soon as its
  // link is up, timed from before it connects (a module's first answer
  // after its own start).
  const char *askAtStart = getenv("BUSBENCH_ASK");
  uint64_t connectStart = NowNs();
  if (!t->Connect(cfg)) Die("client %d cannot connect", id);
  double firstMs = 0;
  if (askAtStart) {
    char peer[256] = "";
    unsigned long size = 0;
    if (sscanf(askAtStart, "%255s %lu", peer, &size) != 2)
      Die("bad BUSBENCH_ASK '%s'", askAtStart);
    firstMs = AskOnce(t, peer, size, connectStart);
  }
  ch.Put("ready %s %ld %ld", t->Address().c_str(), t->rssBeforeConnect,
         t->rssAfterConnect);
  if (askAtStart) ch.Put("first %.3f", firstMs);
  for (;;) {
    std::string line = ch.MustGet("command", -1);
    char peer[256] = "";
    unsigned long size = 0;
    long a = 0, b = 0;
    double rate = 0;
    unsigned round = 0;
    if (sscanf(line.c_str(), "rtt_client %255s %lu %ld %ld", peer, &size, &a,
               &b) == 4) {
      ClientRtt(t, ch, peer, size, a, b);
    } else if (line == "rtt_server") {
      ClientServe(t, ch);
    } else if (sscanf(line.c_str(), "ask %255s %lu %ld", peer, &size, &a) ==
               3) {
      // One timed request; a nonzero third field then stops the server.
      double ms = AskOnce(t, peer, size, 0);
      if (a) {
        std::vector<uint8_t> marker(size, 0);
        marker[0] = kMarker;
        t->Send(peer, marker.data(), size);
      }
      ch.Put("asked %.3f", ms);
    } else if (sscanf(line.c_str(), "send %255s %ld %lu %lf %u", peer, &a,
                      &size, &rate, &round) == 5) {
      ClientSend(t, ch, peer, a, size, rate, round);
    } else if (sscanf(line.c_str(), "recv %u", &round) == 1) {
      ClientReceive(t, ch, round);
    } else if (line == "quit") {
      delete t;
      _exit(0);
    } else {
      Die("unknown command '%s'", line.c_str());
    }
  }
}

struct Client {
  pid_t pid = -1;
  Channel ch;
  std::string address;
  long rssBefore = 0, rssAfter = 0;
};

std::vector<Client *> clients;

Client *StartClient(int id, std::vector<int> groups, const std::string &sock,
                    const std::string &clientBus = "",
                    const std::string &askAtStart = "") {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    Die("socketpair: %s", strerror(errno));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork: %s", strerror(errno));
  if (pid == 0) {
    // The client runs as a fresh program, so that its memory figures are a
    // module's own and not pages it happens to share with the driver.
    int fd = fcntl(sv[1], F_DUPFD, 100);
    if (fd < 0) _exit(127);
    if (!askAtStart.empty()) setenv("BUSBENCH_ASK", askAtStart.c_str(), 1);
    std::string fdArg = std::to_string(fd), idArg = std::to_string(id);
    std::string groupArg;
    for (int g : groups)
      groupArg += (groupArg.empty() ? "" : ",") + std::to_string(g);
    if (groupArg.empty()) groupArg = "-";
    const std::string &bus = clientBus.empty() ? opt.bus : clientBus;
    execl("/proc/self/exe", "busbench", "--client", bus.c_str(), fdArg.c_str(),
          idArg.c_str(), groupArg.c_str(), sock.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(sv[1]);
  Client *c = new Client();
  c->pid = pid;
  c->ch.fd = sv[0];
  clients.push_back(c);
  return c;
}

void AwaitReady(Client *c) {
  std::string line = c->ch.MustGet("ready", 60000);
  char addr[256];
  if (sscanf(line.c_str(), "ready %255s %ld %ld", addr, &c->rssBefore,
             &c->rssAfter) != 3)
    Die("bad ready line '%s'", line.c_str());
  c->address = addr;
}

// A stream's rounds begin once registration is over. rareroz holds the
// frames for a module that has just registered for its quiet time (200 ms
// by default); a warm-up streamed into that hold is only read and queued,
// and the sender and the router, then waking only each other, come to share
// one processor, where they stay well into the measured round until the
// kernel's balancing moves one of them apart. Every bus waits the same. (An
// rtt warm-up has a single request in the hold, and nothing to wait for.)
constexpr useconds_t kSettleUs = 300 * 1000;

// Ends one client and forgets it.
void StopClient(Client *c) {
  c->ch.Put("quit");
  waitpid(c->pid, nullptr, 0);
  close(c->ch.fd);
  clients.erase(std::find(clients.begin(), clients.end(), c));
  delete c;
}

void StopClients() {
  for (Client *c : clients) c->ch.Put("quit");
  for (Client *c : clients) waitpid(c->pid, nullptr, 0);
  clients.clear();
}

// ------------------------------------------------------------------ router

struct Router {
  pid_t pid = -1;
  std::string dir, sock;
  int allocFd = -1;
  volatile uint32_t *allocCounts = nullptr;  // mallocs, frees
};

Router router;

void WriteFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
    Die("cannot write %s", path.c_str());
}

bool CanConnect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

void StartRouter() {
  char tmpl[] = "/tmp/busbench.XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp: %s", strerror(errno));
  router.dir = tmpl;
  router.sock = router.dir + "/bus.sock";
  std::vector<std::string> argv;
  if (opt.bus == "dbus") {
    std::string conf = router.dir + "/bus.conf";
    // A private bus: anyone of this user may connect and send, and the
    // limits are the session bus's generous ones.
    WriteFile(conf,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
              "Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/"
              "busconfig.dtd\">\n"
              "<busconfig>\n  <type>session</type>\n"
              "  <listen>unix:path=" +
                  router.sock +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                  "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                  "  <limit name=\"max_message_size\">1000000000</limit>\n"
                  "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
                  "</busconfig>\n");
    argv = {opt.router, "--nofork", "--nopidfile", "--config-file=" + conf};
  } else {
    argv = {opt.router, "--socket", router.sock};
  }
  for (const std::string &a : opt.routerArgs) argv.push_back(a);
  std::string allocPath;
  if (!opt.allocLib.empty()) {
    allocPath = router.dir + "/alloc.count";
    router.allocFd = open(allocPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (router.allocFd < 0 || ftruncate(router.allocFd, 4096) != 0)
      Die("cannot make the allocation counter file");
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                   router.allocFd, 0);
    if (p == MAP_FAILED) Die("mmap: %s", strerror(errno));
    router.allocCounts = static_cast<volatile uint32_t *>(p);
  }
  fflush(nullptr);
  router.pid = fork();
  if (router.pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (opt.bus == "dbus") {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (!allocPath.empty()) {
      setenv("LD_PRELOAD", opt.allocLib.c_str(), 1);
      setenv("ALLOC_COUNT_FILE", allocPath.c_str(), 1);
    }
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    fprintf(stderr, "busbench: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  for (int i = 0; i < 1000; i++) {
    if (CanConnect(router.sock)) return;
    int status;
    if (waitpid(router.pid, &status, WNOHANG) == router.pid)
      Die("the router %s ended at start", opt.router.c_str());
    usleep(10000);
  }
  Die("the router does not listen on %s", router.sock.c_str());
}

void StopRouter() {
  kill(router.pid, SIGTERM);
  waitpid(router.pid, nullptr, 0);
  std::string rm = "rm -rf '" + router.dir + "'";
  if (system(rm.c_str()) != 0)
    fprintf(stderr, "busbench: %s failed\n", rm.c_str());
}

// A process's processor time, from the scheduler's nanosecond account of
// each of its threads (/proc/PID/task/TID/schedstat, first field); the
// clock ticks of /proc/PID/stat (10 ms) are too coarse for a short round.
double CpuSeconds(pid_t pid) {
  char dirPath[64];
  snprintf(dirPath, sizeof dirPath, "/proc/%d/task", pid);
  if (DIR *d = opendir(dirPath)) {
    unsigned long long total = 0;
    bool any = false;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char path[384];
      snprintf(path, sizeof path, "%s/%s/schedstat", dirPath, e->d_name);
      FILE *f = fopen(path, "r");
      if (!f) continue;
      unsigned long long ns = 0;
      if (fscanf(f, "%llu", &ns) == 1) {
        total += ns;
        any = true;
      }
      fclose(f);
    }
    closedir(d);
    if (any) return double(total) / 1e9;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
             &utime, &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double RouterCpuSeconds() {
  return CpuSeconds(router.pid);
}

// A "Key: N kB" line of a /proc file, in KiB (summed over matches).
long ProcKb(pid_t pid, const char *file, const char *key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long total = 0;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, klen) == 0) total += atol(line + klen);
  fclose(f);
  return total;
}

long RouterPrivateKb() {
  return ProcKb(router.pid, "smaps_rollup", "Private_Clean:") +
         ProcKb(router.pid, "smaps_rollup", "Private_Dirty:");
}

// ---------------------------------------------------------------- results

void Result(const char *figure, double value) {
  printf("RESULT %s %s %s %.6g\n", opt.bus.c_str(),
         (opt.label.empty() ? opt.scenario : opt.label).c_str(), figure, value);
  fflush(stdout);
}

// ---------------------------------------------------------- system calls

// System calls are counted by perf (the raw_syscalls tracepoint, cheap) when
// the kernel lets it, else by strace -c, which slows the traced process
// down and so changes how many frames each call moves in the streams.
struct Tracer {
  pid_t pid = -1;
  std::string out;
};

bool UsePerf() {
  static int usable = -1;
  if (usable < 0)
    usable = system(
                 "perf stat -e raw_syscalls:sys_enter -o /dev/null true "
                 ">/dev/null 2>&1") == 0;
  return usable == 1;
}

Tracer Trace(pid_t target, const char *name) {
  Tracer t;
  t.out = router.dir + "/syscalls." + name;
  bool perf = UsePerf();
  fflush(nullptr);
  t.pid = fork();
  if (t.pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string p = std::to_string(target);
    if (perf)
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter",
             "-o", t.out.c_str(), "-p", p.c_str(), (char *)nullptr);
    else
      execlp("strace", "strace", "-c", "-f", "-q", "-o", t.out.c_str(), "-p",
             p.c_str(), (char *)nullptr);
    _exit(127);
  }
  return t;
}

// Stops the tracer and returns the number of system calls it counted.
long Untrace(Tracer &t) {
  kill(t.pid, SIGINT);
  int status = 0;
  waitpid(t.pid, &status, 0);
  FILE *f = fopen(t.out.c_str(), "r");
  if (!f) return -1;
  char line[512];
  long calls = -1;
  while (fgets(line, sizeof line, f)) {
    double pct, secs;
    long usecs, n;
    if (strstr(line, "raw_syscalls:sys_enter"))
      calls = atol(line);
    else if (sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &n) == 4 &&
             strstr(line, "total"))
      calls = n;
  }
  fclose(f);
  return calls;
}

// ---------------------------------------------------------------- scenarios

void RunRtt() {
  Client *a = StartClient(1, {}, router.sock, opt.senderClients);
  AwaitReady(a);
  Client *b = StartClient(2, {}, router.sock, opt.receiverClients);
  AwaitReady(b);
  long warmup = opt.warmup >= 0 ? opt.warmup : std::max(opt.count / 10, 100L);
  b->ch.Put("rtt_server");
  a->ch.Put("rtt_client %s %zu %ld %ld", b->address.c_str(), opt.size, warmup,
            opt.count);
  a->ch.MustGet("warm");
  std::vector<Tracer> tracers;
  if (opt.strace) {
    tracers.push_back(Trace(router.pid, "router"));
    tracers.push_back(Trace(a->pid, "a"));
    tracers.push_back(Trace(b->pid, "b"));
    usleep(500000);
  }
  uint32_t allocs0 = router.allocCounts ? router.allocCounts[0] : 0;
  double cpu0 = RouterCpuSeconds();
  a->ch.Put("go");
  a->ch.MustGet("measured");
  double cpu1 = RouterCpuSeconds();
  uint32_t allocs1 = router.allocCounts ? router.allocCounts[0] : 0;
  if (opt.strace) {
    // Two routed frames per round trip: the request and its answer.
    double frames = 2.0 * double(opt.count);
    Result("syscalls_router_per_frame", double(Untrace(tracers[0])) / frames);
    Result("syscalls_client_per_roundtrip",
           double(Untrace(tracers[1])) / double(opt.count));
    Result("syscalls_server_per_roundtrip",
           double(Untrace(tracers[2])) / double(opt.count));
  }
  a->ch.Put("stop");
  std::string line = a->ch.MustGet("rtt");
  double p50, p99, mean;
  long fails;
  if (sscanf(line.c_str(), "rtt %lf %lf %lf %ld", &p50, &p99, &mean, &fails) !=
      4)
    Die("bad rtt line '%s'", line.c_str());
  b->ch.MustGet("served");
  if (!opt.strace) {
    Result("p50_us", p50);
    Result("p99_us", p99);
    Result("mean_us", mean);
    Result("lost", double(fails));
    Result("router_cpu_s", cpu1 - cpu0);
    Result("router_peak_rss_kb",
           double(ProcKb(router.pid, "status", "VmHWM:")));
    if (router.allocCounts)
      Result("router_allocs_per_frame",
             double(allocs1 - allocs0) / (2.0 * double(opt.count)));
  }
}

struct RoundResult {
  long delivered = 0;
  long expected = 0;
  double sendRate = 0;     // frames per second the sender put out
  double deliverRate = 0;  // deliveries per second until the last arrived
  double cpu = 0;
  double receiverCpu = 0;  // all receiving processes, every thread
  uint32_t allocs = 0;
};

// The processor time of all the receivers together.
double ReceiversCpuSeconds(const std::vector<Client *> &receivers) {
  double total = 0;
  for (Client *r : receivers) total += CpuSeconds(r->pid);
  return total;
}

uint32_t roundNo = 0;

RoundResult RunRound(Client *sender, std::vector<Client *> &receivers,
                     const std::string &dst, long count, double rate,
                     bool trace) {
  uint32_t round = ++roundNo;
  for (Client *r : receivers) r->ch.Put("recv %u", round);
  std::vector<Tracer> tracers;
  if (trace) {
    tracers.push_back(Trace(router.pid, "router"));
    tracers.push_back(Trace(sender->pid, "sender"));
    tracers.push_back(Trace(receivers[0]->pid, "receiver"));
    usleep(500000);
  }
  RoundResult rr;
  double cpu0 = RouterCpuSeconds();
  double receiverCpu0 = ReceiversCpuSeconds(receivers);
  uint32_t allocs0 = router.allocCounts ? router.allocCounts[0] : 0;
  sender->ch.Put("send %s %ld %zu %.1f %u", dst.c_str(), count, opt.size, rate,
                 round);
  uint64_t last = 0, firstMin = UINT64_MAX, firstMax = 0;
  for (Client *r : receivers) {
    std::string line = r->ch.MustGet("recv", 400000);
    long got;
    unsigned long long first, lastOne;
    if (sscanf(line.c_str(), "recv %ld %llu %llu", &got, &first, &lastOne) != 3)
      Die("bad recv line '%s'", line.c_str());
    rr.delivered += got;
    last = std::max<uint64_t>(last, lastOne);
    if (got > 0) {
      firstMin = std::min<uint64_t>(firstMin, first);
      firstMax = std::max<uint64_t>(firstMax, first);
    }
  }
  rr.cpu = RouterCpuSeconds() - cpu0;
  rr.receiverCpu = ReceiversCpuSeconds(receivers) - receiverCpu0;
  rr.allocs = router.allocCounts ? router.allocCounts[0] - allocs0 : 0;
  sender->ch.Put("stop");
  std::string line = sender->ch.MustGet("sent");
  unsigned long long t0, tEnd;
  long fails;
  if (sscanf(line.c_str(), "sent %llu %llu %ld", &t0, &tEnd, &fails) != 3)
    Die("bad sent line '%s'", line.c_str());
  rr.expected = count * long(receivers.size());
  rr.sendRate = double(count) / (double(tEnd - t0) / 1e9);
  if (last > t0)
    rr.deliverRate = double(rr.delivered) / (double(last - t0) / 1e9);
  // The times after the sender's start show where a round's time went: a
  // late first arrival (frames held), a sender slower than the router, or a
  // tail after the sending ended.
  auto ms = [t0](uint64_t t) { return t > t0 ? double(t - t0) / 1e6 : 0.0; };
  if (getenv("BUSBENCH_VERBOSE"))
    fprintf(stderr,
            "busbench: round %u: %ld frames at %.0f/s: sent %.0f/s, "
            "delivered %ld of %ld, %.0f/s; first arrivals after %.2f-%.2f "
            "ms, sending ended after %.2f ms, last arrival after %.2f ms\n",
            round, count, rate, rr.sendRate, rr.delivered, rr.expected,
            rr.deliverRate, ms(firstMin), ms(firstMax), ms(tEnd), ms(last));
  if (trace) {
    Result("syscalls_router_per_frame",
           double(Untrace(tracers[0])) / double(count));
    Result("syscalls_sender_per_frame",
           double(Untrace(tracers[1])) / double(count));
    Result("syscalls_receiver_per_frame",
           double(Untrace(tracers[2])) / double(count));
  }
  return rr;
}

enum class Stream { kThru, kFanout, kBroadcast };

// thru: one receiver; fanout: a group of 8; broadcast: --modules modules
// registered in all, the sender's frames to 254 (all modules) reaching the
// others (for D-Bus a broadcast signal with as many subscribers).
void RunStream(Stream kind) {
  Client *sender = StartClient(1, {}, router.sock, opt.senderClients);
  AwaitReady(sender);
  std::vector<Client *> receivers;
  int n = kind == Stream::kThru ? 1
          : kind == Stream::kFanout
              ? 8
              : std::min(std::max(opt.modules, 2), 127) - 1;
  for (int i = 0; i < n; i++)
    receivers.push_back(
        kind == Stream::kThru
            ? StartClient(2, {}, router.sock, opt.receiverClients)
        : kind == Stream::kFanout
            ? StartClient(10 + i, {128}, router.sock, opt.receiverClients)
            : StartClient(2 + i, {128}, router.sock, opt.receiverClients));
  for (Client *r : receivers) AwaitReady(r);
  usleep(kSettleUs);
  std::string dst = kind == Stream::kThru ? receivers[0]->address : "group:128";
  if (opt.bus != "dbus" && kind == Stream::kFanout) dst = "128";
  if (opt.bus != "dbus" && kind == Stream::kBroadcast) dst = "254";

  long warm = opt.warmup >= 0 ? opt.warmup : std::max(opt.count / 10, 100L);
  if (warm > 0) RunRound(sender, receivers, dst, warm, 0, false);
  if (opt.strace) {
    RunRound(sender, receivers, dst, opt.count, 0, true);
    return;
  }
  RoundResult flat = RunRound(sender, receivers, dst, opt.count, 0, false);
  Result("flat_per_s", flat.deliverRate);
  Result("flat_lost", double(flat.expected - flat.delivered));
  Result("flat_lost_pct", 100.0 * double(flat.expected - flat.delivered) /
                              double(flat.expected));
  Result("sender_per_s", flat.sendRate);
  Result("router_cpu_s", flat.cpu);
  if (flat.delivered > 0)
    Result("router_cpu_ns_per_delivery",
           flat.cpu * 1e9 / double(flat.delivered));
  // What a delivery costs the receiving side: the receivers' processor
  // time from the round's start until each has reported its last frame.
  if (flat.delivered > 0)
    Result("receiver_cpu_ns_per_delivery",
           flat.receiverCpu * 1e9 / double(flat.delivered));
  // Payload bytes delivered per second, for the large-frame rounds.
  Result("flat_mb_per_s", flat.deliverRate * double(opt.size) / 1e6);
  if (kind == Stream::kBroadcast) {
    // One flat-out round is the figure: a lossless search over a hundred
    // receivers would take minutes per bus.
    Result("router_peak_rss_kb",
           double(ProcKb(router.pid, "status", "VmHWM:")));
    return;
  }
  if (router.allocCounts)
    Result("router_allocs_per_frame", double(flat.allocs) / double(opt.count));

  // The lossless rate: the best delivery rate of a paced round that lost
  // nothing, searched between nothing and the flat-out sending rate.
  double lossless = 0;
  long searchCount = opt.search > 0 ? opt.search : std::max(opt.count / 4, 1L);
  if (flat.delivered == flat.expected) {
    lossless = flat.deliverRate;
  } else {
    // The first probe is a little under what flat out delivered.
    double lo = 0, hi = flat.sendRate;
    double rate = std::min(hi, flat.deliverRate) * 0.8;
    for (int i = 0; i < 6; i++) {
      RoundResult rr =
          RunRound(sender, receivers, dst, searchCount, rate, false);
      if (rr.delivered == rr.expected) {
        lo = rate;
        lossless = std::max(lossless, rr.deliverRate);
      } else {
        hi = rate;
      }
      rate = lo > 0 ? (lo + hi) / 2 : rate / 2;
    }
  }
  Result("lossless_per_s", lossless);
  Result("lossless_mb_per_s", lossless * double(opt.size) / 1e6);
  Result("router_peak_rss_kb", double(ProcKb(router.pid, "status", "VmHWM:")));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The first answer after a start, in two cases, --count times each (the
// median is the figure):
// - a module that asks at once after its own start, timed from before it
//   connects until the answer of a settled server (connect, registration and
//   one round trip);
// - a module asked at once after its start: a settled asker sends its
//   request as soon as the new server's link is up, timed until the answer.
//   rareroz holds frames for a freshly registered module until it sends a
//   frame of its own or its quiet time passes, so this one waits that hold.
void RunFirstAnswer() {
  const int reps = int(std::max(opt.count, 1L));
  const size_t size = opt.size;
  Client *asker = StartClient(1, {}, router.sock);
  AwaitReady(asker);
  Client *server = StartClient(2, {}, router.sock);
  AwaitReady(server);
  usleep(kSettleUs);
  server->ch.Put("rtt_server");
  std::vector<double> selfAsk, asked;
  char ask[320];
  snprintf(ask, sizeof ask, "%s %zu", server->address.c_str(), size);
  for (int i = 0; i < reps; i++) {
    Client *fresh = StartClient(3, {}, router.sock, "", ask);
    AwaitReady(fresh);
    double ms = 0;
    if (sscanf(fresh->ch.MustGet("first").c_str(), "first %lf", &ms) != 1 ||
        ms < 0)
      Die("a fresh module got no first answer");
    selfAsk.push_back(ms);
    StopClient(fresh);
  }
  asker->ch.Put("ask %s %zu 1", server->address.c_str(), size);
  asker->ch.MustGet("asked");
  server->ch.MustGet("served");
  for (int i = 0; i < reps; i++) {
    Client *fresh = StartClient(4, {}, router.sock);
    AwaitReady(fresh);
    fresh->ch.Put("rtt_server");
    asker->ch.Put("ask %s %zu 1", fresh->address.c_str(), size);
    double ms = 0;
    if (sscanf(asker->ch.MustGet("asked").c_str(), "asked %lf", &ms) != 1 ||
        ms < 0)
      Die("a freshly started module did not answer");
    asked.push_back(ms);
    fresh->ch.MustGet("served");
    StopClient(fresh);
  }
  Result("self_ask_ms", Median(selfAsk));
  Result("asked_ms", Median(asked));
}

void RunIdle() {
  Result("router_private_idle_kb", double(RouterPrivateKb()));
  // Ids from 20 up while they last (1..19 are the device's own modules),
  // then the rest of 1..127: up to 127 modules.
  const int modules = std::min(opt.modules, 127);
  for (int i = 0; i < modules; i++) {
    Client *c = StartClient(i < 108 ? 20 + i : i - 107, {}, router.sock);
    AwaitReady(c);
    if (i == 0) {
      Result("module_rss_before_kb", double(c->rssBefore) / 1024);
      Result("module_rss_after_kb", double(c->rssAfter) / 1024);
      Result("module_rss_added_kb", double(c->rssAfter - c->rssBefore) / 1024);
    }
  }
  usleep(200000);
  Result("router_private_modules_kb", double(RouterPrivateKb()));
  Result("router_rss_modules_kb",
         double(ProcKb(router.pid, "status", "VmRSS:")));
  Result("router_peak_rss_modules_kb",
         double(ProcKb(router.pid, "status", "VmHWM:")));
}

void Usage() {
  fprintf(stderr,
          "usage: busbench --bus relay|dbus|corvane --router PATH "
          "[--router-arg ARG]... --scenario "
          "rtt|thru|fanout|broadcast|firstanswer|idle [--size S] "
          "[--count N] [--warmup N] [--search N] [--modules N] [--strace] "
          "[--alloc-lib PATH] [--label NAME] [--sender-clients BUS] "
          "[--receiver-clients BUS]\n");
  exit(2);
}

}  // namespace

long ReadSelfRss() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, rss = 0;
  if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

int main(int argc, char **argv) {
  // A client: busbench --client BUS FD ID GROUPS SOCKET (see StartClient).
  if (argc == 7 && strcmp(argv[1], "--client") == 0) {
    opt.bus = argv[2];
    std::vector<int> groups;
    for (char *p = argv[5]; *p && *p != '-';) {
      groups.push_back(int(strtol(p, &p, 10)));
      if (*p == ',') p++;
    }
    signal(SIGPIPE, SIG_IGN);
    ClientMain(atoi(argv[3]), atoi(argv[4]), groups, argv[6]);
  }
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--bus")
      opt.bus = value();
    else if (a == "--router")
      opt.router = value();
    else if (a == "--router-arg")
      opt.routerArgs.push_back(value());
    else if (a == "--scenario")
      opt.scenario = value();
    else if (a == "--size")
      opt.size = size_t(atol(value().c_str()));
    else if (a == "--count")
      opt.count = atol(value().c_str());
    else if (a == "--warmup")
      opt.warmup = atol(value().c_str());
    else if (a == "--search")
      opt.search = atol(value().c_str());
    else if (a == "--modules")
      opt.modules = atoi(value().c_str());
    else if (a == "--strace")
      opt.strace = true;
    else if (a == "--probe-corvane") {
      // Whether this build has the libcorvane scenarios.
      Transport *t = NewCorvaneTransport();
      return t ? 0 : 1;
    } else if (a == "--label")
      opt.label = value();
    else if (a == "--alloc-lib")
      opt.allocLib = value();
    else if (a == "--sender-clients")
      opt.senderClients = value();
    else if (a == "--receiver-clients")
      opt.receiverClients = value();
    else
      Usage();
  }
  if (opt.bus.empty() || opt.router.empty() || opt.scenario.empty()) Usage();
  // Only the bare clients and libcorvane modules speak each other's frames.
  for (const std::string *mixed : {&opt.senderClients, &opt.receiverClients}) {
    if (mixed->empty() || *mixed == opt.bus) continue;
    bool framed = *mixed == "relay" || *mixed == "corvane";
    bool router = opt.bus == "relay" || opt.bus == "corvane";
    if (!framed || !router)
      Die("clients of %s cannot use the %s router", mixed->c_str(),
          opt.bus.c_str());
  }
  if (opt.size < 8) opt.size = 8;
  signal(SIGPIPE, SIG_IGN);
  StartRouter();
  if (opt.scenario == "rtt")
    RunRtt();
  else if (opt.scenario == "thru")
    RunStream(Stream::kThru);
  else if (opt.scenario == "fanout")
    RunStream(Stream::kFanout);
  else if (opt.scenario == "broadcast")
    RunStream(Stream::kBroadcast);
  else if (opt.scenario == "firstanswer")
    RunFirstAnswer();
  else if (opt.scenario == "idle")
    RunIdle();
  else
    Usage();
  StopClients();
  StopRouter();
  return 0;
}
