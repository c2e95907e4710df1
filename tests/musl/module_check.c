/*
 * What a module does with the C library, checked against a real rareroz:
 * built by the musl stage for a C library other than the one the test suite
 * runs on. It starts rareroz (argv[1]) on a socket in a scratch directory
 * and a second module, the echo module, in a child process; then, as
 * module voip registered in two groups, it checks
 *   - the trace file sink and the system-log sink (lines as the C library's
 *     stdio and syslog write them),
 *   - sending and receiving: a frame to each of its groups and one to its
 *     own id, forwarded by the echo module,
 *   - a configuration round trip: a tree sent, parsed and extended by the
 *     echo module, sent back and parsed again,
 *   - timed takes: an empty queue gives nothing after the wait, a frame that
 *     arrives during the wait is taken,
 *   - a stop followed by a new start, and sending and receiving after it.
 * The first failure ends it with status 1 and one line "module_check:
 * FAILED: ..." on standard error; a full pass prints "module_check: ok".
 *
 * Usage: module_check RAREROZ
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"

/* The command of a frame the echo module forwards: a command message whose
 * first data byte is the destination. Any eSet is a configuration the echo
 * module answers with eResponse. */
enum { kForward = eNotify };

static char scratch[] = "/tmp/corvane-module-check-XXXXXX";
static char busPath[128];
static pid_t rarerozPid = -1;
static pid_t echoPid = -1;

static void CleanUp(void) {
  static const char *const files[] = {"trace.log", "rareroz.log", "bus.sock",
                                      "bus.sock.admin"};
  char path[160];
  size_t i;
  if (echoPid > 0) kill(echoPid, SIGKILL);
  if (rarerozPid > 0) kill(rarerozPid, SIGKILL);
  if (echoPid > 0) waitpid(echoPid, NULL, 0);
  if (rarerozPid > 0) waitpid(rarerozPid, NULL, 0);
  echoPid = rarerozPid = -1;
  for (i = 0; i < sizeof files / sizeof files[0]; ++i) {
    snprintf(path, sizeof path, "%s/%s", scratch, files[i]);
    unlink(path);
  }
  rmdir(scratch);
}

/* Copies what rareroz logged to standard error. */
static void ShowRouterLog(void) {
  char path[160], text[4096];
  size_t n;
  FILE *log;
  snprintf(path, sizeof path, "%s/rareroz.log", scratch);
  log = fopen(path, "r");
  if (log == NULL) return;
  while ((n = fread(text, 1, sizeof text, log)) > 0) {
    fputs("module_check: rareroz logged:\n", stderr);
    fwrite(text, 1, n, stderr);
  }
  fclose(log);
}

static void Fail(const char *format, ...) {
  va_list args;
  fflush(stdout);
  fputs("module_check: FAILED: ", stderr);
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  ShowRouterLog();
  CleanUp();
  exit(1);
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

static uint32_t ReadBe32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
         (uint32_t)p[3];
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

/* Starts rareroz and returns once its bus and admin sockets accept. */
static void StartRouter(const char *rareroz) {
  char adminPath[160], logPath[160];
  int64_t end;
  snprintf(busPath, sizeof busPath, "%s/bus.sock", scratch);
  snprintf(adminPath, sizeof adminPath, "%s.admin", busPath);
  snprintf(logPath, sizeof logPath, "%s/rareroz.log", scratch);
  rarerozPid = fork();
  if (rarerozPid < 0) Fail("fork for rareroz: %s", strerror(errno));
  if (rarerozPid == 0) {
    int log = open(logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) dup2(log, 2);
    execl(rareroz, rareroz, "--socket", busPath, "--log-mask", "err,warn",
          (char *)NULL);
    fprintf(stderr, "cannot run %s: %s\n", rareroz, strerror(errno));
    _exit(127);
  }
  for (end = NowMs() + 10000; NowMs() < end; PauseMs(5)) {
    int status;
    if (waitpid(rarerozPid, &status, WNOHANG) == rarerozPid) {
      rarerozPid = -1;
      Fail("rareroz %s ended at its start (status %d)", rareroz,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    if (ConnectsTo(busPath) && ConnectsTo(adminPath)) return;
  }
  Fail("rareroz did not accept on %s within 10 s", busPath);
}

/* The echo module (module web, no group): forwards each kForward command
 * message, whole, to the id in its first data byte, and answers each eSet
 * configuration with the same tree plus the node "echo" (by = web) as an
 * eResponse. Runs until its link ends. */
static int RunEchoModule(void) {
  const uint8_t groups[] = {eGrpAllModules};
  InitTrace("echo");
  /* Its link ends when rareroz stops, which is no fault here. */
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, NULL);
  InitLibParams(eModWeb, groups, 1, busPath);
  ModulePeerStart();
  while (GetModuleLoop()) {
    uint8_t *msg = TimedGetMsgFromQueue(1);
    const MsgHeader *header = (const MsgHeader *)msg;
    const uint8_t *payload;
    uint32_t len;
    if (msg == NULL) continue;
    payload = msg + sizeof(MsgHeader);
    len = ReadBe32(header->msg_len);
    if (len >= 5 && payload[0] == kForward) {
      if (MsgSend(payload, payload[3], (int)len) != 0) return 2;
    } else if (len > 0 && payload[0] == eSet) {
      config_object_t in, out;
      const config_node_t *node;
      create_config_object(&in);
      create_config_object(&out);
      if (in.parseConfig(&in, payload, (int)len) != 0) return 3;
      out.initConfig(&out, header->src, eResponse);
      for (node = in.nodes; node != NULL; node = node->next) {
        const config_param_t *p = node->params;
        if (p == NULL) out.addConfig(&out, node->name, NULL, NULL);
        for (; p != NULL; p = p->next)
          out.addConfig(&out, node->name, p->name, p->value);
      }
      out.addConfig(&out, "echo", "by", "web");
      if (out.sendConfig(&out) != 0) return 4;
      in.clearConfig(&in);
      out.clearConfig(&out);
    }
    free(msg);
  }
  ModulePeerStop();
  FreeLibParams();
  return 0;
}

static void StartEchoModule(void) {
  fflush(NULL);
  echoPid = fork();
  if (echoPid < 0) Fail("fork for the echo module: %s", strerror(errno));
  if (echoPid == 0) _exit(RunEchoModule());
}

/* Checks a trace line: " H:MM:SS.mmm [module_check] LABEL MESSAGE", with
 * the hour as a blank and one digit or as two digits. */
static int IsTraceLine(const char *line, const char *label,
                       const char *message) {
  char expected[256];
  const char *p = line;
  int digits = 0;
  if (*p++ != ' ') return 0;
  while (*p >= '0' && *p <= '9') ++p, ++digits;
  if (digits < 1 || digits > 2) return 0;
  if (!(p[0] == ':' && p[3] == ':' && p[6] == '.' && p[10] == ' ')) return 0;
  snprintf(expected, sizeof expected, " [module_check] %s %s", label, message);
  return strcmp(p + 10, expected) == 0;
}

/* The file sink: a line with exactly one line feed, written to the file
 * once the streams are flushed. */
static void CheckFileSink(void) {
  char path[160], text[512];
  FILE *file;
  size_t n;
  snprintf(path, sizeof path, "%s/trace.log", scratch);
  SetTraceOpt(TRACE_INFO, TRACE_OUT_FILE, path);
  AppTrace(TRACE_INFO, "file sink line %d\n\n", 42);
  AppTrace(TRACE_DBG, "a filtered line\n");
  fflush(NULL);
  file = fopen(path, "r");
  if (file == NULL)
    Fail("trace file %s not created: %s", path, strerror(errno));
  n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  if (n == 0 || text[n - 1] != '\n' || strchr(text, '\n') != text + n - 1)
    Fail("trace file holds \"%s\", not one line", text);
  text[n - 1] = '\0';
  if (!IsTraceLine(text, "[INFO]", "file sink line 42"))
    Fail("trace file line is \"%s\"", text);
  SetTraceOpt(TRACE_ERR | TRACE_WARN, TRACE_OUT_STDERR, NULL);
}

/* The system-log sink, in a child with a mount namespace of its own whose
 * /dev is a fresh tmpfs: the child binds its own /dev/log there, so the
 * machine's system log is never touched. The C library's syslog() sends
 * each line as one datagram "<PRI>TIMESTAMP ...: LINE". */
static void CheckSystemLogSink(void) {
  int status;
  pid_t pid;
  fflush(NULL);
  pid = fork();
  if (pid < 0) Fail("fork for the system-log check: %s", strerror(errno));
  if (pid == 0) {
    struct sockaddr_un addr;
    struct timeval wait = {10, 0};
    char datagram[1024];
    const char *line;
    ssize_t n;
    int fd;
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("module-check", "/dev", "tmpfs", 0, "mode=0755") != 0)
      _exit(11);
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
      _exit(12);
    SetTraceOpt(TRACE_WARN, TRACE_OUT_SYSLOG, NULL);
    AppTrace(TRACE_INFO, "a filtered line\n");
    AppTrace(TRACE_WARN, "system log line %d\n", 7);
    n = recv(fd, datagram, sizeof datagram - 1, 0);
    if (n <= 0) _exit(13);
    /* musl's syslog() ends the datagram with a line feed of its own. */
    if (datagram[n - 1] == '\n') --n;
    datagram[n] = '\0';
    /* LOG_WARNING with the default facility, LOG_USER: 8 + 4. */
    line = strstr(datagram, ": ");
    if (strncmp(datagram, "<12>", 4) != 0 || line == NULL ||
        !IsTraceLine(line + 2, "[WARN]", "system log line 7")) {
      fprintf(stderr, "module_check: the system log received \"%s\"\n",
              datagram);
      _exit(14);
    }
    _exit(0);
  }
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    Fail("the system-log check did not end");
  switch (WEXITSTATUS(status)) {
    case 0:
      return;
    case 10:
    case 11:
      /* Without the right to a mount namespace of its own (an unprivileged
       * run, a container without CAP_SYS_ADMIN) the check would need the
       * machine's /dev/log: it is left out, and says so. */
      printf(
          "module_check: system-log sink not checked: no mount namespace "
          "of its own here\n");
      return;
    case 12:
      Fail("cannot bind a stand-in /dev/log");
      break;
    case 13:
      Fail("the system-log line did not arrive within 10 s");
      break;
    default:
      Fail("the system-log line is wrong");
  }
}

/* Asks the echo module to forward a command message to dst, then takes
 * what arrives: it must be that message, from the echo module, to dst.
 * Until the echo module has registered, rareroz answers with eIpcErr, and
 * the request is repeated. */
static void CheckForwardedTo(uint8_t dst, const char *what) {
  const uint8_t data[] = {dst, 'h', 'e', 'l', 'l', 'o'};
  int attempt;
  for (attempt = 0; attempt < 50; ++attempt) {
    uint8_t *msg;
    const MsgHeader *header;
    const uint8_t *payload;
    uint32_t len;
    if (sendIpcMsg(eModVoip, eModWeb, kForward, data, (int)sizeof data) != 0)
      Fail("sendIpcMsg to the echo module (%s) failed", what);
    msg = TimedGetMsgFromQueue(10);
    if (msg == NULL) Fail("nothing arrived within 10 s (%s)", what);
    header = (const MsgHeader *)msg;
    payload = msg + sizeof(MsgHeader);
    len = ReadBe32(header->msg_len);
    if (header->src == eModIpcCore && len >= 4 && payload[0] == eIpcErr &&
        payload[3] == eModWeb) {
      free(msg); /* the echo module is not registered yet */
      PauseMs(100);
      continue;
    }
    if (header->magic[0] != 0xDE || header->magic[1] != 0x6F ||
        header->src != eModWeb || header->dst != dst ||
        len != 3 + sizeof data + 1 || payload[0] != kForward ||
        payload[1] != 0 || payload[2] != sizeof data ||
        memcmp(payload + 3, data, sizeof data) != 0 ||
        payload[3 + sizeof data] != 0)
      Fail("%s: a frame from %d to %d of %u bytes, command %d, arrived", what,
           header->src, header->dst, len, payload[0]);
    free(msg);
    return;
  }
  Fail("the echo module did not register (%s)", what);
}

/* A tree sent to the echo module comes back with every value and the
 * echo module's own node. */
static void CheckConfigRoundTrip(void) {
  static const char *const params[][3] = {
      {"lan", "ip", "192.168.1.1"}, {"lan", "mask", "255.255.255.0"},
      {"wan", "mode", "dhcp"},      {"wan", "hostname", "a name with blanks"},
      {"voip", "empty", ""},
  };
  config_object_t tree;
  uint8_t *msg;
  const MsgHeader *header;
  uint32_t len;
  size_t i;
  create_config_object(&tree);
  tree.initConfig(&tree, eModWeb, eSet);
  for (i = 0; i < sizeof params / sizeof params[0]; ++i)
    if (tree.addConfig(&tree, params[i][0], params[i][1], params[i][2]) != 0)
      Fail("addConfig %s.%s failed", params[i][0], params[i][1]);
  tree.addConfig(&tree, "bare", NULL, NULL);
  if (tree.sendConfig(&tree) != 0) Fail("sendConfig failed");
  tree.clearConfig(&tree);

  msg = TimedGetMsgFromQueue(10);
  if (msg == NULL) Fail("no configuration came back within 10 s");
  header = (const MsgHeader *)msg;
  len = ReadBe32(header->msg_len);
  if (header->src != eModWeb || len == 0 || msg[sizeof(MsgHeader)] != eResponse)
    Fail("a frame from %d of %u bytes came instead of the echo's eResponse",
         header->src, len);
  if (tree.parseConfig(&tree, msg + sizeof(MsgHeader), (int)len) != 0)
    Fail("the echo's answer does not parse as a configuration");
  free(msg);
  for (i = 0; i < sizeof params / sizeof params[0]; ++i) {
    const char *value = tree.findConfig(&tree, params[i][0], params[i][1]);
    if (value == NULL || strcmp(value, params[i][2]) != 0)
      Fail("%s.%s came back as \"%s\"", params[i][0], params[i][1],
           value != NULL ? value : "(none)");
  }
  if (tree.findNode(&tree, "bare") == NULL)
    Fail("the node without parameters did not come back");
  if (tree.findConfig(&tree, "echo", "by") == NULL ||
      strcmp(tree.findConfig(&tree, "echo", "by"), "web") != 0)
    Fail("the echo module's own value is missing");
  tree.clearConfig(&tree);
}

/* A take from an empty queue waits its time and gives nothing; a take
 * without waiting gives nothing at once. */
static void CheckTimedTakes(void) {
  int64_t start = NowMs(), took;
  uint8_t *msg = TimedGetMsgFromQueue(1);
  took = NowMs() - start;
  if (msg != NULL) Fail("a take from an empty queue gave a message");
  if (took < 900 || took > 6000)
    Fail("a take of 1 s from an empty queue returned after %lld ms",
         (long long)took);
  if (GetMsgFromQueueNoWait() != NULL)
    Fail("a take without waiting gave a message from an empty queue");
}

static void StartLink(void) {
  const uint8_t groups[] = {eGrpVoip, eGrpConfig};
  InitLibParams(eModVoip, groups, 2, busPath);
  ModulePeerStart();
  if (GetModuleLoop() != 1) Fail("the link did not start");
}

int main(int argc, char **argv) {
  int lastSeq;
  if (argc != 2) {
    fprintf(stderr, "usage: module_check RAREROZ\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (mkdtemp(scratch) == NULL) Fail("mkdtemp: %s", strerror(errno));
  InitTrace("module_check");

  /* The trace settings change only while no thread of the library runs. */
  CheckFileSink();
  CheckSystemLogSink();

  StartRouter(argv[1]);
  StartEchoModule();
  StartLink();
  CheckForwardedTo(eGrpVoip, "to the first group");
  CheckForwardedTo(eGrpConfig, "to the second group");
  CheckForwardedTo(eModVoip, "to the module's id");
  CheckConfigRoundTrip();
  CheckTimedTakes();

  lastSeq = get_last_seq_num();
  ModulePeerStop();
  FreeLibParams();
  if (MsgSend("x", eModWeb, 1) != -1) Fail("MsgSend after the stop succeeded");
  StartLink();
  CheckForwardedTo(eGrpConfig, "after a new start");
  /* The sequence numbers go on across a stop and a new start. */
  if (get_last_seq_num() <= lastSeq)
    Fail("the last seq after the new start is %d, before it %d",
         get_last_seq_num(), lastSeq);
  ModulePeerStop();
  FreeLibParams();

  /* rareroz's stop ends the echo module's link, and with it the module. */
  kill(rarerozPid, SIGTERM);
  {
    int status;
    pid_t echo = echoPid;
    echoPid = -1;
    if (waitpid(echo, &status, 0) != echo || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      Fail("the echo module ended with status %d",
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  CleanUp();
  printf("module_check: ok\n");
  return 0;
}
