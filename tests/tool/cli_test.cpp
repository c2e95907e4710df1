// Command line of corvane: global options and their precedence, each
// subcommand's options, names for ids and codes, and the refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "help.h"
#include "idnames.h"
#include "tool_text.h"

namespace {

using tooltext::CmdLabel;
using tooltext::EscapeText;
using tooltext::JsonString;
using tooltext::ModuleLabel;
using tooltext::ParseHex;
using tooltext::ResolveCmdCode;
using tooltext::ResolveModuleId;
using tooltext::ToHex;

// The invocation points into the arguments, so both live here.
struct Parsed {
  std::vector<std::string> args;
  // Holds pointers into the strings of args, so args must not be changed, and the struct must not
  // be copied, once Parse has filled this.
  std::vector<const char *> argv;
  bool ok = false;
  Invocation inv;
  std::string error;

  // Turns the parsed arguments into strings, so that a test compares their text and not their
  // addresses.
  std::vector<std::string> Assignments() const {
    return std::vector<std::string>(inv.assignments.begin(),
                                    inv.assignments.end());
  }
  // Copies the ids into a plain vector, which compares with a literal list and prints its bytes
  // when a test fails.
  std::vector<uint8_t> Groups() const {
    return std::vector<uint8_t>(inv.groups.begin(), inv.groups.end());
  }
};

// The result lives on the heap because inv and argv point into its own strings; handing back the
// unique_ptr moves none of them. The variable that may name the socket comes in as env, with null
// for unset, so no test depends on the environment it runs in.
std::unique_ptr<Parsed> Parse(std::vector<std::string> args,
                              const char *env = nullptr) {
  auto p = std::make_unique<Parsed>();
  p->args = std::move(args);
  p->argv = {"corvane"};
  // The loop needs a reference: a copy of each string would die at the end of its turn and leave a
  // dangling pointer in argv. args is complete by now, so no later growth can move the strings.
  for (const std::string &a : p->args) p->argv.push_back(a.c_str());
  TextBuffer error;
  p->ok = ParseCommandLine(static_cast<int>(p->argv.size()), p->argv.data(),
                           env, &p->inv, &error);
  p->error = tooltext::Str(error);
  return p;
}

// The socket comes from --socket, else from the variable, else from the built-in path. The admin
// path is whichever socket won plus ".admin", unless --admin names one itself.
TEST(CorvaneCli, SocketPathPrecedenceAndAdminDefault) {
  auto p = Parse({"status"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_STREQ(p->inv.socketPath, "/var/run/rareroz.sock");
  EXPECT_STREQ(p->inv.adminPath.Str(), "/var/run/rareroz.sock.admin");

  // Assigning to p frees the previous result with all the strings its inv pointed into, so nothing
  // taken from an earlier parse may be used after this.
  p = Parse({"status"}, "/tmp/env.sock");
  EXPECT_STREQ(p->inv.socketPath, "/tmp/env.sock");
  EXPECT_STREQ(p->inv.adminPath.Str(), "/tmp/env.sock.admin");

  p = Parse({"--socket", "/tmp/opt.sock", "status"}, "/tmp/env.sock");
  EXPECT_STREQ(p->inv.socketPath, "/tmp/opt.sock");
  EXPECT_STREQ(p->inv.adminPath.Str(), "/tmp/opt.sock.admin");

  p = Parse({"--socket=/tmp/a", "--admin", "/tmp/b", "status"});
  EXPECT_STREQ(p->inv.socketPath, "/tmp/a");
  EXPECT_STREQ(p->inv.adminPath.Str(), "/tmp/b");

  // An empty variable counts as unset.
  p = Parse({"status"}, "");
  EXPECT_STREQ(p->inv.socketPath, "/var/run/rareroz.sock");
}

TEST(CorvaneCli, SendTakesNamesNumbersAndData) {
  auto p = Parse({"send", "--to", "configd", "--cmd", "eGet", "--data",
                  "de:ad be-ef", "--wait", "1.5", "--json"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->inv.command, Subcommand::kSend);
  EXPECT_EQ(p->inv.to, 4);
  EXPECT_EQ(p->inv.cmd, 1);
  EXPECT_EQ(p->inv.as, 8);  // cli unless told otherwise
  // The data stays as typed, separators included. The parser still checks it, as the refusals of
  // "abc" and "zz" further down show.
  EXPECT_STREQ(p->inv.dataHex, "de:ad be-ef");
  EXPECT_EQ(p->inv.dataFile, nullptr);
  EXPECT_DOUBLE_EQ(p->inv.waitSeconds, 1.5);
  EXPECT_TRUE(p->inv.json);

  p = Parse({"send", "--to=0x80", "--cmd=2", "--as", "eModWeb"});
  ASSERT_TRUE(p->ok) << p->error;
  // 0x80 is 128, a group id: a frame may go to a group, while the sender given with --as must be a
  // module from 1 to 127.
  EXPECT_EQ(p->inv.to, 128);
  EXPECT_EQ(p->inv.cmd, 2);
  EXPECT_EQ(p->inv.as, 2);
  // Null means that no data was given, which stays distinct from data given as an empty string.
  EXPECT_EQ(p->inv.dataHex, nullptr);
  EXPECT_EQ(p->inv.dataFile, nullptr);
  // A negative wait stands for no --wait at all. The command line cannot produce one, since
  // "--wait -1" is refused, so 0 stays free as a real value.
  EXPECT_LT(p->inv.waitSeconds, 0);
}

TEST(CorvaneCli, ConfigSendCollectsAssignments) {
  // "--" ends the options, so "-odd.p=v" is taken as an assignment although it starts with a dash.
  // "wan" has no '=' and names a node alone. The "config." prefix is kept as typed.
  auto p = Parse({"config", "send", "--to", "web", "--cmd", "eResponse",
                  "lan.ip=10.0.0.1", "config.lan.mask=255.0.0.0", "wan", "--",
                  "-odd.p=v"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->inv.command, Subcommand::kConfigSend);
  EXPECT_EQ(
      p->Assignments(),
      (std::vector<std::string>{"lan.ip=10.0.0.1", "config.lan.mask=255.0.0.0",
                                "wan", "-odd.p=v"}));
}

TEST(CorvaneCli, ListenMonitorDecodeOptions) {
  auto p = Parse({"listen", "--as", "voip", "--group", "voip group", "--group",
                  "0x89", "--count", "3", "--timeout", "2"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->inv.as, 1);
  // Each --group adds to the list, in the order given: "voip group" is 128 and 0x89 is 8 * 16 + 9
  // = 137.
  EXPECT_EQ(p->Groups(), (std::vector<uint8_t>{128, 137}));
  EXPECT_EQ(p->inv.count, 3);
  EXPECT_DOUBLE_EQ(p->inv.timeoutSeconds, 2.0);

  p = Parse({"monitor", "--pcap", "out.pcap"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_STREQ(p->inv.pcapPath, "out.pcap");

  p = Parse({"config", "decode", "02 00 01", "41 00"});
  ASSERT_TRUE(p->ok) << p->error;
  // A payload spread over several arguments is joined with one space between them, so bytes of
  // neighbouring arguments cannot run together.
  EXPECT_STREQ(p->inv.decodeHex.Str(), "02 00 01 41 00");
}

TEST(CorvaneCli, CallAndWaitOptions) {
  auto p = Parse({"call", "--to", "configd", "--cmd", "eGet", "--data", "01",
                  "--timeout", "2.5", "--json"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->inv.command, Subcommand::kCall);
  EXPECT_EQ(p->inv.to, 4);
  EXPECT_FALSE(p->inv.asGiven);  // a free id is taken
  EXPECT_DOUBLE_EQ(p->inv.timeoutSeconds, 2.5);

  p = Parse({"call", "--to", "127", "--cmd", "1", "--as", "web"});
  ASSERT_TRUE(p->ok) << p->error;
  // The flag, not the value of as, tells whether the user chose the sender's id.
  EXPECT_TRUE(p->inv.asGiven);
  EXPECT_EQ(p->inv.as, 2);

  // Modules are plain arguments here, names and numbers mixed, and keep their order. A timeout of
  // 0 is accepted, unlike a --count of 0.
  p = Parse({"wait", "configd", "0x02", "--timeout", "0"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(std::vector<uint8_t>(p->inv.modules.begin(), p->inv.modules.end()),
            (std::vector<uint8_t>{4, 2}));
  EXPECT_DOUBLE_EQ(p->inv.timeoutSeconds, 0);

  p = Parse({"--version"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_TRUE(p->inv.version);
}

TEST(CorvaneCli, HelpWhereverAsked) {
  // A request for help lifts the demands of the subcommand: "send --help" lacks --to and --cmd,
  // and "config --help" lacks send or decode, yet both parse.
  for (auto args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"send", "--help"},
                                             {"--help", "send"},
                                             {"config", "--help"},
                                             {"config", "send", "-h"}}) {
    auto p = Parse(args);
    ASSERT_TRUE(p->ok) << args[0] << ": " << p->error;
    EXPECT_TRUE(p->inv.help) << args[0];
  }
  // rfind with position 0 can match at the very start only, so a result of 0 means that the text
  // begins with this usage line.
  EXPECT_EQ(
      std::string(HelpText(Subcommand::kSend)).rfind("Usage: corvane send", 0),
      0u);
}

TEST(CorvaneCli, RefusesWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char *fragment;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"--bogus", "status"}, "unknown option '--bogus'"},
      {{"--socket"}, "--socket needs a path"},
      {{"status", "--socket", "/x"}, "unknown option '--socket' for status"},
      {{"send", "--cmd", "eGet"}, "send needs --to"},
      {{"send", "--to", "web"}, "send needs --cmd"},
      {{"send", "--to", "nosuch", "--cmd", "1"}, "no module or group is named"},
      {{"send", "--to", "256", "--cmd", "1"}, "out of range"},
      {{"send", "--to", "web", "--cmd", "eNoSuch"}, "no command is named"},
      {{"send", "--to", "web", "--cmd", "1", "--data", "abc"}, "odd number"},
      {{"send", "--to", "web", "--cmd", "1", "--data", "zz"},
       "not a hex digit"},
      {{"send", "--to", "web", "--cmd", "1", "--data", "00", "--data-file",
        "f"},
       "give the data once"},
      {{"send", "--to", "web", "--cmd", "1", "--as", "0"}, "from 1 to 127"},
      {{"send", "--to", "web", "--cmd", "1", "--as", "voip group"},
       "from 1 to 127"},
      {{"send", "--to", "web", "--cmd", "1", "--wait", "-1"},
       "needs a number of seconds"},
      {{"send", "--to", "web", "--cmd", "1", "--wait"}, "--wait needs a value"},
      {{"send", "--to", "web", "--cmd", "1", "extra"}, "unexpected argument"},
      {{"listen", "--group", "web"}, "from 128 to 254"},
      {{"listen", "--count", "0"}, "positive count"},
      {{"config"}, "config needs send or decode"},
      {{"config", "send", "--to", "web", "--cmd", "1", "=v"}, "neither"},
      {{"config", "send", "--to", "web", "--cmd", "1", "nodot=v"}, "neither"},
      {{"config", "send", "--to", "web", "--cmd", "1", "n.=v"}, "neither"},
      {{"config", "decode", "00", "--file", "x"}, "give the payload once"},
      {{"names", "--pcap", "x"}, "unknown option '--pcap' for names"},
      {{"config", "send", "--to", "web", "--cmd", "1", "--", ""}, "neither"},
      // An answer comes from one module: ids 1 to 127 only.
      {{"call", "--to", "voip group", "--cmd", "1"}, "from 1 to 127 for --to"},
      {{"call", "--to", "0", "--cmd", "1"}, "from 1 to 127 for --to, not 0"},
      {{"call", "--to", "128", "--cmd", "1"}, "not 128"},
      {{"call", "--cmd", "1"}, "call needs --to"},
      {{"call", "--to", "web", "--cmd", "1", "--wait", "1"},
       "unknown option '--wait' for call"},
      {{"status", "--watch", "0.05"}, "--watch needs at least 0.1 seconds"},
      {{"status", "--watch", "x"}, "unexpected argument 'x'"},
      {{"config", "decode", "zz"}, "'z' is not a hex digit"},
      {{"listen", "--from", "web"}, "unknown option '--from' for listen"},
      {{"--names"}, "--names needs a path"},
      {{"wait"}, "wait needs the modules to wait for"},
      {{"wait", "voip group"}, "wait needs module ids from 1 to 127"},
      {{"wait", "web", "--json"}, "unknown option '--json' for wait"},
      {{"monitor", "--pcap", "x", "--json"}, "do not go together"},
      {{"monitor", "--json", "--pcap=-"}, "do not go together"},
  };
  for (const Case &c : cases) {
    auto p = Parse(c.args);
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_FALSE(p->ok) << shown;
    EXPECT_NE(p->error.find(c.fragment), std::string::npos)
        << shown << "-> " << p->error;
    EXPECT_EQ(p->error.find('\n'), std::string::npos) << shown;
  }
}

TEST(CorvaneCli, SplitAssignment) {
  struct Case {
    const char *arg;
    bool ok;
    const char *node, *param, *value;
    bool has_param;
  };
  // The first '=' ends the name, and the last dot before it parts node from parameter:
  // "config.lan.ip=a=b" gives "config.lan", "ip" and "a=b". Dots in the value do not count.
  // Without '=' the whole argument is a node, so "config.wan" is not split. An empty value is
  // allowed, an empty node or parameter is not.
  const Case cases[] = {
      {"lan.ip=1.2.3.4", true, "lan", "ip", "1.2.3.4", true},
      {"config.lan.ip=a=b", true, "config.lan", "ip", "a=b", true},
      {"lan.ip=", true, "lan", "ip", "", true},
      {"wan", true, "wan", "", "", false},
      {"config.wan", true, "config.wan", "", "", false},
      {"", false, "", "", "", false},
      {"x=1", false, "", "", "", false},
      {".p=1", false, "", "", "", false},
      {"n.=1", false, "", "", "", false},
  };
  for (const Case &c : cases) {
    Assignment a;
    ASSERT_EQ(SplitAssignment(c.arg, &a), c.ok) << c.arg;
    if (!c.ok) continue;
    // Node and parameter are slices with a length, here 10 for "config.lan", while the value runs
    // to the end of the argument and can be compared as a C string.
    EXPECT_EQ(std::string(a.node, a.nodeLength), c.node) << c.arg;
    EXPECT_EQ(std::string(a.param, a.paramLength), c.param) << c.arg;
    EXPECT_STREQ(a.value, c.value) << c.arg;
    EXPECT_EQ(a.hasParam, c.has_param) << c.arg;
  }
}

TEST(CorvaneNames, ResolvesEveryFormOfAnId) {
  struct Case {
    const char *text;
    int id;
  };
  // A number may be decimal or hex and needs no name. A name matches in either case, as the enum
  // name or as the descriptive one, spaces and slashes included.
  const Case modules[] = {
      {"0", 0},
      {"2", 2},
      {"0x84", 132},
      {"0X0a", 10},
      {"255", 255},
      {"9", 9},  // unassigned, still a number
      {"web", 2},
      {"WEB", 2},
      {"eModWeb", 2},
      {"emodweb", 2},
      {"ipc-core", 0},
      {"voip group", 128},
      {"eGrpAllModules", 254},
      {"all modules", 254},
      {"driver manager", 16},
      {"get/set upgrade status", 18},
  };
  for (const Case &c : modules) {
    // Starts outside the valid ids, so a resolver that reports success without setting it cannot
    // pass for the id 0.
    int id = -1;
    std::string error;
    EXPECT_TRUE(ResolveModuleId(c.text, &id, &error))
        << c.text << ": " << error;
    EXPECT_EQ(id, c.id) << c.text;
  }
  // The leading "e" of a command may be left out: "get" and "eGet" are both 1. Code 0 has no name
  // but is still accepted as a number.
  const Case commands[] = {
      {"1", 1},       {"0x7d", 125},   {"eGet", 1},    {"get", 1},
      {"EIPCERR", 7}, {"eMDIO_w", 10}, {"mdio_r", 11}, {"eForsePPPoERoute", 24},
      {"0", 0},
  };
  for (const Case &c : commands) {
    int code = -1;
    std::string error;
    EXPECT_TRUE(ResolveCmdCode(c.text, &code, &error))
        << c.text << ": " << error;
    EXPECT_EQ(code, c.id) << c.text;
  }
  // 256 and 0x100 are one past the last id. "webb" shows that a name must match whole, not just by
  // its beginning.
  for (const char *bad :
       {"", "-1", "256", "0x100", "webb", "unknown ipc mod or group"}) {
    int id = -1;
    std::string error;
    EXPECT_FALSE(ResolveModuleId(bad, &id, &error)) << bad;
  }
  // A lone "e" would leave an empty name once the optional letter is taken off, and that must not
  // match a command.
  for (const char *bad : {"", "256", "unknown ipc command", "e"}) {
    int code = -1;
    std::string error;
    EXPECT_FALSE(ResolveCmdCode(bad, &code, &error)) << bad;
  }
}

// Every assigned name must lead back to its own number, or a name typed on
// the command line would reach another module than the one shown.
TEST(CorvaneNames, EveryTableNameRoundTrips) {
  for (int id = 0; id < 256; ++id) {
    if (!IsAssignedModule(id)) continue;
    int back = -1;
    std::string error;
    // This has to stop the test, since a null name would be passed on to the resolver in the next
    // line.
    ASSERT_NE(ModuleEnumName(id), nullptr) << id;
    EXPECT_TRUE(ResolveModuleId(ModuleEnumName(id), &back, &error));
    EXPECT_EQ(back, id) << ModuleEnumName(id);
    // A label is the name with its number in brackets, so cutting "configd(4)" at the bracket
    // leaves "configd", the form that users see and type back.
    EXPECT_TRUE(ResolveModuleId(
        ModuleLabel(id).substr(0, ModuleLabel(id).find('(')), &back, &error));
    EXPECT_EQ(back, id) << ModuleLabel(id);
  }
  for (int code = 0; code < 256; ++code) {
    if (!IsAssignedCmd(code)) continue;
    int back = -1;
    std::string error;
    std::string name = CmdLabel(code).substr(0, CmdLabel(code).find('('));
    EXPECT_TRUE(ResolveCmdCode(name, &back, &error));
    EXPECT_EQ(back, code) << name;
    // Drops the leading "e", as in "Get" for "eGet". The short form of one command must therefore
    // never equal a name of another.
    EXPECT_TRUE(ResolveCmdCode(name.substr(1), &back, &error));
    EXPECT_EQ(back, code) << name.substr(1);
  }
  EXPECT_EQ(ModuleLabel(4), "configd(4)");
  EXPECT_EQ(ModuleLabel(9), "unknown(9)");
  EXPECT_EQ(CmdLabel(0), "unknown(0)");
}

TEST(CorvaneText, HexInAndOut) {
  std::vector<uint8_t> bytes;
  std::string error;
  // The input mixes the accepted forms: a 0x prefix, both letter cases, and a space, colon, dash
  // or newline between bytes. ToHex gives back plain lowercase digits without separators.
  ASSERT_TRUE(ParseHex("0xDE6f 01:02-0a\n", &bytes, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xDE, 0x6F, 0x01, 0x02, 0x0A}));
  EXPECT_EQ(ToHex(bytes.data(), bytes.size()), "de6f01020a");
  // The vector still holds five bytes from the call above, so this also shows that ParseHex
  // replaces the old content and does not append to it.
  ASSERT_TRUE(ParseHex("", &bytes, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ParseHex("d e", &bytes, &error));  // a byte split in two
  EXPECT_FALSE(ParseHex("0g", &bytes, &error));

  // The zero byte sits in the middle, so both functions must go by the size passed and not stop at
  // a terminator.
  const uint8_t raw[] = {'a', '"', '\\', '\n', 0, 0xFF};
  EXPECT_EQ(EscapeText(raw, sizeof raw), "a\\\"\\\\\\n\\x00\\xff");
  EXPECT_EQ(JsonString(raw, sizeof raw), "\"a\\\"\\\\\\n\\u0000\\u00ff\"");
}

// Valid UTF-8 stays as it is, in JSON and on lines; each byte that is not
// part of valid UTF-8 is escaped on its own, and so are C1 controls on a
// line (a terminal may obey them).
TEST(CorvaneText, Utf8StaysText) {
  struct Case {
    const char *what;
    std::string bytes;
    std::string json;  // without the quotes
    std::string line;
  };
  const Case cases[] = {
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Latin-1", "caf\xe9", "caf\\u00e9", "caf\\xe9"},
      {"overlong", "\xc0\xaf", "\\u00c0\\u00af", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080",
       "\\xf4\\x90\\x80\\x80"},
      {"cut short", "a\xe2\x82", "a\\u00e2\\u0082", "a\\xe2\\x82"},
      {"C1 control", "\xc2\x9b", "\xc2\x9b", "\\xc2\\x9b"},
      {"control and DEL", "\x01\x7f", "\\u0001\\u007f", "\\x01\\x7f"},
  };
  for (const Case &c : cases) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(c.bytes.data());
    EXPECT_EQ(JsonString(b, c.bytes.size()), "\"" + c.json + "\"") << c.what;
    EXPECT_EQ(EscapeText(b, c.bytes.size()), c.line) << c.what;
  }
}

TEST(CorvaneCli, TheSameWordsForTheSameThings) {
  // --timeout is send's wait for a frame, --wait its older name.
  for (const char *opt : {"--timeout", "--wait"}) {
    for (std::vector<std::string> head :
         {std::vector<std::string>{"send"}, {"config", "send"}}) {
      head.insert(head.end(), {"--to", "web", "--cmd", "1", opt, "1.5"});
      if (head[0] == "config") head.push_back("wan");
      auto p = Parse(head);
      ASSERT_TRUE(p->ok) << opt << ": " << p->error;
      EXPECT_DOUBLE_EQ(p->inv.waitSeconds, 1.5) << opt;
    }
  }
  for (const char *opt : {"--data-file", "--file"}) {
    auto p = Parse({"config", "decode", opt, "x"});
    ASSERT_TRUE(p->ok) << p->error;
    EXPECT_STREQ(p->inv.decodeFile, "x");
  }
  auto p = Parse({"monitor", "--from", "web", "--to", "voip group", "--module",
                  "0x05", "--cmd", "set", "--pcap", "x"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_EQ(p->inv.matchFrom, 2);
  EXPECT_EQ(p->inv.to, 128);
  EXPECT_EQ(p->inv.matchModule, 5);
  EXPECT_TRUE(p->inv.matchCmdGiven);
  EXPECT_EQ(p->inv.matchCmd, 2);
  p = Parse({"monitor", "--cmd", "0"});
  ASSERT_TRUE(p->ok) << p->error;
  EXPECT_TRUE(p->inv.matchCmdGiven);
  EXPECT_EQ(p->inv.matchCmd, 0);
  // --watch takes its seconds only when a number follows.
  struct Watch {
    std::vector<std::string> args;
    double seconds;
  };
  const Watch watches[] = {
      {{"status"}, -1},
      {{"status", "--watch"}, 1},
      {{"status", "--watch", "2.5"}, 2.5},
      {{"status", "--watch=0.5", "--json"}, 0.5},
      {{"status", "--watch", "--json"}, 1},
  };
  for (const Watch &w : watches) {
    auto q = Parse(w.args);
    ASSERT_TRUE(q->ok) << q->error;
    EXPECT_DOUBLE_EQ(q->inv.watchSeconds, w.seconds) << w.args.back();
  }
}

}  // namespace
