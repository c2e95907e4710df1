// The command line of `corvane`: global options, one subcommand, its options.
// Parsing does no I/O and touches no global state, so every case can be
// tested on its own; the subcommands (commands.cpp) act on the result.
#ifndef CORVANE_TOOL_CLI_H
#define CORVANE_TOOL_CLI_H

#include <stdint.h>

#include <string>
#include <vector>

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
};

constexpr char kDefaultSocketPath[] = "/var/run/rareroz.sock";
constexpr char kAdminSuffix[] = ".admin";

struct Invocation {
  // Global options.
  std::string socket_path;  // --socket, else CORVANE_SOCKET, else the default
  std::string admin_path;   // --admin, else socket_path + ".admin"
  bool verbose = false;     // library trace lines on standard error

  Subcommand command = Subcommand::kNone;
  bool help = false;
  bool json = false;

  // send, config send, listen
  int to = -1;
  int cmd = -1;
  int as = 8;  // cli
  std::string data_hex;
  std::string data_file;
  bool has_data = false;
  double wait_seconds = -1;              // < 0: do not wait for an answer
  std::vector<std::string> assignments;  // config send: NODE[.PARAM=VALUE]
  std::vector<uint8_t> groups;           // listen --group

  // config decode: the payload as hex (arguments joined) or a file
  std::string decode_hex;
  std::string decode_file;

  // monitor
  std::string pcap_path;

  // listen, monitor: stop after this many frames or seconds
  long count = -1;
  double timeout_seconds = -1;
};

// Parses argv (argv[0] is the program). env_socket is the value of
// CORVANE_SOCKET or nullptr. Returns true with *out filled, or false with
// *error holding one line (without "corvane: " and without '\n').
bool ParseCommandLine(int argc, const char *const *argv, const char *env_socket,
                      Invocation *out, std::string *error);

// Splits a `config send` argument: "lan.ip=1.2.3.4" gives node "lan", param
// "ip", value "1.2.3.4" (the node is what stands before the last '.' ahead
// of the first '='); "wan" gives node "wan" and no parameter. false when the
// argument is neither form.
bool SplitAssignment(const std::string &arg, std::string *node,
                     std::string *param, std::string *value, bool *has_param);

// The --help text of a subcommand; kNone gives the tool's overview.
const char *HelpText(Subcommand command);

#endif  // CORVANE_TOOL_CLI_H
