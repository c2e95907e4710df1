#include "cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "idnames.h"

Invocation::Invocation()
    : socketPath(kDefaultSocketPath),
      adminPath(),
      verbose(false),
      version(false),
      command(Subcommand::kNone),
      help(false),
      json(false),
      to(-1),
      cmd(-1),
      as(8),
      asGiven(false),
      dataHex(nullptr),
      dataFile(nullptr),
      waitSeconds(-1),
      assignments(),
      groups(),
      decodeHex(),
      decodeFile(nullptr),
      pcapPath(nullptr),
      matchFrom(-1),
      matchModule(-1),
      matchCmd(-1),
      matchCmdGiven(false),
      watchSeconds(-1),
      namesPath(nullptr),
      count(-1),
      timeoutSeconds(-1),
      modules() {}

Invocation::~Invocation() {
  assignments.Release();
  groups.Release();
  modules.Release();
}

namespace {

// The mask is one unsigned, so each Subcommand value must be below its width, 32 bits on the usual
// platforms.
constexpr unsigned Bit(Subcommand c) {
  return 1u << static_cast<unsigned>(c);
}

// One subcommand: its words, and what it does with arguments that are no
// options. A second word (config send) is taken only right after the first.
struct CommandEntry {
  const char *name;  // as shown in messages
  const char *word;
  const char *subword;  // or nullptr
  Subcommand command;
  bool needsTarget;  // --to and --cmd are required
  // nullptr: the command takes no such arguments and ParseSubcommandArgs refuses them.
  bool (*positional)(Invocation *inv, const char *arg, TextBuffer *error);
};

// The form of the assignment is not checked here. ParseSubcommandArgs does that after its loop, so
// --help still works beside a malformed one.
bool AddAssignment(Invocation *inv, const char *arg, TextBuffer *error) {
  if (inv->assignments.Push(arg)) return true;
  error->Set(kOutOfMemory);
  return false;
}

// Arguments are joined by spaces: 0a and 0b become "0a 0b". A failed append is not reported here
// but found through decodeHex.Lost() at the end of ParseSubcommandArgs.
bool AddDecodeHex(Invocation *inv, const char *arg, TextBuffer *) {
  if (!inv->decodeHex.Empty()) inv->decodeHex.AddChar(' ');
  inv->decodeHex.Add(arg);
  return true;
}

bool AddWaitModule(Invocation *inv, const char *arg, TextBuffer *error) {
  int id = 0;
  if (!ResolveModuleId(arg, &id, error)) return false;
  // The range is checked before the cast to uint8_t, which would turn 300 into 44.
  if (id < 1 || id > 127) {
    error->Set("");
    error->AddFormat("wait needs module ids from 1 to 127, not %d", id);
    return false;
  }
  if (inv->modules.Push(static_cast<uint8_t>(id))) return true;
  error->Set(kOutOfMemory);
  return false;
}

// The three config entries share their first word. Plain config exists for "config --help" and for
// a message of its own; without help it does not parse successfully.
constexpr CommandEntry kCommands[] = {
    {"names", "names", nullptr, Subcommand::kNames, false, nullptr},
    {"send", "send", nullptr, Subcommand::kSend, true, nullptr},
    {"config", "config", nullptr, Subcommand::kConfig, false, nullptr},
    {"config send", "config", "send", Subcommand::kConfigSend, true,
     AddAssignment},
    {"config decode", "config", "decode", Subcommand::kConfigDecode, false,
     AddDecodeHex},
    {"listen", "listen", nullptr, Subcommand::kListen, false, nullptr},
    {"monitor", "monitor", nullptr, Subcommand::kMonitor, false, nullptr},
    {"status", "status", nullptr, Subcommand::kStatus, false, nullptr},
    {"call", "call", nullptr, Subcommand::kCall, true, nullptr},
    {"wait", "wait", nullptr, Subcommand::kWait, false, AddWaitModule},
};

const CommandEntry *FindCommand(Subcommand c) {
  for (const CommandEntry &entry : kCommands)
    if (entry.command == c) return &entry;
  return nullptr;
}

void SetError(TextBuffer *error, const char *before, const char *arg,
              const char *after) {
  error->Set(before);
  AppendEscaped(error, arg);
  error->Add(after);
}

bool ParseSeconds(const char *opt, const char *text, double *out,
                  TextBuffer *error) {
  char *end = nullptr;
  // strtod sets errno only on failure, so an old value must be cleared first.
  errno = 0;
  double v = strtod(text, &end);
  // The negated comparison also refuses NaN, for which every comparison is false. Infinity fails
  // the upper limit of 31536000 seconds, or 365 days. Text after the number, as in "5s", leaves
  // *end non-zero.
  if (text[0] == '\0' || *end != '\0' || errno != 0 || !(v >= 0) ||
      v > 86400.0 * 365) {
    error->Set("");
    error->AddFormat("%s needs a number of seconds, not '", opt);
    AppendEscaped(error, text);
    error->AddChar('\'');
    return false;
  }
  *out = v;
  return true;
}

// The option handlers: each stores one option's value, or says why not.
using OptionHandler = bool (*)(Invocation *inv, const char *opt,
                               const char *value, TextBuffer *error);

bool OnHelp(Invocation *inv, const char *, const char *, TextBuffer *) {
  inv->help = true;
  return true;
}

bool OnJson(Invocation *inv, const char *, const char *, TextBuffer *) {
  inv->json = true;
  return true;
}

bool OnTo(Invocation *inv, const char *, const char *value, TextBuffer *error) {
  return ResolveModuleId(value, &inv->to, error);
}

bool OnCmd(Invocation *inv, const char *, const char *value,
           TextBuffer *error) {
  return ResolveCmdCode(value, &inv->cmd, error);
}

bool OnAs(Invocation *inv, const char *, const char *value, TextBuffer *error) {
  if (!ResolveModuleId(value, &inv->as, error)) return false;
  // Lets later code tell an explicit "--as 8" from the default 8.
  inv->asGiven = true;
  if (inv->as >= 1 && inv->as <= 127) return true;
  error->Set("");
  error->AddFormat("--as needs a module id from 1 to 127, not %d", inv->as);
  return false;
}

bool OnData(Invocation *inv, const char *opt, const char *value,
            TextBuffer *error) {
  // Both data options use this handler, so a second one of either kind is refused.
  if (inv->dataHex != nullptr || inv->dataFile != nullptr) {
    error->Set("give the data once, with --data or --data-file");
    return false;
  }
  if (strcmp(opt, "--data-file") == 0) {
    inv->dataFile = value;
    return true;
  }
  inv->dataHex = value;
  // The decoded bytes are dropped: parsing here only reports bad hex early, while dataHex keeps
  // the text.
  TextBuffer bytes, why;
  if (ParseHex(value, &bytes, &why)) return true;
  error->Set("--data: ");
  error->Add(why.Str());
  return false;
}

bool OnWait(Invocation *inv, const char *opt, const char *value,
            TextBuffer *error) {
  return ParseSeconds(opt, value, &inv->waitSeconds, error);
}

// For send and config send, --timeout is how long to wait for a frame
// after the confirmation, as --wait.
bool OnTimeout(Invocation *inv, const char *opt, const char *value,
               TextBuffer *error) {
  if (inv->command == Subcommand::kSend ||
      inv->command == Subcommand::kConfigSend)
    return ParseSeconds(opt, value, &inv->waitSeconds, error);
  return ParseSeconds(opt, value, &inv->timeoutSeconds, error);
}

bool OnFile(Invocation *inv, const char *, const char *value, TextBuffer *) {
  inv->decodeFile = value;
  return true;
}

// --from, --to and --module of monitor: one module or group each.
bool OnMatchId(Invocation *inv, const char *opt, const char *value,
               TextBuffer *error) {
  int id = 0;
  if (!ResolveModuleId(value, &id, error)) return false;
  if (strcmp(opt, "--from") == 0)
    inv->matchFrom = id;
  else if (strcmp(opt, "--module") == 0)
    inv->matchModule = id;
  else
    inv->to = id;
  return true;
}

bool OnMatchCmd(Invocation *inv, const char *, const char *value,
                TextBuffer *error) {
  return ResolveCmdCode(value, &inv->matchCmd, error);
}

bool OnWatch(Invocation *inv, const char *, const char *value,
             TextBuffer *error) {
  inv->watchSeconds = kDefaultWatchSeconds;
  if (value == nullptr) return true;
  if (!ParseSeconds("--watch", value, &inv->watchSeconds, error)) return false;
  if (inv->watchSeconds >= 0.1) return true;
  error->Set("--watch needs at least 0.1 seconds");
  return false;
}

bool OnGroup(Invocation *inv, const char *, const char *value,
             TextBuffer *error) {
  int id = 0;
  if (!ResolveModuleId(value, &id, error)) return false;
  // Group ids lie above the module ids 1 to 127 that --as and wait accept; 255 is refused as well.
  // The check comes before the cast to uint8_t.
  if (id < 128 || id > 254) {
    error->Set("");
    error->AddFormat("--group needs a group id from 128 to 254, not %d", id);
    return false;
  }
  if (inv->groups.Push(static_cast<uint8_t>(id))) return true;
  error->Set(kOutOfMemory);
  return false;
}

bool OnPcap(Invocation *inv, const char *, const char *value,
            TextBuffer *error) {
  if (value[0] == '\0') {
    error->Set("--pcap needs a file name");
    return false;
  }
  inv->pcapPath = value;
  return true;
}

bool OnCount(Invocation *inv, const char *opt, const char *value,
             TextBuffer *error) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(value, &end, 10);
  // errno catches a number too large for long, which strtol would otherwise return as the largest
  // long. Zero is refused along with negative numbers.
  if (value[0] == '\0' || *end != '\0' || errno != 0 || v <= 0) {
    error->Set("");
    error->AddFormat("%s needs a positive count, not '", opt);
    AppendEscaped(error, value);
    error->AddChar('\'');
    return false;
  }
  inv->count = v;
  return true;
}

struct OptionEntry {
  const char *name;
  const char *alias;  // a short form, or nullptr
  unsigned commands;  // Bit() of each subcommand that takes it
  bool takesValue;
  OptionHandler handler;
  // The value may be left out (--watch, --watch 2): taken only when the
  // next argument is a number.
  bool valueOptional;
};

constexpr unsigned kAllCommands = ~0u;
// Together kSenders and kCommandSenders cover send, config send and call, the commands whose
// entries have needsTarget. A new command with that flag must also be allowed --to and --cmd, or
// it could not be used.
constexpr unsigned kSenders =
    Bit(Subcommand::kSend) | Bit(Subcommand::kConfigSend);
constexpr unsigned kCommandSenders =
    Bit(Subcommand::kSend) | Bit(Subcommand::kCall);
constexpr unsigned kReaders =
    Bit(Subcommand::kListen) | Bit(Subcommand::kMonitor);
constexpr unsigned kWaiters = Bit(Subcommand::kCall) | Bit(Subcommand::kWait);

constexpr unsigned kMonitor = Bit(Subcommand::kMonitor);

constexpr OptionEntry kOptions[] = {
    {"--help", "-h", kAllCommands, false, OnHelp, false},
    {"--json", nullptr,
     kAllCommands & ~(Bit(Subcommand::kConfig) | Bit(Subcommand::kWait)), false,
     OnJson, false},
    {"--to", nullptr, kSenders | kCommandSenders, true, OnTo, false},
    {"--to", nullptr, kMonitor, true, OnMatchId, false},
    {"--from", nullptr, kMonitor, true, OnMatchId, false},
    {"--module", nullptr, kMonitor, true, OnMatchId, false},
    {"--cmd", nullptr, kSenders | kCommandSenders, true, OnCmd, false},
    {"--cmd", nullptr, kMonitor, true, OnMatchCmd, false},
    // send's --wait is its --timeout under its older name.
    {"--wait", nullptr, kSenders, true, OnWait, false},
    {"--as", nullptr, kSenders | kCommandSenders | Bit(Subcommand::kListen),
     true, OnAs, false},
    {"--data", nullptr, kCommandSenders, true, OnData, false},
    {"--data-file", nullptr, kCommandSenders, true, OnData, false},
    {"--data-file", nullptr, Bit(Subcommand::kConfigDecode), true, OnFile,
     false},
    {"--file", nullptr, Bit(Subcommand::kConfigDecode), true, OnFile, false},
    {"--group", nullptr, Bit(Subcommand::kListen), true, OnGroup, false},
    {"--pcap", nullptr, kMonitor, true, OnPcap, false},
    {"--count", nullptr, kReaders, true, OnCount, false},
    {"--timeout", nullptr, kReaders | kWaiters | kSenders, true, OnTimeout,
     false},
    {"--watch", nullptr, Bit(Subcommand::kStatus), true, OnWatch, true},
};

// The option named by an argument's name part (before any '='), for the
// command; else any option of that name (nullptr when there is none).
const OptionEntry *FindOption(const char *name, size_t length,
                              Subcommand command) {
  const OptionEntry *other = nullptr;
  for (const OptionEntry &o : kOptions) {
    bool named =
        (strlen(o.name) == length && strncmp(o.name, name, length) == 0) ||
        (o.alias != nullptr && strlen(o.alias) == length &&
         strncmp(o.alias, name, length) == 0);
    if (!named) continue;
    if ((o.commands & Bit(command)) != 0) return &o;
    other = &o;
  }
  return other;
}

bool LooksLikeNumber(const char *text) {
  return (text[0] >= '0' && text[0] <= '9') ||
         (text[0] == '.' && text[1] >= '0' && text[1] <= '9');
}

bool ParseSubcommandArgs(int argc, const char *const *argv, int index,
                         const CommandEntry &entry, Invocation *inv,
                         TextBuffer *error) {
  TextBuffer where;
  where.AddFormat(" (see corvane %s --help)", entry.name);
  bool haveTo = false, haveCmd = false, optionsEnded = false;
  while (index < argc) {
    const char *arg = argv[index++];
    if (!optionsEnded && strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    bool isOption = !optionsEnded && arg[0] == '-' && arg[1] != '\0';
    if (!isOption) {
      if (entry.positional != nullptr) {
        if (!entry.positional(inv, arg, error)) return false;
        continue;
      }
      SetError(error, "unexpected argument '", arg, "'");
      error->Add(where.Str());
      return false;
    }
    // --name=VALUE carries its value; short options never do.
    size_t nameLength = strlen(arg);
    const char *inlineValue = nullptr;
    if (strncmp(arg, "--", 2) == 0) {
      const char *eq = strchr(arg, '=');
      if (eq != nullptr) {
        nameLength = static_cast<size_t>(eq - arg);
        inlineValue = eq + 1;
      }
    }
    const OptionEntry *option = FindOption(arg, nameLength, entry.command);
    if (option == nullptr || (option->commands & Bit(entry.command)) == 0) {
      error->Set("unknown option '");
      AppendEscaped(error, reinterpret_cast<const uint8_t *>(arg), nameLength);
      error->AddFormat("' for %s%s", entry.name, where.Str());
      return false;
    }
    const char *value = nullptr;
    if (option->takesValue) {
      if (inlineValue != nullptr) {
        value = inlineValue;
      } else if (option->valueOptional) {
        if (index < argc && LooksLikeNumber(argv[index])) value = argv[index++];
      } else if (index < argc) {
        value = argv[index++];
      } else {
        error->Set("");
        error->AddFormat("%s needs a value", option->name);
        return false;
      }
    }
    if (!option->handler(inv, option->name, value, error)) return false;
    if (option->handler == OnTo) haveTo = true;
    if (option->handler == OnMatchCmd) inv->matchCmdGiven = true;
    if (option->handler == OnCmd) haveCmd = true;
  }
  if (inv->help) return true;
  if (entry.needsTarget && (!haveTo || !haveCmd)) {
    error->Set("");
    error->AddFormat("%s needs %s%s", entry.name, haveTo ? "--cmd" : "--to",
                     where.Str());
    return false;
  }
  if (entry.command == Subcommand::kConfigDecode && !inv->decodeHex.Empty() &&
      inv->decodeFile != nullptr) {
    error->Set("give the payload once, as hex or with --data-file");
    error->Add(where.Str());
    return false;
  }
  // Hex on the command line is checked here: bad hex is wrong usage.
  if (entry.command == Subcommand::kConfigDecode && !inv->decodeHex.Empty()) {
    TextBuffer bytes, why;
    if (!ParseHex(inv->decodeHex.Str(), inv->decodeHex.Length(), &bytes,
                  &why)) {
      error->Set(why.Str());
      return false;
    }
  }
  for (const char *a : inv->assignments) {
    Assignment split;
    if (!SplitAssignment(a, &split)) {
      SetError(error, "'", a, "' is neither NODE.PARAM=VALUE nor NODE");
      error->Add(where.Str());
      return false;
    }
  }
  if (entry.command == Subcommand::kConfig) {
    error->Set("config needs send or decode (see corvane config --help)");
    return false;
  }
  // An answer comes from one module: a group or the router has none.
  if (entry.command == Subcommand::kCall && (inv->to < 1 || inv->to > 127)) {
    error->Set("");
    error->AddFormat("call needs a module id from 1 to 127 for --to, not %d%s",
                     inv->to, where.Str());
    return false;
  }
  if (entry.command == Subcommand::kWait && inv->modules.Empty()) {
    error->Set("wait needs the modules to wait for");
    error->Add(where.Str());
    return false;
  }
  // A capture file holds frames only; JSON lines cannot go into it.
  if (inv->pcapPath != nullptr && inv->json) {
    error->Set("--pcap and --json do not go together");
    error->Add(where.Str());
    return false;
  }
  if (inv->decodeHex.Lost() || where.Lost()) {
    error->Set(kOutOfMemory);
    return false;
  }
  return true;
}

// Global options: before the command; --socket and --admin take a path.
bool ParseGlobalOptions(int argc, const char *const *argv, int *index,
                        const char *envSocket, Invocation *inv,
                        TextBuffer *error) {
  const char *socketOption = nullptr;
  const char *adminOption = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const char *arg = argv[i];
    const char *eq = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
    size_t nameLength =
        eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg);
    bool isSocket = nameLength == 8 && strncmp(arg, "--socket", 8) == 0;
    bool isAdmin = nameLength == 7 && strncmp(arg, "--admin", 7) == 0;
    bool isNames = nameLength == 7 && strncmp(arg, "--names", 7) == 0;
    if (isSocket || isAdmin || isNames) {
      const char *value = eq != nullptr ? eq + 1 : nullptr;
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      const char *name = isSocket  ? "--socket"
                         : isAdmin ? "--admin"
                                   : "--names";
      if (value == nullptr || value[0] == '\0') {
        error->Set("");
        error->AddFormat("%s needs a path", name);
        return false;
      }
      (isSocket  ? socketOption
       : isAdmin ? adminOption
                 : inv->namesPath) = value;
    } else if (strcmp(arg, "--verbose") == 0 || strcmp(arg, "-v") == 0) {
      inv->verbose = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      inv->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      inv->version = true;
    } else if (arg[0] == '-') {
      SetError(error, "unknown option '", arg,
               "' (global options come before the command; see corvane "
               "--help)");
      return false;
    } else {
      break;
    }
  }
  if (socketOption != nullptr)
    inv->socketPath = socketOption;
  else if (envSocket != nullptr && envSocket[0] != '\0')
    inv->socketPath = envSocket;
  if (adminOption != nullptr) {
    inv->adminPath.Set(adminOption);
  } else {
    inv->adminPath.Set(inv->socketPath);
    inv->adminPath.Add(kAdminSuffix);
  }
  *index = i;
  return true;
}

}  // namespace

// Gives the full name, such as "config send", or an empty string for a command without an entry,
// such as kNone.
const char *CommandName(Subcommand command) {
  const CommandEntry *entry = FindCommand(command);
  return entry != nullptr ? entry->name : "";
}

bool ParseCommandLine(int argc, const char *const *argv, const char *envSocket,
                      Invocation *out, TextBuffer *error) {
  return ParseCommandLine(
      argc, argv, ParseEnvironment{envSocket, nullptr, nullptr}, out, error);
}

bool ParseCommandLine(int argc, const char *const *argv,
                      const ParseEnvironment &env, Invocation *out,
                      TextBuffer *error) {
  int i = 1;
  if (!ParseGlobalOptions(argc, argv, &i, env.socket, out, error)) return false;
  if (out->namesPath == nullptr && env.names != nullptr && env.names[0] != '\0')
    out->namesPath = env.names;
  if (out->version) {
    // The version needs no names.
  } else if (out->namesPath != nullptr) {
    if (!LoadNamesFile(out->namesPath, true, error)) return false;
  } else if (env.defaultNames != nullptr && env.defaultNames[0] != '\0') {
    if (!LoadNamesFile(env.defaultNames, false, error)) return false;
  }
  if (i >= argc) {
    if (out->help || out->version) return true;
    error->Set("no command given (see corvane --help)");
    return false;
  }
  // "corvane --help send" reads as "corvane send --help".
  const char *word = argv[i++];
  const CommandEntry *entry = nullptr;
  for (const CommandEntry &c : kCommands) {
    if (strcmp(c.word, word) != 0) continue;
    if (c.subword == nullptr) {
      if (entry == nullptr) entry = &c;
    } else if (i < argc && strcmp(argv[i], c.subword) == 0) {
      entry = &c;
      break;
    }
  }
  if (entry == nullptr) {
    SetError(error, "unknown command '", word, "' (see corvane --help)");
    return false;
  }
  if (entry->subword != nullptr) ++i;
  out->command = entry->command;
  return ParseSubcommandArgs(argc, argv, i, *entry, out, error);
}

// The parts are pointers into arg with lengths, not terminated strings, so arg must outlive *out.
// On false *out is left unchanged.
bool SplitAssignment(const char *arg, Assignment *out) {
  if (arg[0] == '\0') return false;
  const char *eq = strchr(arg, '=');
  // Without '=' the whole text is the node, dots included, and the last field is false to mark
  // that there is no value.
  if (eq == nullptr) {
    *out = Assignment{arg, strlen(arg), "", 0, "", false};
    return true;
  }
  // The last dot before '=' divides node from parameter, so a node may contain dots and dots in
  // the value do not count. "net.lan.mtu=1.5" gives "net.lan" (7), "mtu" (3) and "1.5".
  const char *dot = nullptr;
  for (const char *p = arg; p < eq; ++p)
    if (*p == '.') dot = p;
  // Refuses "a=1", ".b=1" and "a.=1", where the dot, the node or the parameter is missing. "a.b="
  // passes with an empty value.
  if (dot == nullptr || dot == arg || dot + 1 >= eq) return false;
  *out = Assignment{arg,     static_cast<size_t>(dot - arg),
                    dot + 1, static_cast<size_t>(eq - dot - 1),
                    eq + 1,  true};
  return true;
}
