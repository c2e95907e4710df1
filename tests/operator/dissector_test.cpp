// The Wireshark dissector read by tshark: a capture that `corvane monitor
// --pcap` takes of live traffic through rareroz, decoded field by field and
// line by line; and written captures of damaged and cut frames, which must
// be marked, classified as a receiving module would, and never end in a
// Lua error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "tool/tool_harness.h"

#ifndef CORVANE_DISSECTOR
#error "CORVANE_DISSECTOR must name the generated dissector"
#endif

namespace {

using rztest::Bytes;
using rztest::Frame;
using rztest::RawClient;
using rztest::RouterProcess;
using rztest::TempDir;
using tooltest::ToolProcess;
using tooltest::ToolResult;
using tooltest::WaitUntil;

bool HaveTshark() {
  return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Runs tshark on a capture with the dissector, in a home and configuration
// folder of its own (no personal preferences or plugins), reading the file
// only. Returns standard output; *err gets standard error.
std::string Tshark(const TempDir &dir, const std::string &pcap,
                   const std::string &args, std::string *err,
                   const std::string &namesFile = "") {
  std::string home = dir.File("home");
  std::string cmd = "mkdir -p '" + home + "' && CORVANE_NAMES='" + namesFile +
                    "' HOME='" + home + "' WIRESHARK_CONFIG_DIR='" + home +
                    "' tshark -n -r '" + pcap + "' -X lua_script:'" +
                    CORVANE_DISSECTOR + "' " + args + " >'" +
                    dir.File("tshark.out") + "' 2>'" + dir.File("tshark.err") +
                    "' </dev/null";
  int rc = system(cmd.c_str());
  *err = rztest::ReadFile(dir.File("tshark.err"));
  EXPECT_EQ(rc, 0) << cmd << "\n" << *err;
  return rztest::ReadFile(dir.File("tshark.out"));
}

// What tshark says on standard error besides its warning about root.
std::string Complaints(const std::string &err) {
  std::string out;
  size_t pos = 0;
  while (pos < err.size()) {
    size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line.find("Running as user") != std::string::npos)
      continue;
    out += line + "\n";
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Be16(size_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes Text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// A configuration payload: command byte, nodes, closing 0.
Bytes ConfigPayload(
    uint8_t command,
    const std::vector<std::pair<
        std::string, std::vector<std::pair<std::string, std::string>>>>
        &nodes) {
  Bytes p = {command};
  for (const auto &node : nodes) {
    p = Concat({p, Be16(node.first.size()), Text(node.first),
                Be16(node.second.size())});
    for (const auto &param : node.second)
      p = Concat({p, Be16(param.first.size()), Text(param.first),
                  Be16(param.second.size()), Text(param.second)});
  }
  p.push_back(0);
  return p;
}

class DissectorLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(router_.Start()) << router_.Log();
  }
  int MonitorsAttached() const {
    std::string log = router_.Log();
    int n = 0;
    for (size_t p = 0;
         (p = log.find("monitor attached", p)) != std::string::npos; ++p)
      ++n;
    return n;
  }

  TempDir dir_;
  RouterProcess router_{dir_};
};

// Registrations (joined and refused), a command, a configuration tree, a
// frame to an absent module and a damaged configuration payload, captured
// live and decoded; each registration reply names its request's frame, the
// error answer to a routed frame (with the same seq as a request) none.
TEST_F(DissectorLive, DecodesACaptureOfLiveTraffic) {
  RawClient configd(router_.socket());
  ASSERT_EQ(configd.Register(eModConfigd, eGrpConfig),
            rztest::ReplyOk(eModConfigd, 0));

  std::string pcap = dir_.File("bus.pcap");
  ToolProcess monitor(dir_.path(), "monitor");
  monitor.Start({"--socket", router_.socket(), "monitor", "--pcap", pcap,
                 "--count", "8", "--timeout", "30"});
  ASSERT_TRUE(WaitUntil([&] { return MonitorsAttached() == 1; }))
      << router_.Log();

  RawClient snmp(router_.socket());
  ASSERT_EQ(snmp.Register(eModSnmp, eGrpSnmp, 7), rztest::ReplyOk(eModSnmp, 7));
  const Bytes command = {eGet, 0x00, 0x02, 'h', 'i', 0x00};
  const Bytes config = ConfigPayload(
      eSet, {{"lan", {{"ip", "1.2.3.4"}, {"mask", ""}}}, {"wan", {}}});
  // The node "lan" announces five parameters and the payload ends inside
  // the first one's value length.
  const Bytes damaged = {eSet, 0x00, 0x03, 'l',  'a', 'n',
                         0x00, 0x05, 0x00, 0x02, 'i', 'p'};
  ASSERT_TRUE(snmp.Send(Frame(eModSnmp, eModConfigd, command, 8)));
  ASSERT_TRUE(snmp.Send(Frame(eModSnmp, eModConfigd, config, 9)));
  ASSERT_EQ(configd.Read(), Frame(eModSnmp, eModConfigd, command, 8));
  ASSERT_EQ(configd.Read(), Frame(eModSnmp, eModConfigd, config, 9));
  ASSERT_TRUE(snmp.Send(Frame(eModSnmp, 20, command, 7)));
  ASSERT_EQ(snmp.Read(), rztest::ReplyErr(eModSnmp, 7, eErrModuleNotFound, 20));
  ASSERT_TRUE(snmp.Send(Frame(eModSnmp, eModConfigd, damaged, 11)));
  ASSERT_EQ(configd.Read(), Frame(eModSnmp, eModConfigd, damaged, 11));
  // An id from the group range cannot register as a module.
  RawClient bad(router_.socket());
  Bytes refusal = bad.Register(eGrpVoip, eGrpVoip, 12);
  ASSERT_EQ(refusal.size(), 16u);
  EXPECT_EQ(refusal[12], eIpcErr);
  EXPECT_EQ(static_cast<int8_t>(refusal[14]), eErrBadId);

  ToolResult m = monitor.Wait(20000);
  ASSERT_EQ(m.status, 0) << m.err;

  std::string err;
  std::string fields = Tshark(
      dir_, pcap,
      "-T fields -e corvane.magic -e corvane.src -e corvane.dst -e "
      "corvane.len -e corvane.seq -e corvane.kind -e corvane.cmd -e "
      "corvane.reg.group -e corvane.err.code -e corvane.err.id -e "
      "corvane.config.node -e corvane.config.count -e corvane.config.param "
      "-e corvane.config.value -e _ws.expert.message -e "
      "corvane.reg.request_in",
      &err);
  EXPECT_EQ(Complaints(err), "");
  EXPECT_EQ(fields,
            "0xde6f\t3\t0\t2\t7\tregister\t\t130\t\t\t\t\t\t\t\t\n"
            "0xde6f\t0\t3\t2\t7\tregistered\t\t\t\t\t\t\t\t\t\t1\n"
            "0xde6f\t3\t4\t6\t8\tcmd\t1\t\t\t\t\t\t\t\t\t\n"
            "0xde6f\t3\t4\t37\t9\tconfig\t2\t\t\t\tlan,wan\t2,0\tip,mask\t"
            "1.2.3.4,\t\t\n"
            "0xde6f\t0\t3\t4\t7\terror\t7\t\t-3\t20\t\t\t\t\t\t\n"
            "0xde6f\t3\t4\t12\t11\traw\t2\t\t\t\tlan\t5\t\t\t"
            "the payload ends inside the value length of parameter 0\t\n"
            "0xde6f\t128\t0\t2\t12\tregister\t\t128\t\t\t\t\t\t\t\t\n"
            "0xde6f\t0\t128\t4\t12\terror\t7\t\t-5\t128\t\t\t\t\t\t7\n");

  // The summary lines name modules, groups, commands and errors as the
  // library does.
  std::string lines = Tshark(dir_, pcap, "-T fields -e _ws.col.Info", &err);
  EXPECT_EQ(lines,
            "snmp(3) -> ipc-core(0) register group=snmp group(130)\n"
            "ipc-core(0) -> snmp(3) registered\n"
            "snmp(3) -> configd(4) eGet(1) data(2)\n"
            "snmp(3) -> configd(4) eSet(2) config nodes=2\n"
            "ipc-core(0) -> snmp(3) error eErrModuleNotFound id=unknown(20)\n"
            "snmp(3) -> configd(4) eSet(2) raw len=12\n"
            "voip group(128) -> ipc-core(0) register group=voip group(128)\n"
            "ipc-core(0) -> voip group(128) error eErrBadId id=voip "
            "group(128)\n");
}

// A capture written by the test: one record per frame, in the layout
// `corvane monitor --pcap` writes (big-endian, microseconds, USER0).
class PcapFile {
 public:
  void Add(const Bytes &frame, size_t captured, size_t original) {
    Bytes rec = Concat({Be32(0), Be32(0), Be32(static_cast<uint32_t>(captured)),
                        Be32(static_cast<uint32_t>(original))});
    rec.insert(rec.end(), frame.begin(),
               frame.begin() + static_cast<long>(captured));
    records_ = Concat({records_, rec});
  }
  void Add(const Bytes &frame) { Add(frame, frame.size(), frame.size()); }
  bool Write(const std::string &path) const {
    Bytes file = Concat({Be32(0xA1B2C3D4u),
                         {0, 2, 0, 4},
                         Be32(0),
                         Be32(0),
                         Be32(65535),
                         Be32(147),
                         records_});
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    return fclose(f) == 0 && ok;
  }

 private:
  static Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  }
  Bytes records_;
};

// The kind a receiving module gives a payload from a module: a command
// message when its length field and closing byte fit, else a configuration
// payload when the library's own parser accepts it, else raw.
std::string ModuleView(const Bytes &payload) {
  size_t n = payload.size();
  if (n == 0) return "empty";
  if (n >= 4 && ((payload[1] << 8) | payload[2]) == int((n - 4) % 65536) &&
      payload[n - 1] == 0)
    return "cmd";
  config_object_t obj;
  create_config_object(&obj);
  int rc = obj.parseConfig(&obj, payload.data(), static_cast<int>(n));
  obj.clearConfig(&obj);
  return rc == 0 ? "config" : "raw";
}

TEST(DissectorFiles, DamagedFramesAreMarkedWithoutLuaErrors) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  const Bytes good = Frame(eModWeb, eModConfigd, {eGet, 0x00, 0x00, 0x00}, 1);
  Bytes badMagic = good;
  badMagic[1] = 0x6E;
  Bytes longer = Frame(eModWeb, eModConfigd, {eGet, 0x00, 0x00, 0x00}, 2);
  longer[7] = 9;  // msg_len 9, four payload bytes in the record
  const Bytes big = Frame(eModWeb, eModConfigd,
                          ConfigPayload(eSet, {{"n", {{"p", "value"}}}}), 3);

  struct Case {
    const char *what;
    Bytes frame;
    size_t captured, original;
    std::string expected;  // kind, then the expert messages
  };
  const Case cases[] = {
      {"whole frame", good, good.size(), good.size(), "cmd\t"},
      {"the largest cut header", good, 11, 11,
       "\ta frame header has 12 bytes, the record holds 11"},
      {"a header alone", Frame(1, 2, {}, 0), 12, 12, "empty\t"},
      {"wrong magic", badMagic, badMagic.size(), badMagic.size(),
       "cmd\tthe magic bytes are not de 6f"},
      {"msg_len past the frame", longer, longer.size(), longer.size(),
       "\tmsg_len 9 but the record's frame holds 4 payload bytes,"
       "5 payload bytes are not in the capture"},
      {"cut by the snap length", big, 14, big.size(),
       "\t" + std::to_string(big.size() - 14) +
           " payload bytes are not in "
           "the capture"},
  };
  PcapFile file;
  for (const Case &c : cases) file.Add(c.frame, c.captured, c.original);
  std::string pcap = dir.File("damaged.pcap");
  ASSERT_TRUE(file.Write(pcap));
  std::string err;
  std::string out = Tshark(
      dir, pcap, "-T fields -e corvane.kind -e _ws.expert.message", &err);
  EXPECT_EQ(Complaints(err), "");
  std::string expected;
  for (const Case &c : cases) expected += c.expected + "\n";
  EXPECT_EQ(out, expected);
}

// Ids that the library leaves unnamed take the names of the names file
// that CORVANE_NAMES names; its bad lines and taken names are left out, as
// the tool leaves them out.
TEST(DissectorFiles, NamesFromTheNamesFile) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  std::string names = dir.File("names");
  FILE *f = fopen(names.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("50 echod # the echo daemon\n51 web\n0x34 lab net\n53 9x\n", f);
  fclose(f);
  PcapFile file;
  const Bytes frames[] = {
      Frame(50, 52, {eGet, 0x00, 0x00, 0x00}, 1),
      Frame(51, 53, {eGet, 0x00, 0x00, 0x00}, 2),
      Frame(eModWeb, 50, {eGet, 0x00, 0x00, 0x00}, 3),
  };
  for (const Bytes &frame : frames) file.Add(frame, frame.size(), frame.size());
  std::string pcap = dir.File("names.pcap");
  ASSERT_TRUE(file.Write(pcap));
  std::string err;
  std::string named =
      Tshark(dir, pcap, "-T fields -e _ws.col.Info", &err, names);
  EXPECT_EQ(Complaints(err), "");
  std::string bare =
      Tshark(dir, pcap, "-T fields -e _ws.col.Info", &err, dir.File("none"));
  std::vector<std::string> expected = {"echod(50) -> lab net(52)",
                                       "unknown(51) -> unknown(53)",
                                       "web(2) -> echod(50)"};
  std::istringstream lines(named), bareLines(bare);
  std::string line;
  for (const std::string &e : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind(e, 0), 0u) << line;
    ASSERT_TRUE(std::getline(bareLines, line));
    EXPECT_EQ(line.find("echod"), std::string::npos) << line;
  }
}

// Every prefix of a configuration payload, and every payload with one byte
// changed, sent between two modules: the dissector agrees with the library
// on what a receiving module makes of it, and never fails.
TEST(DissectorFiles, PayloadKindsAgreeWithTheLibrary) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  const Bytes config = ConfigPayload(
      eSet, {{"lan", {{"ip", "10.0.0.1"}, {"x", ""}}}, {"wan", {}}});
  std::vector<Bytes> payloads;
  for (size_t n = 1; n <= config.size(); ++n)
    payloads.emplace_back(config.begin(),
                          config.begin() + static_cast<long>(n));
  for (size_t i = 1; i < config.size(); ++i)
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xFF}}) {
      Bytes p = config;
      p[i] = v;
      payloads.push_back(p);
    }
  PcapFile file;
  std::string expected;
  for (const Bytes &p : payloads) {
    file.Add(Frame(eModWeb, eModConfigd, p, 0));
    expected += ModuleView(p) + "\n";
  }
  std::string pcap = dir.File("payloads.pcap");
  ASSERT_TRUE(file.Write(pcap));
  std::string err;
  std::string out = Tshark(dir, pcap, "-T fields -e corvane.kind", &err);
  EXPECT_EQ(Complaints(err), "");
  EXPECT_EQ(out, expected);
  EXPECT_EQ(out.find("Lua"), std::string::npos);
  std::string text = Tshark(dir, pcap, "-V", &err);
  EXPECT_EQ(text.find("Lua Error"), std::string::npos) << text;
}

}  // namespace
