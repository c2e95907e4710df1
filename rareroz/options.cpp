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
  // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest value, so a
  // leading one is refused first.
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a bad number.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, base);
  // Refuses overflow, text without digits, trailing characters ("10x" stops at the x) and values
  // above max. On failure *out keeps its old value.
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
  // The suffix's power of two as a shift: a 64-bit division would be a
  // call into libgcc on a 32-bit target.
  unsigned shift = 0;
  if (length > 0) {
    char last = digits[length - 1];
    if (last == 'K' || last == 'k') shift = 10;
    if (last == 'M' || last == 'm') shift = 20;
    if (shift != 0) digits[length - 1] = '\0';
  }
  unsigned long long v = 0;
  if (!ParseNumber(digits, max >> shift, &v)) return false;
  *out = v << shift;
  return true;
}

bool ParseMask(const char *text, uint32_t *mask) {
  unsigned long long v = 0;
  // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8 and "10" is ten. Text that is
  // not wholly a number falls through to the word list.
  if (ParseNumber(text, 0xFFFFFFFFull, &v, 0)) {
    *mask = static_cast<uint32_t>(v);
    return true;
  }
  // Collected locally, so that an unknown word leaves *mask as it was. "none" adds no bit and
  // clears none: "err,none" still means err.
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

// A number is tried before a name, so a group whose name is all digits can only be given by its
// number. The limit stops one short of 0xFFFFFFFF, which as a gid_t is -1, the value that tells
// OpenListener to leave the group alone.
bool ParseGroup(const char *text, gid_t *gid) {
  unsigned long long v = 0;
  if (ParseNumber(text, 0xFFFFFFFEull, &v)) {
    *gid = static_cast<gid_t>(v);
    return true;
  }
  struct group gr;
  struct group *found = nullptr;
  char buf[4096];
  // getgrnam_r returns 0 with a null result when there is no such group, so both are checked. An
  // entry too large for buf is an error and counts as an invalid value too.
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
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new policy lacks its case.
  return "drop";
}

namespace {

// Each option once: its name and how its value is read into the options.
// A parser returns false for a value it does not accept.
struct OptionEntry {
  const char *name;
  bool (*parse)(const char *v, Options *o);
};

bool ParseMs(const char *v, uint32_t *ms, bool zeroAllowed) {
  unsigned long long n = 0;
  if (!ParseNumber(v, 86400000ull, &n)) return false;
  *ms = static_cast<uint32_t>(n);
  // A time-out of 0 would close every connection at once.
  return zeroAllowed || n > 0;
}

bool ParseMode(const char *v, mode_t *mode) {
  unsigned long long n = 0;
  if (!ParseNumber(v, 07777, &n, 8)) return false;
  *mode = static_cast<mode_t>(n);
  return true;
}

bool ParseLimit(const char *v, size_t *limit) {
  unsigned long long n = 0;
  if (!ParseBytes(v, 1ull << 30, &n) || n == 0) return false;
  *limit = static_cast<size_t>(n);
  return true;
}

bool ParsePath(const char *v, const char **path) {
  *path = v;
  return *v != '\0';
}

// A word of choices, each with its value.
template <typename T, size_t N>
bool ParseChoice(const char *v, const char *const (&names)[N],
                 const T (&values)[N], T *out) {
  for (size_t i = 0; i < N; ++i) {
    if (TextEqual(v, names[i])) {
      *out = values[i];
      return true;
    }
  }
  return false;
}

const OptionEntry kOptions[] = {
    {"--socket",
     [](const char *v, Options *o) { return ParsePath(v, &o->socketPath); }},
    {"--admin",
     [](const char *v, Options *o) { return ParsePath(v, &o->adminPath); }},
    {"--socket-mode",
     [](const char *v, Options *o) { return ParseMode(v, &o->socketMode); }},
    {"--socket-group",
     [](const char *v, Options *o) { return ParseGroup(v, &o->socketGroup); }},
    {"--admin-mode",
     [](const char *v, Options *o) { return ParseMode(v, &o->adminMode); }},
    {"--admin-group",
     [](const char *v, Options *o) { return ParseGroup(v, &o->adminGroup); }},
    {"--policy",
     [](const char *v, Options *o) { return ParsePath(v, &o->policyPath); }},
    {"--max-connections",
     [](const char *v, Options *o) {
       unsigned long long n = 0;
       if (!ParseNumber(v, 65536, &n) || n == 0) return false;
       o->maxConnections = static_cast<uint32_t>(n);
       return true;
     }},
    {"--max-msg-len",
     [](const char *v, Options *o) {
       // The header's field is 32 bits; frames must also fit in memory.
       unsigned long long n = 0;
       if (!ParseBytes(v, 0x7FFFFFF0ull, &n)) return false;
       o->maxMsgLen = static_cast<uint32_t>(n);
       return true;
     }},
    {"--queue-limit",
     [](const char *v, Options *o) { return ParseLimit(v, &o->queueLimit); }},
    {"--monitor-queue",
     [](const char *v, Options *o) { return ParseLimit(v, &o->monitorLimit); }},
    {"--full-queue",
     [](const char *v, Options *o) {
       static const char *const kNames[] = {"drop", "disconnect", "pause"};
       static const FullQueuePolicy kValues[] = {FullQueuePolicy::kDrop,
                                                 FullQueuePolicy::kDisconnect,
                                                 FullQueuePolicy::kPause};
       return ParseChoice(v, kNames, kValues, &o->fullQueue);
     }},
    {"--register-timeout",
     [](const char *v, Options *o) {
       return ParseMs(v, &o->registerTimeoutMs, false);
     }},
    {"--partial-timeout",
     [](const char *v, Options *o) {
       return ParseMs(v, &o->partialTimeoutMs, false);
     }},
    {"--quiet-time",
     [](const char *v, Options *o) {
       return ParseMs(v, &o->quietTimeMs, true);
     }},
    {"--pause-limit",
     [](const char *v, Options *o) {
       return ParseMs(v, &o->pauseLimitMs, false);
     }},
    {"--log-mask",
     [](const char *v, Options *o) { return ParseMask(v, &o->logMask); }},
    {"--log-sink",
     [](const char *v, Options *o) {
       static const char *const kNames[] = {"stderr", "syslog", "file", "none"};
       static const unsigned kValues[] = {TRACE_OUT_STDERR, TRACE_OUT_SYSLOG,
                                          TRACE_OUT_FILE, TRACE_OUT_NONE};
       return ParseChoice(v, kNames, kValues, &o->logSink);
     }},
    {"--log-file",
     [](const char *v, Options *o) { return ParsePath(v, &o->logFile); }},
    {"--user",
     [](const char *v, Options *o) { return ParsePath(v, &o->user); }},
};

}  // namespace

ParseResult ParseOptions(int argc, char **argv, Options *o, ByteBuffer *error) {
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
    const OptionEntry *option = nullptr;
    for (const OptionEntry &k : kOptions) {
      if (nameSpan.Equals(k.name)) option = &k;
    }
    if (option == nullptr) {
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
      error->AppendFormat("option '%s' needs a value", option->name);
      return ParseResult::kError;
    }
    if (!option->parse(v, o)) {
      error->AppendFormat("invalid value '%s' for %s", v, option->name);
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
