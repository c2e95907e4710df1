/*
 * Keeps the --help texts as constant strings and picks one by subcommand. The strings sit in an
 * unnamed namespace, so other code reaches them through HelpText, which maps a Subcommand to a
 * pointer and falls back to the tool's overview. Nothing is built at run time, so there is no
 * shared state, no order of calls and nothing to free. Apart from the default names path, the
 * texts state defaults, id ranges and exit statuses as plain words, so a change of behaviour
 * elsewhere in the tool has to be carried over here by hand.
 */
#include "help.h"

namespace {

// CORVANE_DEFAULT_NAMES must expand to a string literal, because it is joined to its neighbours at
// compile time. The id rule near the end restates PickId in link.cpp: cli first, then a free id
// from kFirstFreeId to kLastFreeId, written out here as 20 and 127. The status 100 with which a
// link child reports a refused id is not listed, since RunOnLink consumes it in the parent.
const char kOverviewHelp[] =
    "Usage: corvane [--socket PATH] [--admin PATH] [--names FILE] [--verbose]\n"
    "               COMMAND ...\n"
    "       corvane --version\n"
    "\n"
    "Looks at and drives the message bus of rareroz.\n"
    "\n"
    "Commands:\n"
    "  names                 the module, group and command tables\n"
    "  send                  send a command message to a module or group\n"
    "  call                  send a command message and print the answer\n"
    "  config send           send a configuration tree\n"
    "  config decode         decode a configuration payload\n"
    "  listen                register and print every frame that arrives\n"
    "  monitor               print (or capture) every frame the router routes\n"
    "  status                the router's connected modules and counters\n"
    "  wait                  wait until modules are registered and ready\n"
    "\n"
    "Global options:\n"
    "  --socket PATH   the router's bus socket (else $CORVANE_SOCKET, else\n"
    "                  /var/run/rareroz.sock)\n"
    "  --admin PATH    the router's admin socket (default: the bus socket's\n"
    "                  path with .admin appended)\n"
    "  --names FILE    names of more ids, \"ID NAME\" lines (else "
    "$CORVANE_NAMES,\n"
    "                  else " CORVANE_DEFAULT_NAMES
    ")\n"
    "  --verbose       show the library's trace lines on standard error\n"
    "  --help          this text; COMMAND --help tells about a command\n"
    "  --version       the tool's version\n"
    "\n"
    "Ids and command codes are numbers (decimal or 0x-hex) or names from\n"
    "`corvane names` (web, eModWeb, \"voip group\"; eGet, get).\n"
    "\n"
    "send, call, config send and listen register with the router: as cli (8)\n"
    "when it is free, else as a free id from 20 to 127, or as --as ID.\n"
    "Exit status: 0 done, 1 failed, 2 wrong usage.\n";

// FormatNameTables in idnames.cpp makes this output; it adds a section of its own when a names
// file has supplied names.
const char kNamesHelp[] =
    "Usage: corvane names [--json]\n"
    "\n"
    "Prints the module ids, the group ids and the command codes with their\n"
    "names.\n";

// The promise to the user rests on order: the probe frame to 255 goes out after the message, so
// once its answer is back, no answer about the message can still be under way. --timeout switches
// on a wait for a frame that otherwise does not happen, whereas in call it changes the length of a
// wait that is always made. Without --as, RunOnLink keeps the tool off the module id given with
// --to, since it would be sending to itself.
const char kSendHelp[] =
    "Usage: corvane send --to ID --cmd CODE [--data HEX | --data-file FILE]\n"
    "                    [--as ID] [--timeout SECONDS] [--json]\n"
    "\n"
    "Sends a command message (code, 16-bit data length, data, 0) to a module\n"
    "or group, and makes sure the router handled it: the router's answer to a\n"
    "frame to 255 sent after it comes after every answer about the frame. An\n"
    "error answer, or a drop the router counts for the tool, ends the tool\n"
    "with status 1 and the reason on standard error.\n"
    "\n"
    "  --to ID           destination module or group id, or name\n"
    "  --cmd CODE        command code or name\n"
    "  --data HEX        the data as hex digits (\"01 02 0a\", \"01:02\")\n"
    "  --data-file FILE  the data from a file (- for standard input)\n"
    "  --as ID           the module id to register as (default: cli, 8, or\n"
    "                    a free one)\n"
    "  --timeout SECONDS then print the first frame that arrives, decoded;\n"
    "                    exit status 1 when none comes in time (--wait too)\n"
    "  --json            print that frame as JSON\n";

// --to takes a single module and no group, because an answer is recognised by the module it comes
// from. Matching error answers by seq keeps one about some other frame from being taken for the
// result of this call.
const char kCallHelp[] =
    "Usage: corvane call --to MODULE --cmd CODE [--data HEX | --data-file "
    "FILE]\n"
    "                    [--as ID] [--timeout SECONDS] [--json]\n"
    "\n"
    "Sends a command message to a module and prints its answer: the first\n"
    "frame from that module to the tool (broadcasts and group frames are\n"
    "not answers), or the router's error answer about the message (matched\n"
    "by its seq). Exit status 0 for an answer; 1 for an error answer (its\n"
    "text goes to standard error) or when none comes in time.\n"
    "\n"
    "  --to MODULE        the module, an id from 1 to 127 or a name\n"
    "  --cmd CODE         command code or name\n"
    "  --data HEX         the data as hex digits\n"
    "  --data-file FILE   the data from a file (- for standard input)\n"
    "  --as ID            the module id to register as\n"
    "  --timeout SECONDS  how long to wait for the answer (default 5)\n"
    "  --json             print the answer as JSON\n";

// Ready means two things here, registered and no longer held. A module that registers and then
// stays silent therefore counts as ready once its quiet time ends, not at the moment it registers.
const char kWaitHelp[] =
    "Usage: corvane wait MODULE ... [--timeout SECONDS]\n"
    "\n"
    "Waits until every named module is registered with the router and no\n"
    "longer held (the router holds the frames for a module that has just\n"
    "registered until it sends a frame of its own or its quiet time ends).\n"
    "A router that has not started yet is waited for too. Exit status 0\n"
    "then, 1 on time-out (the modules not ready are named).\n"
    "\n"
    "  --timeout SECONDS  how long to wait (default 10)\n";

const char kConfigHelp[] =
    "Usage: corvane config send --to ID --cmd CODE [--as ID] [--timeout "
    "SECONDS]\n"
    "                           [--json] NODE.PARAM=VALUE|NODE ...\n"
    "       corvane config decode [--json] [HEX ... | --data-file FILE]\n"
    "\n"
    "config send builds a configuration tree and sends it as one payload.\n"
    "Each argument adds NODE.PARAM=VALUE (the node is the text before the\n"
    "last '.' ahead of the first '=', so config.lan.ip=1.2.3.4 is node\n"
    "config.lan) or a node NODE without parameters. --as, --timeout and "
    "--json\n"
    "are those of corvane send.\n"
    "\n"
    "config decode reads a configuration payload, starting at its command\n"
    "byte, as hex arguments, from --data-file FILE or, with neither, from\n"
    "standard input as hex, and prints the tree in payload order: one\n"
    "NODE.PARAM=VALUE line per parameter, NODE for a node without\n"
    "parameters. It exits with status 1 when the payload does not parse.\n";

// The default of group 254 is applied by StartLink in link.cpp, which puts eGrpAllModules in place
// of an empty group list. Giving one --group therefore replaces that default instead of adding to
// it.
const char kListenHelp[] =
    "Usage: corvane listen [--as ID] [--group ID ...] [--count N]\n"
    "                      [--timeout SECONDS] [--json]\n"
    "\n"
    "Registers as a module and prints every frame that arrives, one line\n"
    "each: time, source -> destination, command, length, then the payload\n"
    "decoded where it parses (cmd, config, error, raw).\n"
    "\n"
    "  --as ID            the module id to register as (default cli, 8, or\n"
    "                     a free one, said on standard error)\n"
    "  --group ID         a group to join; may be repeated (default: none,\n"
    "                     registered in all modules, 254)\n"
    "  --count N          exit after N frames\n"
    "  --timeout SECONDS  exit after this time\n"
    "  --json             one JSON object per frame\n";

// The lines described here are laid out by FormatFrameLine, FormatEventLine and the two lost-copy
// formatters declared in frame_line.h, so their format and this text have to change together.
// --cmd hides events because an event carries no command code to compare.
const char kMonitorHelp[] =
    "Usage: corvane monitor [--from ID] [--to ID] [--module ID] [--cmd CODE]\n"
    "                       [--pcap FILE] [--count N] [--timeout SECONDS]\n"
    "                       [--json]\n"
    "\n"
    "Prints every frame that the router routes, in the line format of\n"
    "corvane listen, through the router's admin socket. Registration\n"
    "frames and the router's error answers are shown too, and so are the\n"
    "router's events: connect, register, refused (a registration request\n"
    "refused) and disconnect, one \"event\" line each. Copies that the\n"
    "router had to drop for a slow monitor are reported where they were\n"
    "lost and, in a last line, in all.\n"
    "\n"
    "  --from, --to ID    only frames from, to this module or group\n"
    "  --module ID        only frames from or to it, and its events\n"
    "  --cmd CODE         only frames of this command (and no events)\n"
    "  --pcap FILE        write a pcap capture of the frames instead\n"
    "                     (LINKTYPE_USER0, 147, one record per frame; - for\n"
    "                     standard output); not with --json\n"
    "  --count N          exit after N frames\n"
    "  --timeout SECONDS  exit after this time\n"
    "  --json             one JSON object per frame or event\n";

// The held time in this list is the same hold that `corvane wait` waits out, so a module listed as
// still held is one that wait does not yet count as ready.
const char kStatusHelp[] =
    "Usage: corvane status [--watch [SECONDS]] [--json]\n"
    "\n"
    "Lists the router's counters and its registered modules: id and name,\n"
    "pid, uid, process name, frames and bytes in and out, drops, queued\n"
    "bytes, groups, and how long a module is still held; then the monitors\n"
    "connected: pid, uid, process name, copies lost, queued bytes.\n"
    "\n"
    "  --watch [SECONDS]  again every SECONDS (default 1) with rates per\n"
    "                     second, until interrupted\n";

}  // namespace

// Returns static text that the caller must neither change nor free. The result is never nullptr,
// since a value without a case of its own leaves the switch and gets the overview.
const char *HelpText(Subcommand command) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a subcommand is added. Until it has a case, its --help would show the overview.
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
    case Subcommand::kCall:
      return kCallHelp;
    case Subcommand::kWait:
      return kWaitHelp;
    case Subcommand::kNone:
      break;
  }
  return kOverviewHelp;
}
