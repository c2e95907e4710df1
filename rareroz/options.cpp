// Parsing of rareroz's command line. Every option takes the form
// "--name VALUE" or "--name=VALUE"; there is no global parser state, so the
// tests may parse as often as they like.
#include "options.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "text.h"

namespace rareroz {

namespace {

const char kUsage[] =
    "Usage: rareroz [OPTION]...\n"
    "The message router of the device's bus: modules connect to its socket,\n"
    "register their module id and groups, and it routes their frames.\n"
    "Runs in the foreground; SIGTERM or SIGINT stops it and removes its\n"
    "sockets, SIGHUP reloads the policy file.\n"
    "\n"
    "  --socket PATH           bus socket (default /var/run/rareroz.sock)\n"
    "  --admin PATH            admin socket (default: the bus socket's\n"
    "                          path with .admin appended); whoever can\n"
    "                          open it sees all traffic\n"
    "  --admin-mode OCTAL      mode of the admin socket (default 0600)\n"
    "  --admin-group GROUP     group of the admin socket, name or number\n"
    "  --socket-mode OCTAL     mode of the bus socket (default 0660)\n"
    "  --socket-group GROUP    group of the bus socket, name or number\n"
    "  --policy FILE           who may take which module ids and groups\n"
    "                          (default: no policy, everything allowed)\n"
    "  --max-connections N     bus connections at once (default 256)\n"
    "  --max-msg-len BYTES     largest msg_len accepted (default 16M)\n"
    "  --queue-limit BYTES     output queue per connection (default 4M)\n"
    "  --monitor-queue BYTES   output queue per monitor (default 256K)\n"
    "  --full-queue POLICY     drop | disconnect | pause (default drop)\n"
    "  --pause-limit MS        longest a sender stays paused; then its\n"
    "                          frames to full queues are dropped\n"
    "                          (default 1000)\n"
    "  --register-timeout MS   time to register after connecting\n"
    "                          (default 10000)\n"
    "  --partial-timeout MS    time a half-sent frame may wait (default "
    "10000)\n"
    "  --quiet-time MS         frames for a registering module are held\n"
    "                          until this long after its last reply\n"
    "                          (default 200)\n"
    "  --log-mask LIST         err,warn,info,dbg,all,none or a number\n"
    "                          (default err,warn,info)\n"
    "  --log-sink SINK         stderr | syslog | file | none (default "
    "stderr)\n"
    "  --log-file PATH         trace file of the file sink\n"
    "  --user NAME[:GROUP]     once the sockets listen, give them to this\n"
    "                          user and run as it for good\n"
    "  --version               the version, on one line\n"
    "  --help                  this text\n"
    "\n"
    "BYTES take an optional K or M suffix (1024, 1048576).\n";

// strtoull in the given base over the whole text, without a sign.
bool ParseNumber(const char *text, unsigned long long max,
                 unsigned long long *out, int base = 10) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool ParseBytes(const char *text, unsigned long long max,
                unsigned long long *out) {
  char digits[32];
  size_t length = strlen(text);
  if (length >= sizeof digits) return false;
  memcpy(digits, text, length + 1);
  unsigned long long scale = 1;
  if (length > 0) {
    char last = digits[length - 1];
    if (last == 'K' || last == 'k') scale = 1024;
    if (last == 'M' || last == 'm') scale = 1024 * 1024;
    if (scale != 1) digits[length - 1] = '\0';
  }
  unsigned long long v = 0;
  if (!ParseNumber(digits, max / scale, &v)) return false;
  *out = v * scale;
  return true;
}

bool ParseMask(const char *text, uint32_t *mask) {
  unsigned long long v = 0;
  if (ParseNumber(text, 0xFFFFFFFFull, &v, 0)) {
    *mask = static_cast<uint32_t>(v);
    return true;
  }
  uint32_t m = 0;
  TextSpan rest = SplitStart(text);
  TextSpan word;
  while (SplitNext(&rest, ',', &word)) {
    if (word.Equals("err")) {
      m |= TRACE_ERR;
    } else if (word.Equals("warn")) {
      m |= TRACE_WARN;
    } else if (word.Equals("info")) {
      m |= TRACE_INFO;
    } else if (word.Equals("dbg")) {
      m |= TRACE_DBG;
    } else if (word.Equals("all")) {
      m |= TRACE_ERR | TRACE_WARN | TRACE_INFO | TRACE_DBG;
    } else if (!word.Equals("none")) {
      return false;
    }
  }
  *mask = m;
  return true;
}

bool ParseGroup(const char *text, gid_t *gid) {
  unsigned long long v = 0;
  if (ParseNumber(text, 0xFFFFFFFEull, &v)) {
    *gid = static_cast<gid_t>(v);
    return true;
  }
  struct group gr;
  struct group *found = nullptr;
  char buf[4096];
  if (getgrnam_r(text, &gr, buf, sizeof buf, &found) != 0 || found == nullptr)
    return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

const char *UsageText() {
  return kUsage;
}

const char *PolicyName(FullQueuePolicy policy) {
  switch (policy) {
    case FullQueuePolicy::kDrop:
      return "drop";
    case FullQueuePolicy::kDisconnect:
      return "disconnect";
    case FullQueuePolicy::kPause:
      return "pause";
  }
  return "drop";
}

ParseResult ParseOptions(int argc, char **argv, Options *o, ByteBuffer *error) {
  static const char *const kKnown[] = {
      "--socket",           "--admin",
      "--socket-mode",      "--socket-group",
      "--policy",           "--max-connections",
      "--max-msg-len",      "--queue-limit",
      "--monitor-queue",    "--full-queue",
      "--register-timeout", "--partial-timeout",
      "--quiet-time",       "--log-mask",
      "--log-sink",         "--log-file",
      "--admin-mode",       "--admin-group",
      "--pause-limit",      "--user"};
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (TextEqual(arg, "--help") || TextEqual(arg, "-h"))
      return ParseResult::kHelp;
    if (TextEqual(arg, "--version")) return ParseResult::kVersion;
    if (!StartsWith(arg, "--")) {
      error->AppendFormat("unexpected argument '%s' (see --help)", arg);
      return ParseResult::kError;
    }
    const char *eq = strchr(arg, '=');
    TextSpan nameSpan = {
        arg, eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg)};
    const char *name = nullptr;
    for (const char *k : kKnown) {
      if (nameSpan.Equals(k)) name = k;
    }
    if (name == nullptr) {
      error->AppendFormat("unknown option '%.*s' (see --help)",
                          static_cast<int>(nameSpan.length), arg);
      return ParseResult::kError;
    }
    const char *v = nullptr;
    if (eq != nullptr) {
      v = eq + 1;
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      error->AppendFormat("option '%s' needs a value", name);
      return ParseResult::kError;
    }

    unsigned long long n = 0;
    bool ok = true;
    if (TextEqual(name, "--socket")) {
      ok = *v != '\0';
      o->socketPath = v;
    } else if (TextEqual(name, "--admin")) {
      ok = *v != '\0';
      o->adminPath = v;
    } else if (TextEqual(name, "--socket-mode")) {
      ok = ParseNumber(v, 07777, &n, 8);
      o->socketMode = static_cast<mode_t>(n);
    } else if (TextEqual(name, "--socket-group")) {
      ok = ParseGroup(v, &o->socketGroup);
    } else if (TextEqual(name, "--admin-mode")) {
      ok = ParseNumber(v, 07777, &n, 8);
      o->adminMode = static_cast<mode_t>(n);
    } else if (TextEqual(name, "--admin-group")) {
      ok = ParseGroup(v, &o->adminGroup);
    } else if (TextEqual(name, "--policy")) {
      ok = *v != '\0';
      o->policyPath = v;
    } else if (TextEqual(name, "--max-connections")) {
      ok = ParseNumber(v, 65536, &n) && n > 0;
      o->maxConnections = static_cast<uint32_t>(n);
    } else if (TextEqual(name, "--max-msg-len")) {
      // The header's field is 32 bits; frames must also fit in memory.
      ok = ParseBytes(v, 0x7FFFFFF0ull, &n);
      o->maxMsgLen = static_cast<uint32_t>(n);
    } else if (TextEqual(name, "--queue-limit")) {
      ok = ParseBytes(v, 1ull << 30, &n) && n > 0;
      o->queueLimit = static_cast<size_t>(n);
    } else if (TextEqual(name, "--monitor-queue")) {
      ok = ParseBytes(v, 1ull << 30, &n) && n > 0;
      o->monitorLimit = static_cast<size_t>(n);
    } else if (TextEqual(name, "--full-queue")) {
      if (TextEqual(v, "drop")) {
        o->fullQueue = FullQueuePolicy::kDrop;
      } else if (TextEqual(v, "disconnect")) {
        o->fullQueue = FullQueuePolicy::kDisconnect;
      } else if (TextEqual(v, "pause")) {
        o->fullQueue = FullQueuePolicy::kPause;
      } else {
        ok = false;
      }
    } else if (TextEqual(name, "--register-timeout") ||
               TextEqual(name, "--partial-timeout") ||
               TextEqual(name, "--quiet-time") ||
               TextEqual(name, "--pause-limit")) {
      ok = ParseNumber(v, 86400000ull, &n);
      uint32_t ms = static_cast<uint32_t>(n);
      bool quiet = TextEqual(name, "--quiet-time");
      if (TextEqual(name, "--register-timeout")) o->registerTimeoutMs = ms;
      if (TextEqual(name, "--partial-timeout")) o->partialTimeoutMs = ms;
      if (quiet) o->quietTimeMs = ms;
      if (TextEqual(name, "--pause-limit")) o->pauseLimitMs = ms;
      // A time-out of 0 would close every connection at once.
      if (!quiet && ms == 0) ok = false;
    } else if (TextEqual(name, "--log-mask")) {
      ok = ParseMask(v, &o->logMask);
    } else if (TextEqual(name, "--log-sink")) {
      if (TextEqual(v, "stderr")) {
        o->logSink = TRACE_OUT_STDERR;
      } else if (TextEqual(v, "syslog")) {
        o->logSink = TRACE_OUT_SYSLOG;
      } else if (TextEqual(v, "file")) {
        o->logSink = TRACE_OUT_FILE;
      } else if (TextEqual(v, "none")) {
        o->logSink = TRACE_OUT_NONE;
      } else {
        ok = false;
      }
    } else if (TextEqual(name, "--log-file")) {
      ok = *v != '\0';
      o->logFile = v;
    } else if (TextEqual(name, "--user")) {
      ok = *v != '\0';
      o->user = v;
    }
    if (!ok) {
      error->AppendFormat("invalid value '%s' for %s", v, name);
      return ParseResult::kError;
    }
  }
  if (o->logSink == TRACE_OUT_FILE && o->logFile == nullptr) {
    error->AppendString("--log-sink file needs --log-file PATH");
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace rareroz
