#include "help.h"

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

}  // namespace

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
