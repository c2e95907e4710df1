// The command line of `corvane`: global options, one subcommand, its options.
// Parsing does no I/O and touches no global state, so every case can be
// tested on its own; the subcommands (commands.cpp) act on the result.
#ifndef CORVANE_TOOL_CLI_H
#define CORVANE_TOOL_CLI_H

#include <stddef.h>
#include <stdint.h>

#include "small_vector.h"
#include "text.h"

enum class Subcommand {
  kNone,
  kNames,
  kSend,
  kConfig,  // `config` alone: only its --help makes sense
  kConfigSend,
  kConfigDecode,
  kListen,
  kMonitor,
  kStatus,
  kCall,
  kWait,
};

constexpr char kDefaultSocketPath[] = "/var/run/rareroz.sock";
constexpr char kAdminSuffix[] = ".admin";

// What the command line asks for. Texts point into argv (or are constants),
// which outlives the invocation; the lists are owned.
class Invocation {
 public:
  Invocation();
  ~Invocation();
  Invocation(const Invocation &) = delete;
  Invocation &operator=(const Invocation &) = delete;

  // Global options.
  const char *socketPath;  // --socket, else CORVANE_SOCKET, else the default
  TextBuffer adminPath;    // --admin, else socketPath + ".admin"
  bool verbose;            // library trace lines on standard error
  bool version;            // --version: print the version and stop

  Subcommand command;
  bool help;
  bool json;

  // send, config send, listen
  int to;
  int cmd;
  int as;                // cli (8) unless --as
  bool asGiven;          // --as pins the id; else a free one is taken
  const char *dataHex;   // --data, or nullptr
  const char *dataFile;  // --data-file, or nullptr
  double waitSeconds;    // < 0: do not wait for an answer
  SmallVector<const char *> assignments;  // config send: NODE[.PARAM=VALUE]
  SmallVector<uint8_t> groups;            // listen --group

  // config decode: the payload as hex (arguments joined) or a file
  TextBuffer decodeHex;
  const char *decodeFile;  // or nullptr

  // monitor
  const char *pcapPath;  // or nullptr
  // Only frames from matchFrom (if >= 0), to `to` (if >= 0), with
  // matchModule at either end (if >= 0) and, when matchCmdGiven, whose
  // payload begins with matchCmd; events only of the modules named.
  int matchFrom;
  int matchModule;
  int matchCmd;
  bool matchCmdGiven;

  // status --watch: redraw every this many seconds (< 0: once)
  double watchSeconds;

  // --names FILE, else CORVANE_NAMES, else nullptr (the default file)
  const char *namesPath;

  // listen, monitor: stop after this many frames or seconds; call, wait:
  // give up after this many seconds
  long count;             // < 0: no limit
  double timeoutSeconds;  // < 0: no limit (call and wait: their default)

  // wait: the modules to wait for
  SmallVector<uint8_t> modules;
};

// How long call and wait wait when not given --timeout.
constexpr double kDefaultCallTimeoutSeconds = 5;
constexpr double kDefaultWaitTimeoutSeconds = 10;
constexpr double kDefaultWatchSeconds = 1;

// Parses argv (argv[0] is the program) into a fresh *out. envSocket is the
// value of CORVANE_SOCKET or nullptr. Returns true with *out filled, or false
// with *error holding one line (without "corvane: " and without '\n').
bool ParseCommandLine(int argc, const char *const *argv, const char *envSocket,
                      Invocation *out, TextBuffer *error);

// What the command line is read with: the values of CORVANE_SOCKET and
// CORVANE_NAMES (or nullptr), and the names file read when neither
// --names nor CORVANE_NAMES names one (nullptr: none).
struct ParseEnvironment {
  const char *socket;
  const char *names;
  const char *defaultNames;
};

// As above, and loads the names file (LoadNamesFile) after the global
// options, before the ids of the command are read: the one place where
// parsing reads a file. A names file named but unreadable is an error.
bool ParseCommandLine(int argc, const char *const *argv,
                      const ParseEnvironment &env, Invocation *out,
                      TextBuffer *error);

// A `config send` argument split: "lan.ip=1.2.3.4" gives node "lan", param
// "ip", value "1.2.3.4" (the node is what stands before the last '.' ahead
// of the first '='); "wan" gives node "wan" and no parameter. The pieces
// point into the argument.
struct Assignment {
  const char *node;
  size_t nodeLength;
  const char *param;
  size_t paramLength;
  const char *value;  // to the end of the argument
  bool hasParam;
};

// false when the argument is neither form.
bool SplitAssignment(const char *arg, Assignment *out);

// The name of a subcommand as the user types it ("config send").
const char *CommandName(Subcommand command);

#endif  // CORVANE_TOOL_CLI_H
