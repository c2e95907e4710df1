/*
 * A soak of the bus on the device itself: rareroz (argv) and eight modules
 * for a given time, as a device's boot starts them, built against the public
 * headers and the C library alone (it runs in a busybox system under musl).
 *
 * Each module (ids 1..8, all in group 128) keeps up to kWindow requests
 * (eGet) outstanding to its partner (the next id), which answers each with
 * an eResponse, and sends a fan-out (eNotify) to group 128 whenever every
 * other member has taken all but kWindow of its earlier ones. So every
 * receiver's backlog stays far below its receive ring's 256 slots and the
 * router's queue limit: the load clocks itself to what the machine does.
 *
 * Every frame carries its stream's sequence number (a stream: one sender to
 * one receiver directly, or one sender to the group), a length, a pattern
 * made from both and a checksum; the receiver checks each frame whole and
 * in order. The streams' state lives in memory shared by all processes, so a
 * module killed and started again goes on where it was.
 *
 * During the run the supervisor kills two modules (SIGKILL) and starts them
 * again, and stops and restarts the router once. A frame in flight when a
 * process dies is lost with no counter anywhere, so before a module is
 * killed nothing new goes to it or comes from it, and no fan-out, until
 * every frame to and from it was taken (the round trips between the other
 * modules go on meanwhile); before the router stops, all new requests and
 * fan-outs pause until every frame sent was taken or counted. The modules
 * see the router go (their link fails), wait for the new one and start
 * their link again.
 *
 * At the end every stream's frames sent (MsgSend returned 0) less those
 * taken are its losses; their sum must equal what the routers counted as
 * dropped (drop_queue_full and drop_disconnected, added over both router
 * lifetimes) plus the eIpcErr answers the modules got. A frame damaged,
 * duplicated or out of order fails at once. The library's own count of the
 * frames each module sent, its sequence counter (get_last_seq_num() + 1 in
 * each process), must be one registration frame per link started plus the
 * module's successful MsgSend calls (plus at most its failed ones). The
 * library's receive ring overwrites nothing under this load, and a loss
 * there would show as an unaccounted one.
 *
 * Prints one line of figures and "soak: ok", or "soak: FAILED: ..." and
 * exits 1.
 *
 * Usage: soak [--seconds N] RAREROZ [ROUTER OPTION...]
 * (the options are passed on to rareroz: a small --queue-limit makes it drop,
 * and then the losses must match its counters.)
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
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

#include "corvane.h"
#include "corvane_ext.h"

enum {
  kModules = 8,
  kGroup = eGrpVoip,
  kWindow = 4,
  kMaxData = 400,
  /* Payload: command, sender, stream kind, 4-byte seq, 2-byte data
   * length, the data, a 4-byte checksum. */
  kFixed = 1 + 1 + 1 + 4 + 2 + 4,
  kDirect = 0,
  kFanout = 1
};

/* Counters and stream state, shared by the supervisor and every module
 * process (a module killed keeps its numbers here). Index 1..kModules. */
typedef struct Shared {
  uint32_t pause;    /* no new requests nor fan-outs while set */
  uint32_t victim;   /* the module about to be killed, or 0 */
  uint32_t pauseGen; /* raised with each pause, after its flags */
  uint32_t pauseSeen[kModules + 1]; /* the last pauseGen a module obeyed */
  uint32_t stop;                    /* the modules end */
  uint32_t routerGen;               /* raised each time a new router accepts */
  uint32_t ready[kModules + 1];     /* the module's link runs */
  uint32_t sent[kModules + 1][kModules + 1];  /* direct, [from][to] */
  uint32_t taken[kModules + 1][kModules + 1]; /* direct, [to][from] */
  uint32_t fanSent[kModules + 1];
  uint32_t fanTaken[kModules + 1][kModules + 1]; /* [to][from] */
  uint32_t requests[kModules + 1];               /* eGet sent */
  uint32_t responses[kModules + 1];              /* eResponse taken */
  uint32_t sendFailures[kModules + 1];
  uint32_t errAnswers[kModules + 1];
  uint32_t timeouts[kModules + 1];
  uint32_t bytes[kModules + 1];
  uint32_t frames[kModules + 1]; /* frames taken and checked */
  /* The library's own count: frames it numbered (get_last_seq_num() + 1)
   * in the module's current process, and in its earlier ones; and the
   * links started, each with one registration frame. */
  uint32_t libFrames[kModules + 1];
  uint32_t libFramesBefore[kModules + 1];
  uint32_t starts[kModules + 1];
  uint32_t gaps[kModules + 1]; /* frames missing before one taken */
  uint32_t failed;
  char failure[256];
} Shared;

static Shared *shared;
static char scratch[] = "/tmp/corvane-soak-XXXXXX";
static char busPath[90], adminPath[100];
static pid_t routerPid = -1;
static pid_t modulePids[kModules + 1];
static char **routerArgv; /* options passed on to rareroz */
static int routerArgc;

static uint32_t Load(const uint32_t *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static void Store(uint32_t *p, uint32_t v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
static void Add(uint32_t *p, uint32_t v) {
  __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL);
}

static int64_t NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void PauseMs(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

/* A module records the first failure and ends; the supervisor reports it. */
static void ModuleFail(const char *format, ...) {
  va_list args;
  if (__atomic_exchange_n(&shared->failed, 1u, __ATOMIC_ACQ_REL) == 0) {
    va_start(args, format);
    vsnprintf(shared->failure, sizeof shared->failure, format, args);
    va_end(args);
  }
  _exit(3);
}

static void CleanUp(void) {
  char path[200];
  int i;
  for (i = 1; i <= kModules; ++i)
    if (modulePids[i] > 0) kill(modulePids[i], SIGKILL);
  if (routerPid > 0) kill(routerPid, SIGKILL);
  for (i = 1; i <= kModules; ++i)
    if (modulePids[i] > 0) waitpid(modulePids[i], NULL, 0);
  if (routerPid > 0) waitpid(routerPid, NULL, 0);
  snprintf(path, sizeof path, "%s/rareroz.log", scratch);
  unlink(path);
  unlink(busPath);
  unlink(adminPath);
  rmdir(scratch);
}

static void Fail(const char *format, ...) {
  va_list args;
  fflush(stdout);
  fputs("soak: FAILED: ", stderr);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  CleanUp();
  exit(1);
}

static void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static uint32_t GetBe32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
         (uint32_t)p[3];
}

static uint32_t Checksum(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  size_t i;
  for (i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static uint8_t PatternByte(uint32_t seq, int from, size_t i) {
  return (uint8_t)(seq * 31u + (uint32_t)from * 7u + (uint32_t)i * 13u);
}

/* Builds a frame's payload into out; returns its length. */
static int Build(uint8_t *out, int cmd, int from, int kind, uint32_t seq) {
  size_t n = (size_t)(seq * 37u + (uint32_t)from * 11u) % kMaxData;
  size_t i;
  out[0] = (uint8_t)cmd;
  out[1] = (uint8_t)from;
  out[2] = (uint8_t)kind;
  PutBe32(out + 3, seq);
  out[7] = (uint8_t)(n >> 8);
  out[8] = (uint8_t)n;
  for (i = 0; i < n; ++i) out[9 + i] = PatternByte(seq, from, i);
  PutBe32(out + 9 + n, Checksum(out, 9 + n));
  return (int)(kFixed + n);
}

/* Checks one frame taken by module self: whole, from whom it says, next in
 * its stream. Returns the payload's command. */
static int Check(int self, const uint8_t *msg) {
  const MsgHeader *h = (const MsgHeader *)msg;
  const uint8_t *p = msg + sizeof(MsgHeader);
  uint32_t len = GetBe32(h->msg_len), seq, expected, *taken;
  size_t n, i;
  int from, kind;
  if (h->magic[0] != 0xDE || h->magic[1] != 0x6F)
    ModuleFail("module %d: a frame with a wrong magic", self);
  if (h->src == eModIpcCore) {
    if (len >= 1 && p[0] == eIpcErr) {
      Add(&shared->errAnswers[self], 1);
      return eIpcErr;
    }
    ModuleFail("module %d: an unexpected frame from rareroz (%u bytes)", self,
               len);
  }
  if (len < kFixed) ModuleFail("module %d: a frame of %u bytes", self, len);
  from = p[1];
  kind = p[2];
  seq = GetBe32(p + 3);
  n = (size_t)p[7] << 8 | p[8];
  if (from != h->src || from < 1 || from > kModules || from == self)
    ModuleFail("module %d: sender %d in a frame from %d", self, from, h->src);
  if (len != kFixed + n)
    ModuleFail("module %d: from %d seq %u: %u bytes, its length says %u", self,
               from, seq, len, (unsigned)(kFixed + n));
  if (GetBe32(p + 9 + n) != Checksum(p, 9 + n))
    ModuleFail("module %d: from %d seq %u: checksum", self, from, seq);
  for (i = 0; i < n; ++i)
    if (p[9 + i] != PatternByte(seq, from, i))
      ModuleFail("module %d: from %d seq %u: byte %u", self, from, seq,
                 (unsigned)i);
  if (kind == kFanout) {
    if (h->dst != kGroup || p[0] != eNotify)
      ModuleFail("module %d: fan-out from %d to %d", self, from, h->dst);
    taken = &shared->fanTaken[self][from];
  } else {
    if (h->dst != self || (p[0] != eGet && p[0] != eResponse))
      ModuleFail("module %d: frame from %d to %d", self, from, h->dst);
    taken = &shared->taken[self][from];
  }
  /* Streams number their frames from 1; a gap is frames lost, counted at
   * the end; going back is a duplicate or a reordering. */
  expected = Load(taken) + 1;
  if (seq < expected)
    ModuleFail("module %d: %s from %d: seq %u after %u", self,
               kind == kFanout ? "fan-out" : "direct", from, seq, expected - 1);
  if (seq > expected) Add(&shared->gaps[self], seq - expected);
  Store(taken, seq);
  Add(&shared->frames[self], 1);
  Add(&shared->bytes[self], len);
  return p[0];
}

static void SendDirect(int self, int to, int cmd) {
  uint8_t payload[kFixed + kMaxData];
  uint32_t seq = Load(&shared->sent[self][to]) + 1;
  int len = Build(payload, cmd, self, kDirect, seq);
  int ok = MsgSend(payload, to, len) == 0;
  Store(&shared->libFrames[self], (uint32_t)get_last_seq_num() + 1);
  if (!ok) {
    Add(&shared->sendFailures[self], 1);
    return;
  }
  Store(&shared->sent[self][to], seq);
  if (cmd == eGet) Add(&shared->requests[self], 1);
}

static void SendFanout(int self) {
  uint8_t payload[kFixed + kMaxData];
  uint32_t seq = Load(&shared->fanSent[self]) + 1;
  int len = Build(payload, eNotify, self, kFanout, seq);
  int ok = MsgSend(payload, kGroup, len) == 0;
  Store(&shared->libFrames[self], (uint32_t)get_last_seq_num() + 1);
  if (!ok) {
    Add(&shared->sendFailures[self], 1);
    return;
  }
  Store(&shared->fanSent[self], seq);
}

/* Every other member has taken all but kWindow of self's fan-outs. */
static int FanoutRoom(int self) {
  uint32_t sent = Load(&shared->fanSent[self]);
  int r;
  for (r = 1; r <= kModules; ++r)
    if (r != self && sent - Load(&shared->fanTaken[r][self]) >= kWindow)
      return 0;
  return 1;
}

static void StartLink(int self) {
  const uint8_t groups[] = {kGroup};
  InitLibParams(self, groups, 1, busPath);
  ModulePeerStart();
  Add(&shared->starts[self], 1);
  Store(&shared->libFrames[self], (uint32_t)get_last_seq_num() + 1);
  Store(&shared->ready[self], 1);
}

static int RunModule(int self) {
  int partner = self % kModules + 1;
  uint32_t gen, routerGen;
  int64_t lastAnswer = NowMs(), lastFanout = NowMs();
  int waitMs = 0, victim;
  char name[16];
  snprintf(name, sizeof name, "soak%d", self);
  InitTrace(name);
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, NULL);
  routerGen = Load(&shared->routerGen);
  StartLink(self);
  while (!Load(&shared->stop)) {
    uint8_t *msg;
    int outstanding;
    if (!corvane_link_up()) {
      /* The router went: wait for the next one, then start again. */
      Store(&shared->ready[self], 0);
      ModulePeerStop();
      while (Load(&shared->routerGen) == routerGen && !Load(&shared->stop))
        PauseMs(20);
      if (Load(&shared->stop)) break;
      routerGen = Load(&shared->routerGen);
      StartLink(self);
      lastAnswer = lastFanout = NowMs();
      continue;
    }
    /* Waits only when the last pass sent nothing: no frame can be due. */
    while ((msg = corvane_get_msg_ms(waitMs)) != NULL) {
      const MsgHeader *h = (const MsgHeader *)msg;
      waitMs = 0;
      int cmd = Check(self, msg);
      if (cmd == eGet) SendDirect(self, h->src, eResponse);
      if (cmd == eResponse) {
        Add(&shared->responses[self], 1);
        lastAnswer = NowMs();
      }
      free(msg);
    }
    waitMs = 20;
    outstanding =
        (int)(Load(&shared->requests[self]) - Load(&shared->responses[self]));
    /* A request or its answer lost (the routers count it) never comes:
     * after 2 s the window opens again. */
    if (outstanding > 0 && NowMs() - lastAnswer > 2000) {
      Add(&shared->timeouts[self], (uint32_t)outstanding);
      Add(&shared->responses[self], (uint32_t)outstanding);
      lastAnswer = NowMs();
      outstanding = 0;
    }
    /* The pause's number first: whoever sees it sees the flags set with
     * it. While a module is about to be killed, nothing new goes to it or
     * comes from it, and no fan-out (it is a member); the rest goes on. */
    gen = Load(&shared->pauseGen);
    victim = (int)Load(&shared->victim);
    if (!Load(&shared->pause) && victim != self) {
      while (victim != partner && outstanding < kWindow) {
        SendDirect(self, partner, eGet);
        ++outstanding;
        waitMs = 0;
      }
      /* A fan-out lost (the routers count it) is never taken either: after
       * 2 s without room the window opens again. */
      if (victim == 0 && (FanoutRoom(self) || NowMs() - lastFanout > 2000)) {
        SendFanout(self);
        lastFanout = NowMs();
        waitMs = 0;
      }
    }
    Store(&shared->pauseSeen[self], gen);
  }
  ModulePeerStop();
  FreeLibParams();
  return 0;
}

static int ConnectsTo(const char *path) {
  struct sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ok;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ok = fd >= 0 && connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

static void StartRouter(const char *rareroz) {
  char logPath[200];
  int64_t end;
  snprintf(logPath, sizeof logPath, "%s/rareroz.log", scratch);
  routerPid = fork();
  if (routerPid < 0) Fail("fork for rareroz: %s", strerror(errno));
  if (routerPid == 0) {
    int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) dup2(log, 2);
    char *args[32];
    int i, n = 0;
    args[n++] = (char *)rareroz;
    args[n++] = (char *)"--socket";
    args[n++] = busPath;
    args[n++] = (char *)"--log-mask";
    args[n++] = (char *)"err,warn";
    for (i = 0; i < routerArgc && n < 31; ++i) args[n++] = routerArgv[i];
    args[n] = NULL;
    execv(rareroz, args);
    _exit(127);
  }
  for (end = NowMs() + 20000; NowMs() < end; PauseMs(10)) {
    if (waitpid(routerPid, NULL, WNOHANG) == routerPid) {
      routerPid = -1;
      Fail("rareroz %s ended at its start", rareroz);
    }
    if (ConnectsTo(busPath) && ConnectsTo(adminPath)) {
      Add(&shared->routerGen, 1);
      return;
    }
  }
  Fail("rareroz did not accept on %s within 20 s", busPath);
}

/* The router's counters from its admin socket's status. */
typedef struct RouterCounters {
  uint64_t dropQueueFull, dropDisconnected, routed, deliveries;
  long peakKiB;
} RouterCounters;

static uint64_t Field(const char *line, const char *key) {
  size_t k = strlen(key);
  const char *p = line;
  while ((p = strstr(p, key)) != NULL) {
    if ((p == line || p[-1] == ' ') && p[k] == '=')
      return strtoull(p + k + 1, NULL, 10);
    p += k;
  }
  return 0;
}

static RouterCounters QueryRouter(void) {
  RouterCounters c;
  struct sockaddr_un addr;
  char text[16384], path[64], line[256];
  size_t got = 0;
  ssize_t n;
  FILE *status;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  memset(&c, 0, sizeof c);
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, adminPath, sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      write(fd, "status\n", 7) != 7)
    Fail("status from rareroz: %s", strerror(errno));
  while (got < sizeof text - 1 &&
         (n = read(fd, text + got, sizeof text - 1 - got)) > 0)
    got += (size_t)n;
  close(fd);
  text[got] = '\0';
  if (strncmp(text, "router ", 7) != 0 || strstr(text, "\nend\n") == NULL)
    Fail("status from rareroz: %.80s", text);
  *strchr(text, '\n') = '\0';
  c.dropQueueFull = Field(text, "drop_queue_full");
  c.dropDisconnected = Field(text, "drop_disconnected");
  c.routed = Field(text, "frames_routed");
  c.deliveries = Field(text, "deliveries");
  /* The router's peak resident memory. */
  c.peakKiB = -1;
  snprintf(path, sizeof path, "/proc/%d/status", (int)routerPid);
  status = fopen(path, "r");
  if (status != NULL) {
    while (fgets(line, sizeof line, status) != NULL)
      if (strncmp(line, "VmHWM:", 6) == 0) c.peakKiB = strtol(line + 6, 0, 10);
    fclose(status);
  }
  return c;
}

static void StartModule(int id) {
  pid_t pid = fork();
  if (pid < 0) Fail("fork for module %d: %s", id, strerror(errno));
  if (pid == 0) _exit(RunModule(id));
  modulePids[id] = pid;
}

static void CheckModules(void) {
  int i, status;
  if (Load(&shared->failed)) Fail("%s", shared->failure);
  for (i = 1; i <= kModules; ++i)
    if (modulePids[i] > 0 && waitpid(modulePids[i], &status, WNOHANG) > 0) {
      modulePids[i] = -1;
      if (Load(&shared->failed)) Fail("%s", shared->failure);
      Fail("module %d ended by itself (status 0x%x)", i, status);
    }
}

static void WaitReady(void) {
  int64_t end = NowMs() + 30000;
  int i;
  for (;;) {
    int all = 1;
    CheckModules();
    for (i = 1; i <= kModules; ++i) all &= Load(&shared->ready[i]) != 0;
    if (all) return;
    if (NowMs() > end) Fail("the modules did not all start within 30 s");
    PauseMs(20);
  }
}

/* Frames sent but not yet taken, over every stream. */
static uint64_t InFlight(void) {
  uint64_t n = 0;
  int s, r;
  for (s = 1; s <= kModules; ++s)
    for (r = 1; r <= kModules; ++r) {
      if (r == s) continue;
      n += Load(&shared->sent[s][r]) - Load(&shared->taken[r][s]);
      n += Load(&shared->fanSent[s]) - Load(&shared->fanTaken[r][s]);
    }
  return n;
}

/* The counters of the routers stopped so far, and their peak memory. */
static RouterCounters total;
static long peakKiB;

/* Frames missing inside the streams (taken ones after them), and the
 * eIpcErr answers the modules got. */
static uint64_t Gaps(void) {
  uint64_t n = 0;
  int i;
  for (i = 1; i <= kModules; ++i) n += Load(&shared->gaps[i]);
  return n;
}

static uint64_t ErrAnswers(void) {
  uint64_t n = 0;
  int i;
  for (i = 1; i <= kModules; ++i) n += Load(&shared->errAnswers[i]);
  return n;
}

/* Requests not answered yet: their answers may still be on their way out. */
static uint64_t Unanswered(void) {
  uint64_t n = 0;
  int i;
  for (i = 1; i <= kModules; ++i) {
    /* An answer that came after its request timed out counts twice. */
    int32_t d =
        (int32_t)(Load(&shared->requests[i]) - Load(&shared->responses[i]));
    if (d > 0) n += (uint64_t)d;
  }
  return n;
}

/* Pauses new traffic and waits until nothing is in flight: every frame
 * sent was taken, or is missing and counted (the router dropped it or
 * answered eIpcErr for it). After 10 s it goes on, and the end's count
 * tells what is missing. */
/* Raises the pause's number and waits until every module has seen it:
 * from then on each starts only what the flags set before allow. */
static void Obeyed(void) {
  int64_t end = NowMs() + 10000;
  uint32_t gen = Load(&shared->pauseGen) + 1;
  int i, obeyed = 0;
  Store(&shared->pauseGen, gen);
  while (!obeyed) {
    CheckModules();
    if (NowMs() > end) Fail("the modules did not pause within 10 s");
    PauseMs(10);
    obeyed = 1;
    for (i = 1; i <= kModules; ++i)
      obeyed &= Load(&shared->pauseSeen[i]) == gen;
  }
}

static void Quiesce(void) {
  int64_t end;
  Store(&shared->pause, 1);
  Obeyed();
  for (end = NowMs() + 10000; NowMs() < end; PauseMs(20)) {
    uint64_t missing;
    RouterCounters now;
    CheckModules();
    if (Unanswered() > 0) continue;
    missing = InFlight() + Gaps();
    if (missing == 0) return;
    now = QueryRouter();
    if (missing == total.dropQueueFull + total.dropDisconnected +
                       now.dropQueueFull + now.dropDisconnected + ErrAnswers())
      return;
  }
}

/* Every frame to and from module v taken, and the requests it and its
 * requester made answered; the other modules' traffic goes on. A frame
 * that never comes (the router dropped it and counted it) holds this up
 * for 3 s at most: one really on its way takes milliseconds, even in an
 * emulated machine, and one still missing then is counted or fails the
 * soak at the end. */
static int Drained(int v) {
  int s, pred = (v + kModules - 2) % kModules + 1;
  for (s = 1; s <= kModules; ++s) {
    if (s == v) continue;
    if (Load(&shared->sent[s][v]) != Load(&shared->taken[v][s]) ||
        Load(&shared->sent[v][s]) != Load(&shared->taken[s][v]) ||
        Load(&shared->fanSent[s]) != Load(&shared->fanTaken[v][s]) ||
        Load(&shared->fanSent[v]) != Load(&shared->fanTaken[s][v]))
      return 0;
  }
  return Load(&shared->requests[v]) == Load(&shared->responses[v]) &&
         Load(&shared->requests[pred]) == Load(&shared->responses[pred]);
}

static void AddCounters(RouterCounters c) {
  total.dropQueueFull += c.dropQueueFull;
  total.dropDisconnected += c.dropDisconnected;
  total.routed += c.routed;
  total.deliveries += c.deliveries;
  if (c.peakKiB > peakKiB) peakKiB = c.peakKiB;
}

static int routerRestarts, moduleRestarts;

static void KillModule(int id) {
  int64_t end;
  ++moduleRestarts;
  Store(&shared->victim, (uint32_t)id);
  Obeyed();
  for (end = NowMs() + 3000; !Drained(id) && NowMs() < end; PauseMs(10))
    CheckModules();
  kill(modulePids[id], SIGKILL);
  waitpid(modulePids[id], NULL, 0);
  modulePids[id] = -1;
  Store(&shared->ready[id], 0);
  Add(&shared->libFramesBefore[id], Load(&shared->libFrames[id]));
  Store(&shared->libFrames[id], 0);
  StartModule(id);
  WaitReady();
  Store(&shared->victim, 0);
}

static void RestartRouter(const char *rareroz) {
  int i, status;
  ++routerRestarts;
  Quiesce();
  AddCounters(QueryRouter());
  /* Each module is ready again once it has started its link to the new
   * router. */
  for (i = 1; i <= kModules; ++i) Store(&shared->ready[i], 0);
  kill(routerPid, SIGTERM);
  waitpid(routerPid, &status, 0);
  routerPid = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("rareroz did not end cleanly on SIGTERM (status 0x%x)", status);
  StartRouter(rareroz);
  WaitReady();
  Store(&shared->pause, 0);
}

int main(int argc, char **argv) {
  const char *rareroz;
  long seconds = 60;
  int64_t start, end;
  int i, s, r, step = 0;
  uint64_t sent = 0, taken = 0, errs = 0, failures = 0, timeouts = 0;
  uint64_t trips = 0, fanouts = 0, bytes = 0, lost = 0, accounted;
  uint64_t libFrames = 0, starts = 0;
  if (argc >= 4 && strcmp(argv[1], "--seconds") == 0) {
    seconds = strtol(argv[2], NULL, 10);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2 || seconds < 5 || argc > 20) {
    fprintf(stderr, "usage: soak [--seconds N] RAREROZ [ROUTER OPTION...]\n");
    return 2;
  }
  rareroz = argv[1];
  routerArgv = argv + 2;
  routerArgc = argc - 2;
  signal(SIGPIPE, SIG_IGN);
  shared = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE,
                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("mmap: %s", strerror(errno));
  memset(shared, 0, sizeof *shared);
  /* Nobody sends before every module has registered. */
  shared->pause = 1;
  if (mkdtemp(scratch) == NULL) Fail("mkdtemp: %s", strerror(errno));
  snprintf(busPath, sizeof busPath, "%s/bus.sock", scratch);
  snprintf(adminPath, sizeof adminPath, "%s.admin", busPath);

  StartRouter(rareroz);
  for (i = 1; i <= kModules; ++i) StartModule(i);
  WaitReady();
  Store(&shared->pause, 0);
  /* Module 3 killed at a quarter of the time, the router restarted at half,
   * module 6 killed at three quarters. */
  start = NowMs();
  end = start + seconds * 1000;
  /* Every disruption happens, even when the waits around them took longer
   * than the run. */
  while (NowMs() < end || step < 3) {
    int64_t at = NowMs() - start;
    CheckModules();
    if (step == 0 && at >= seconds * 250) {
      KillModule(3);
      step = 1;
    } else if (step == 1 && at >= seconds * 500) {
      RestartRouter(rareroz);
      step = 2;
    } else if (step == 2 && at >= seconds * 750) {
      KillModule(6);
      step = 3;
    }
    PauseMs(50);
  }
  Quiesce();
  CheckModules();
  AddCounters(QueryRouter());
  Store(&shared->stop, 1);
  for (i = 1; i <= kModules; ++i) {
    int status;
    waitpid(modulePids[i], &status, 0);
    modulePids[i] = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      if (Load(&shared->failed)) Fail("%s", shared->failure);
      Fail("module %d ended with status 0x%x", i, status);
    }
  }
  kill(routerPid, SIGTERM);
  waitpid(routerPid, NULL, 0);
  routerPid = -1;

  for (s = 1; s <= kModules; ++s) {
    for (r = 1; r <= kModules; ++r) {
      if (r == s) continue;
      sent += shared->sent[s][r] + shared->fanSent[s];
      /* Frames sent after the last one a stream's receiver took. */
      lost += shared->sent[s][r] - shared->taken[r][s];
      lost += shared->fanSent[s] - shared->fanTaken[r][s];
    }
    lost += shared->gaps[s];
    taken += shared->frames[s];
    errs += shared->errAnswers[s];
    failures += shared->sendFailures[s];
    timeouts += shared->timeouts[s];
    trips += shared->responses[s] - shared->timeouts[s];
    fanouts += shared->fanSent[s];
    bytes += shared->bytes[s];
  }
  /* What each module sent, by the library's sequence counter: a frame for
   * each start (its registration) and each MsgSend that returned 0; a
   * failed one may or may not have taken a number. */
  for (s = 1; s <= kModules; ++s) {
    uint32_t lib = shared->libFramesBefore[s] + shared->libFrames[s];
    uint32_t mine = shared->starts[s] + shared->fanSent[s];
    for (r = 1; r <= kModules; ++r) mine += shared->sent[s][r];
    libFrames += lib;
    starts += shared->starts[s];
    if (lib < mine || lib > mine + shared->sendFailures[s])
      Fail(
          "module %d: its library numbered %u frames; it started %u times "
          "and sent %u, %u more failed",
          s, lib, shared->starts[s], mine - shared->starts[s],
          shared->sendFailures[s]);
  }
  if (starts != (uint64_t)kModules * (1 + routerRestarts) + moduleRestarts)
    Fail("%llu links started, not one per module and restart",
         (unsigned long long)starts);
  if (taken + lost != sent)
    Fail("%llu frames sent, %llu taken and %llu lost", (unsigned long long)sent,
         (unsigned long long)taken, (unsigned long long)lost);
  accounted = total.dropQueueFull + total.dropDisconnected + errs;
  printf(
      "soak: seconds=%ld modules=%d sent=%llu taken=%llu round_trips=%llu "
      "fanouts=%llu bytes_taken=%llu routed=%llu deliveries=%llu "
      "lost=%llu drop_queue_full=%llu drop_disconnected=%llu "
      "err_answers=%llu unaccounted=%lld send_failures=%llu "
      "request_timeouts=%llu library_frames=%llu registrations=%llu "
      "router_restarts=%d module_restarts=%d router_peak_kib=%ld\n",
      seconds, kModules, (unsigned long long)sent, (unsigned long long)taken,
      (unsigned long long)trips, (unsigned long long)fanouts,
      (unsigned long long)bytes, (unsigned long long)total.routed,
      (unsigned long long)total.deliveries, (unsigned long long)lost,
      (unsigned long long)total.dropQueueFull,
      (unsigned long long)total.dropDisconnected, (unsigned long long)errs,
      (long long)lost - (long long)accounted, (unsigned long long)failures,
      (unsigned long long)timeouts, (unsigned long long)libFrames,
      (unsigned long long)starts, routerRestarts, moduleRestarts, peakKiB);
  fflush(stdout);
  if (lost != accounted) {
    for (s = 1; s <= kModules; ++s)
      for (r = 1; r <= kModules; ++r)
        if (r != s && (shared->sent[s][r] != shared->taken[r][s] ||
                       shared->fanSent[s] != shared->fanTaken[r][s]))
          fprintf(stderr,
                  "soak: %d to %d: direct %u sent, last taken %u; fan-outs "
                  "%u sent, last taken %u\n",
                  s, r, shared->sent[s][r], shared->taken[r][s],
                  shared->fanSent[s], shared->fanTaken[r][s]);
    for (r = 1; r <= kModules; ++r)
      if (shared->gaps[r] != 0)
        fprintf(stderr, "soak: module %d missed %u frames between others\n", r,
                shared->gaps[r]);
    Fail("%llu frames lost, the routers and the modules counted %llu",
         (unsigned long long)lost, (unsigned long long)accounted);
  }
  if (trips == 0 || fanouts == 0) Fail("no traffic");
  CleanUp();
  puts("soak: ok");
  return 0;
}
