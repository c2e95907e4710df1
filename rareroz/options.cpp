// Parsing of rareroz's command line. Every option takes the form
// "--name VALUE" or "--name=VALUE"; there is no global parser state, so the
// tests may parse as often as they like.
#include "options.h"

#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"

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
    "  --admin PATH            admin socket, mode 0600 (default: the bus\n"
    "                          socket's path with .admin appended)\n"
    "  --socket-mode OCTAL     mode of the bus socket (default 0660)\n"
    "  --socket-group GROUP    group of the bus socket, name or number\n"
    "  --policy FILE           who may take which module ids and groups\n"
    "                          (default: no policy, everything allowed)\n"
    "  --max-connections N     bus connections at once (default 256)\n"
    "  --max-msg-len BYTES     largest msg_len accepted (default 16M)\n"
    "  --queue-limit BYTES     output queue per connection (default 4M)\n"
    "  --monitor-queue BYTES   output queue per monitor (default 256K)\n"
    "  --full-queue POLICY     drop | disconnect | pause (default drop)\n"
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
    "  --help                  this text\n"
    "\n"
    "BYTES take an optional K or M suffix (1024, 1048576).\n";

bool ParseUnsigned(const char *text, unsigned long long max,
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
  std::string s(text);
  unsigned long long scale = 1;
  if (!s.empty()) {
    char last = s.back();
    if (last == 'K' || last == 'k') scale = 1024;
    if (last == 'M' || last == 'm') scale = 1024 * 1024;
    if (scale != 1) s.pop_back();
  }
  unsigned long long v = 0;
  if (!ParseUnsigned(s.c_str(), max / scale, &v)) return false;
  *out = v * scale;
  return true;
}

bool ParseMask(const char *text, uint32_t *mask) {
  unsigned long long v = 0;
  if (ParseUnsigned(text, 0xFFFFFFFFull, &v, 0)) {
    *mask = static_cast<uint32_t>(v);
    return true;
  }
  uint32_t m = 0;
  std::string list(text);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string word = list.substr(pos, comma - pos);
    if (word == "err") {
      m |= TRACE_ERR;
    } else if (word == "warn") {
      m |= TRACE_WARN;
    } else if (word == "info") {
      m |= TRACE_INFO;
    } else if (word == "dbg") {
      m |= TRACE_DBG;
    } else if (word == "all") {
      m |= TRACE_ERR | TRACE_WARN | TRACE_INFO | TRACE_DBG;
    } else if (word != "none") {
      return false;
    }
    pos = comma + 1;
  }
  *mask = m;
  return true;
}

bool ParseGroup(const char *text, gid_t *gid) {
  unsigned long long v = 0;
  if (ParseUnsigned(text, 0xFFFFFFFEull, &v)) {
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

ParseResult ParseOptions(int argc, char **argv, Options *o,
                         std::string *error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg.compare(0, 2, "--") != 0) {
      *error = "unexpected argument '" + arg + "' (see --help)";
      return ParseResult::kError;
    }
    std::string name = arg;
    std::string value;
    bool hasValue = false;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    } else if (i + 1 < argc) {
      value = argv[i + 1];
      hasValue = true;
    }

    static const char *const kKnown[] = {
        "--socket",           "--admin",
        "--socket-mode",      "--socket-group",
        "--policy",           "--max-connections",
        "--max-msg-len",      "--queue-limit",
        "--monitor-queue",    "--full-queue",
        "--register-timeout", "--partial-timeout",
        "--quiet-time",       "--log-mask",
        "--log-sink",         "--log-file"};
    bool known = false;
    for (const char *k : kKnown) known = known || name == k;
    if (!known) {
      *error = "unknown option '" + name + "' (see --help)";
      return ParseResult::kError;
    }
    if (!hasValue) {
      *error = "option '" + name + "' needs a value";
      return ParseResult::kError;
    }
    if (eq == std::string::npos) ++i;

    const char *v = value.c_str();
    unsigned long long n = 0;
    bool ok = true;
    if (name == "--socket") {
      ok = !value.empty();
      o->socketPath = value;
    } else if (name == "--admin") {
      ok = !value.empty();
      o->adminPath = value;
    } else if (name == "--socket-mode") {
      ok = ParseUnsigned(v, 07777, &n, 8);
      o->socketMode = static_cast<mode_t>(n);
    } else if (name == "--socket-group") {
      ok = ParseGroup(v, &o->socketGroup);
    } else if (name == "--policy") {
      ok = !value.empty();
      o->policyPath = value;
    } else if (name == "--max-connections") {
      ok = ParseUnsigned(v, 65536, &n) && n > 0;
      o->maxConnections = static_cast<uint32_t>(n);
    } else if (name == "--max-msg-len") {
      // The header's field is 32 bits; frames must also fit in memory.
      ok = ParseBytes(v, 0x7FFFFFF0ull, &n);
      o->maxMsgLen = static_cast<uint32_t>(n);
    } else if (name == "--queue-limit") {
      ok = ParseBytes(v, 1ull << 30, &n) && n > 0;
      o->queueLimit = static_cast<size_t>(n);
    } else if (name == "--monitor-queue") {
      ok = ParseBytes(v, 1ull << 30, &n) && n > 0;
      o->monitorLimit = static_cast<size_t>(n);
    } else if (name == "--full-queue") {
      if (value == "drop") {
        o->fullQueue = FullQueuePolicy::kDrop;
      } else if (value == "disconnect") {
        o->fullQueue = FullQueuePolicy::kDisconnect;
      } else if (value == "pause") {
        o->fullQueue = FullQueuePolicy::kPause;
      } else {
        ok = false;
      }
    } else if (name == "--register-timeout" || name == "--partial-timeout" ||
               name == "--quiet-time") {
      ok = ParseUnsigned(v, 86400000ull, &n);
      uint32_t ms = static_cast<uint32_t>(n);
      if (name == "--register-timeout") o->registerTimeoutMs = ms;
      if (name == "--partial-timeout") o->partialTimeoutMs = ms;
      if (name == "--quiet-time") o->quietTimeMs = ms;
      // A time-out of 0 would close every connection at once.
      if (name != "--quiet-time" && ms == 0) ok = false;
    } else if (name == "--log-mask") {
      ok = ParseMask(v, &o->logMask);
    } else if (name == "--log-sink") {
      if (value == "stderr") {
        o->logSink = TRACE_OUT_STDERR;
      } else if (value == "syslog") {
        o->logSink = TRACE_OUT_SYSLOG;
      } else if (value == "file") {
        o->logSink = TRACE_OUT_FILE;
      } else if (value == "none") {
        o->logSink = TRACE_OUT_NONE;
      } else {
        ok = false;
      }
    } else if (name == "--log-file") {
      ok = !value.empty();
      o->logFile = value;
    }
    if (!ok) {
      *error = "invalid value '" + value + "' for " + name;
      return ParseResult::kError;
    }
  }
  if (o->logSink == TRACE_OUT_FILE && o->logFile.empty()) {
    *error = "--log-sink file needs --log-file PATH";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace rareroz
