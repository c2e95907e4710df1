#include "cli.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "idnames.h"
#include "text.h"

namespace {

const char kOverviewHelp[] =
    "Usage: corvane [--socket PATH] [--admin PATH] [--verbose] COMMAND ...\n"
    "\n"
    "Looks at and drives the message bus of rareroz.\n"
    "\n"
    "Commands:\n"
    "  names                 the module, group and command tables\n"
    "  send                  send a command message to a module or group\n"
    "  config send           send a configuration tree\n"
    "  config decode         decode a configuration payload\n"
    "  listen                register and print every frame that arrives\n"
    "  monitor               print (or capture) every frame the router routes\n"
    "  status                the router's connected modules and counters\n"
    "\n"
    "Global options:\n"
    "  --socket PATH   the router's bus socket (else $CORVANE_SOCKET, else\n"
    "                  /var/run/rareroz.sock)\n"
    "  --admin PATH    the router's admin socket (default: the bus socket's\n"
    "                  path with .admin appended)\n"
    "  --verbose       show the library's trace lines on standard error\n"
    "  --help          this text; COMMAND --help tells about a command\n"
    "\n"
    "Ids and command codes are numbers (decimal or 0x-hex) or names from\n"
    "`corvane names` (web, eModWeb, \"voip group\"; eGet, get).\n";

const char kNamesHelp[] =
    "Usage: corvane names [--json]\n"
    "\n"
    "Prints the module ids, the group ids and the command codes with their\n"
    "names.\n";

const char kSendHelp[] =
    "Usage: corvane send --to ID --cmd CODE [--data HEX | --data-file FILE]\n"
    "                    [--as ID] [--wait SECONDS] [--json]\n"
    "\n"
    "Sends a command message (code, 16-bit data length, data, 0) to a module\n"
    "or group.\n"
    "\n"
    "  --to ID           destination module or group id, or name\n"
    "  --cmd CODE        command code or name\n"
    "  --data HEX        the data as hex digits (\"01 02 0a\", \"01:02\")\n"
    "  --data-file FILE  the data from a file (- for standard input)\n"
    "  --as ID           the module id to register as (default cli, 8)\n"
    "  --wait SECONDS    then print the first frame that arrives, decoded;\n"
    "                    exit status 1 when none comes in time\n"
    "  --json            print that frame as JSON\n";

const char kConfigHelp[] =
    "Usage: corvane config send --to ID --cmd CODE [--as ID] [--wait SECONDS]\n"
    "                           [--json] NODE.PARAM=VALUE|NODE ...\n"
    "       corvane config decode [--json] [HEX ... | --file FILE]\n"
    "\n"
    "config send builds a configuration tree and sends it as one payload.\n"
    "Each argument adds NODE.PARAM=VALUE (the node is the text before the\n"
    "last '.' ahead of the first '=', so config.lan.ip=1.2.3.4 is node\n"
    "config.lan) or a node NODE without parameters. --as, --wait and --json\n"
    "are those of corvane send.\n"
    "\n"
    "config decode reads a configuration payload, starting at its command\n"
    "byte, as hex arguments, from --file FILE or, with neither, from standard\n"
    "input as hex, and prints the tree in payload order: one NODE.PARAM=VALUE\n"
    "line per parameter, NODE for a node without parameters. It exits with\n"
    "status 1 when the payload does not parse.\n";

const char kListenHelp[] =
    "Usage: corvane listen [--as ID] [--group ID ...] [--count N]\n"
    "                      [--timeout SECONDS] [--json]\n"
    "\n"
    "Registers as a module and prints every frame that arrives, one line\n"
    "each: time, source -> destination, command, length, then the payload\n"
    "decoded where it parses (cmd, config, error, raw).\n"
    "\n"
    "  --as ID            the module id to register as (default cli, 8)\n"
    "  --group ID         a group to join; may be repeated (default: none,\n"
    "                     registered in all modules, 254)\n"
    "  --count N          exit after N frames\n"
    "  --timeout SECONDS  exit after this time\n"
    "  --json             one JSON object per frame\n";

const char kMonitorHelp[] =
    "Usage: corvane monitor [--pcap FILE] [--count N] [--timeout SECONDS]\n"
    "                       [--json]\n"
    "\n"
    "Prints every frame that the router routes, in the line format of\n"
    "corvane listen, through the router's admin socket. Registration\n"
    "frames and the router's error answers are shown too. Copies that the\n"
    "router had to drop for a slow monitor are reported.\n"
    "\n"
    "  --pcap FILE        write a pcap capture instead (LINKTYPE_USER0, 147,\n"
    "                     one record per frame; - for standard output)\n"
    "  --count N          exit after N frames\n"
    "  --timeout SECONDS  exit after this time\n"
    "  --json             one JSON object per frame\n";

const char kStatusHelp[] =
    "Usage: corvane status [--json]\n"
    "\n"
    "Lists the router's counters and its registered modules: id and name,\n"
    "pid, uid, frames and bytes in and out, drops, queued bytes, groups.\n";

bool ParseSeconds(const std::string &opt, const std::string &text, double *out,
                  std::string *error) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) ||
      v > 86400.0 * 365) {
    *error = opt + " needs a number of seconds, not '" + EscapeText(text) + "'";
    return false;
  }
  *out = v;
  return true;
}

bool ParseCount(const std::string &opt, const std::string &text, long *out,
                std::string *error) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v <= 0) {
    *error = opt + " needs a positive count, not '" + EscapeText(text) + "'";
    return false;
  }
  *out = v;
  return true;
}

// Walks the arguments of one subcommand: options (--name VALUE or
// --name=VALUE) and positional arguments.
class ArgCursor {
 public:
  ArgCursor(int argc, const char *const *argv, int start)
      : argc_(argc), argv_(argv), index_(start) {}

  bool Done() const { return index_ >= argc_; }

  // Takes the next argument; *is_option tells whether it is an option
  // (begins with '-' and options have not been ended by "--"), *is_marker
  // that it was a closing "--" with nothing after it.
  std::string Next(bool *is_option, bool *is_marker) {
    *is_marker = false;
    std::string arg = argv_[index_++];
    inline_value_.clear();
    has_inline_ = false;
    if (!options_ended_ && arg == "--") {
      options_ended_ = true;
      *is_option = false;
      if (Done()) {
        *is_marker = true;
        return arg;
      }
      return Next(is_option, is_marker);
    }
    *is_option = !options_ended_ && arg.size() > 1 && arg[0] == '-';
    if (*is_option && arg.compare(0, 2, "--") == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value_ = arg.substr(eq + 1);
        has_inline_ = true;
        arg.resize(eq);
      }
    }
    return arg;
  }

  bool Value(const std::string &opt, std::string *out, std::string *error) {
    if (has_inline_) {
      *out = inline_value_;
      has_inline_ = false;
      return true;
    }
    if (Done()) {
      *error = opt + " needs a value";
      return false;
    }
    *out = argv_[index_++];
    return true;
  }

 private:
  int argc_;
  const char *const *argv_;
  int index_;
  bool options_ended_ = false;
  std::string inline_value_;
  bool has_inline_ = false;
};

const char *CommandName(Subcommand c) {
  switch (c) {
    case Subcommand::kNames:
      return "names";
    case Subcommand::kSend:
      return "send";
    case Subcommand::kConfig:
      return "config";
    case Subcommand::kConfigSend:
      return "config send";
    case Subcommand::kConfigDecode:
      return "config decode";
    case Subcommand::kListen:
      return "listen";
    case Subcommand::kMonitor:
      return "monitor";
    case Subcommand::kStatus:
      return "status";
    case Subcommand::kNone:
      break;
  }
  return "";
}

bool Allowed(Subcommand c, const std::string &opt) {
  auto in = [&](std::initializer_list<Subcommand> set) {
    for (Subcommand s : set)
      if (s == c) return true;
    return false;
  };
  using S = Subcommand;
  if (opt == "--help" || opt == "-h") return true;
  if (opt == "--json") return c != S::kConfig;
  if (opt == "--to" || opt == "--cmd" || opt == "--wait")
    return in({S::kSend, S::kConfigSend});
  if (opt == "--as") return in({S::kSend, S::kConfigSend, S::kListen});
  if (opt == "--data" || opt == "--data-file") return c == S::kSend;
  if (opt == "--file") return c == S::kConfigDecode;
  if (opt == "--group") return c == S::kListen;
  if (opt == "--pcap") return c == S::kMonitor;
  if (opt == "--count" || opt == "--timeout")
    return in({S::kListen, S::kMonitor});
  return false;
}

bool ParseSubcommandArgs(ArgCursor *args, Invocation *inv, std::string *error) {
  const std::string where =
      std::string(" (see corvane ") + CommandName(inv->command) + " --help)";
  bool have_to = false, have_cmd = false;
  while (!args->Done()) {
    bool is_option = false, is_marker = false;
    std::string arg = args->Next(&is_option, &is_marker);
    if (is_marker) continue;
    if (!is_option) {
      if (inv->command == Subcommand::kConfigSend) {
        inv->assignments.push_back(arg);
        continue;
      }
      if (inv->command == Subcommand::kConfigDecode) {
        inv->decode_hex += (inv->decode_hex.empty() ? "" : " ") + arg;
        continue;
      }
      *error = "unexpected argument '" + EscapeText(arg) + "'" + where;
      return false;
    }
    if (!Allowed(inv->command, arg)) {
      *error = "unknown option '" + EscapeText(arg) + "' for " +
               CommandName(inv->command) + where;
      return false;
    }
    if (arg == "--help" || arg == "-h") {
      inv->help = true;
      continue;
    }
    if (arg == "--json") {
      inv->json = true;
      continue;
    }
    std::string value;
    if (!args->Value(arg, &value, error)) return false;
    if (arg == "--to") {
      if (!ResolveModuleId(value, &inv->to, error)) return false;
      have_to = true;
    } else if (arg == "--cmd") {
      if (!ResolveCmdCode(value, &inv->cmd, error)) return false;
      have_cmd = true;
    } else if (arg == "--as") {
      if (!ResolveModuleId(value, &inv->as, error)) return false;
      if (inv->as < 1 || inv->as > 127) {
        *error = "--as needs a module id from 1 to 127, not " +
                 std::to_string(inv->as);
        return false;
      }
    } else if (arg == "--data" || arg == "--data-file") {
      if (inv->has_data) {
        *error = "give the data once, with --data or --data-file";
        return false;
      }
      inv->has_data = true;
      (arg == "--data" ? inv->data_hex : inv->data_file) = value;
      if (arg == "--data") {
        std::vector<uint8_t> bytes;
        std::string why;
        if (!ParseHex(value, &bytes, &why)) {
          *error = "--data: " + why;
          return false;
        }
      }
    } else if (arg == "--wait") {
      if (!ParseSeconds(arg, value, &inv->wait_seconds, error)) return false;
    } else if (arg == "--file") {
      inv->decode_file = value;
    } else if (arg == "--group") {
      int id = 0;
      if (!ResolveModuleId(value, &id, error)) return false;
      if (id < 128 || id > 254) {
        *error = "--group needs a group id from 128 to 254, not " +
                 std::to_string(id);
        return false;
      }
      inv->groups.push_back(static_cast<uint8_t>(id));
    } else if (arg == "--pcap") {
      if (value.empty()) {
        *error = "--pcap needs a file name";
        return false;
      }
      inv->pcap_path = value;
    } else if (arg == "--count") {
      if (!ParseCount(arg, value, &inv->count, error)) return false;
    } else if (arg == "--timeout") {
      if (!ParseSeconds(arg, value, &inv->timeout_seconds, error)) return false;
    }
  }
  if (inv->help) return true;
  bool needs_target = inv->command == Subcommand::kSend ||
                      inv->command == Subcommand::kConfigSend;
  if (needs_target && !have_to) {
    *error = std::string(CommandName(inv->command)) + " needs --to" + where;
    return false;
  }
  if (needs_target && !have_cmd) {
    *error = std::string(CommandName(inv->command)) + " needs --cmd" + where;
    return false;
  }
  if (inv->command == Subcommand::kConfigDecode && !inv->decode_hex.empty() &&
      !inv->decode_file.empty()) {
    *error = "give the payload once, as hex or with --file" + where;
    return false;
  }
  if (inv->command == Subcommand::kConfigSend) {
    for (const std::string &a : inv->assignments) {
      std::string node, param, value;
      bool has_param;
      if (!SplitAssignment(a, &node, &param, &value, &has_param)) {
        *error = "'" + EscapeText(a) +
                 "' is neither NODE.PARAM=VALUE nor NODE" + where;
        return false;
      }
    }
  }
  if (inv->command == Subcommand::kConfig) {
    *error = "config needs send or decode (see corvane config --help)";
    return false;
  }
  return true;
}

}  // namespace

bool ParseCommandLine(int argc, const char *const *argv, const char *env_socket,
                      Invocation *out, std::string *error) {
  Invocation inv;
  std::string socket_opt, admin_opt;
  bool have_socket = false, have_admin = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      has_value = true;
      arg.resize(eq);
    }
    if (arg == "--socket" || arg == "--admin") {
      if (!has_value) {
        if (i + 1 >= argc) {
          *error = arg + " needs a path";
          return false;
        }
        value = argv[++i];
      }
      if (value.empty()) {
        *error = arg + " needs a path";
        return false;
      }
      (arg == "--socket" ? socket_opt : admin_opt) = value;
      (arg == "--socket" ? have_socket : have_admin) = true;
    } else if (arg == "--verbose" || arg == "-v") {
      inv.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      inv.help = true;
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option '" + EscapeText(arg) +
               "' (global options come before the command; see corvane "
               "--help)";
      return false;
    } else {
      break;
    }
  }
  if (have_socket)
    inv.socket_path = socket_opt;
  else if (env_socket != nullptr && env_socket[0] != '\0')
    inv.socket_path = env_socket;
  else
    inv.socket_path = kDefaultSocketPath;
  inv.admin_path = have_admin ? admin_opt : inv.socket_path + kAdminSuffix;

  if (i >= argc) {
    if (inv.help) {
      *out = std::move(inv);
      return true;
    }
    *error = "no command given (see corvane --help)";
    return false;
  }
  // "corvane --help send" reads as "corvane send --help".
  bool global_help = inv.help;
  std::string name = argv[i++];
  if (name == "names")
    inv.command = Subcommand::kNames;
  else if (name == "send")
    inv.command = Subcommand::kSend;
  else if (name == "listen")
    inv.command = Subcommand::kListen;
  else if (name == "monitor")
    inv.command = Subcommand::kMonitor;
  else if (name == "status")
    inv.command = Subcommand::kStatus;
  else if (name == "config") {
    inv.command = Subcommand::kConfig;
    if (i < argc && strcmp(argv[i], "send") == 0) {
      inv.command = Subcommand::kConfigSend;
      ++i;
    } else if (i < argc && strcmp(argv[i], "decode") == 0) {
      inv.command = Subcommand::kConfigDecode;
      ++i;
    }
  } else {
    *error = "unknown command '" + EscapeText(name) + "' (see corvane --help)";
    return false;
  }
  ArgCursor args(argc, argv, i);
  if (!ParseSubcommandArgs(&args, &inv, error)) return false;
  inv.help = inv.help || global_help;
  *out = std::move(inv);
  return true;
}

bool SplitAssignment(const std::string &arg, std::string *node,
                     std::string *param, std::string *value, bool *has_param) {
  if (arg.empty()) return false;
  size_t eq = arg.find('=');
  if (eq == std::string::npos) {
    *node = arg;
    param->clear();
    value->clear();
    *has_param = false;
    return true;
  }
  size_t dot = arg.rfind('.', eq);
  if (dot == std::string::npos || dot == 0 || dot + 1 >= eq) return false;
  *node = arg.substr(0, dot);
  *param = arg.substr(dot + 1, eq - dot - 1);
  *value = arg.substr(eq + 1);
  *has_param = true;
  return true;
}

const char *HelpText(Subcommand command) {
  switch (command) {
    case Subcommand::kNames:
      return kNamesHelp;
    case Subcommand::kSend:
      return kSendHelp;
    case Subcommand::kConfig:
    case Subcommand::kConfigSend:
    case Subcommand::kConfigDecode:
      return kConfigHelp;
    case Subcommand::kListen:
      return kListenHelp;
    case Subcommand::kMonitor:
      return kMonitorHelp;
    case Subcommand::kStatus:
      return kStatusHelp;
    case Subcommand::kNone:
      break;
  }
  return kOverviewHelp;
}
