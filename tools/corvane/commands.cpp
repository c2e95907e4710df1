#include "commands.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "admin.h"
#include "cli.h"
#include "corvane.h"
#include "decode.h"
#include "frame_line.h"
#include "idnames.h"
#include "link.h"
#include "pcap.h"
#include "status.h"
#include "text.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
  stopRequested = 1;
}

// SIGINT and SIGTERM end listen and monitor cleanly; a write on a link or
// pipe that has gone away fails with EPIPE instead of killing the tool.
void SetUpSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int Fail(const std::string &line) {
  fprintf(stderr, "corvane: %s\n", line.c_str());
  return kExitFailed;
}

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes text to standard output now; false when nobody reads it anymore.
bool Emit(const std::string &text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  return fflush(stdout) == 0;
}

size_t BlockLength(const uint8_t *block) {
  uint32_t msg_len = static_cast<uint32_t>(block[4]) << 24 |
                     static_cast<uint32_t>(block[5]) << 16 |
                     static_cast<uint32_t>(block[6]) << 8 | block[7];
  return kFrameHeaderSize + msg_len;
}

std::string BlockLine(void *msg, bool json) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const uint8_t *block = static_cast<const uint8_t *>(msg);
  // tv_usec is 64 bits wide on 32-bit hosts with a 64-bit time_t; it is
  // below 1,000,000 and fits a long everywhere.
  return FormatFrameLine(tv.tv_sec, static_cast<long>(tv.tv_usec), block,
                         BlockLength(block), json);
}

// Takes the next message within `seconds` (0: only what is there). Returns
// nullptr on time-out, a failed link or a stop request, which are looked at
// at least once a second. Whole seconds are waited on the queue itself, so a
// message is taken as soon as it comes; only the last fraction is polled.
void *TakeMessage(double seconds) {
  double deadline = NowSeconds() + seconds;
  for (;;) {
    void *msg = GetMsgFromQueueNoWait();
    if (msg != nullptr) return msg;
    if (stopRequested || !GetModuleLoop()) return nullptr;
    double left = deadline - NowSeconds();
    if (left <= 0) return nullptr;
    if (left >= 1.0) {
      msg = TimedGetMsgFromQueue(1);
      if (msg != nullptr) return msg;
    } else {
      usleep(left > 0.005 ? 5000 : static_cast<useconds_t>(left * 1e6) + 1);
    }
  }
}

bool StartChecked(const Invocation &inv, int as,
                  const std::vector<uint8_t> &groups, std::string *error) {
  if (!CheckRouterBeforeStart(inv.socket_path, inv.admin_path, as, error))
    return false;
  StartLink(inv.socket_path, as, groups, inv.verbose);
  return true;
}

// After a send: with --wait, print the first frame that arrives.
int AwaitAnswer(const Invocation &inv) {
  if (inv.wait_seconds < 0) return kExitOk;
  void *msg = TakeMessage(inv.wait_seconds);
  if (msg == nullptr) {
    if (!GetModuleLoop()) return Fail("the router closed the link");
    char secs[32];
    snprintf(secs, sizeof secs, "%g", inv.wait_seconds);
    return Fail(std::string("no frame arrived within ") + secs + " s");
  }
  bool ok = Emit(BlockLine(msg, inv.json));
  free(msg);
  return ok ? kExitOk : kExitFailed;
}

int RunNames(const Invocation &inv) {
  return Emit(FormatNameTables(inv.json)) ? kExitOk : kExitFailed;
}

int RunSend(const Invocation &inv) {
  std::vector<uint8_t> data;
  std::string error;
  if (!inv.data_file.empty()) {
    if (!ReadWholeFile(inv.data_file, kMaxCommandData, &data, &error))
      return Fail(error);
  } else if (!ParseHex(inv.data_hex, &data, &error)) {
    return Fail("--data: " + error);
  }
  if (data.size() > kMaxCommandData)
    return Fail("the data of a command message holds at most 65535 bytes");
  if (!StartChecked(inv, inv.as, {}, &error)) return Fail(error);

  int rc;
  if (data.empty()) {
    // sendIpcMsg refuses empty data; a command without data still has the
    // layout: code, length 0, closing 0.
    uint8_t payload[4] = {static_cast<uint8_t>(inv.cmd), 0, 0, 0};
    rc = MsgSend(payload, inv.to, sizeof payload);
  } else {
    rc = sendIpcMsg(inv.as, inv.to, inv.cmd, data.data(),
                    static_cast<int>(data.size()));
  }
  int status = rc == 0 ? AwaitAnswer(inv)
                       : Fail("sending to " + ModuleLabel(inv.to) + " failed");
  StopLink();
  return status;
}

int RunConfigSend(const Invocation &inv) {
  struct Entry {
    std::string node, param, value;
    bool has_param;
  };
  std::vector<Entry> entries;
  for (const std::string &arg : inv.assignments) {
    Entry e;
    if (!SplitAssignment(arg, &e.node, &e.param, &e.value, &e.has_param))
      return Fail("'" + EscapeText(arg) +
                  "' is neither NODE.PARAM=VALUE nor NODE");
    if (e.node.size() > 65535 || e.param.size() > 65535 ||
        e.value.size() > 65535)
      return Fail("names and values hold at most 65535 bytes");
    entries.push_back(std::move(e));
  }
  std::string error;
  if (!StartChecked(inv, inv.as, {}, &error)) return Fail(error);

  config_object_t *obj = create_config_object(nullptr);
  int status = kExitOk;
  if (obj == nullptr) {
    status = Fail("out of memory");
  } else {
    obj->initConfig(obj, inv.to, inv.cmd);
    for (const Entry &e : entries) {
      int rc = e.has_param ? obj->addConfig(obj, e.node.c_str(),
                                            e.param.c_str(), e.value.c_str())
                           : obj->addConfig(obj, e.node.c_str(), nullptr, "");
      if (rc != 0) {
        status = Fail("cannot add " + EscapeText(e.node) + " to the tree");
        break;
      }
    }
    if (status == kExitOk) {
      if (obj->sendConfig(obj) != 0)
        status = Fail("sending to " + ModuleLabel(inv.to) + " failed");
      else
        status = AwaitAnswer(inv);
    }
    obj->clearConfig(obj);
    free(obj);
  }
  StopLink();
  return status;
}

int RunConfigDecode(const Invocation &inv) {
  std::vector<uint8_t> payload;
  std::string error;
  if (!inv.decode_file.empty()) {
    if (!ReadWholeFile(inv.decode_file, kMaxMonitorPayload, &payload, &error))
      return Fail(error);
  } else {
    std::string hex = inv.decode_hex;
    if (hex.empty()) {
      std::vector<uint8_t> text;
      if (!ReadWholeFile("-",
                         2 * static_cast<size_t>(kMaxMonitorPayload) + 4096,
                         &text, &error))
        return Fail(error);
      hex.assign(text.begin(), text.end());
    }
    if (!ParseHex(hex, &payload, &error)) return Fail(error);
  }
  if (payload.empty())
    return Fail(
        "no payload to decode (give hex, --file FILE or hex on "
        "standard input)");
  ConfigTree tree;
  if (DecodeConfigPayload(payload.data(), payload.size(), &tree, &error) != 0)
    return Fail("not a configuration payload: " + error);
  std::string out = inv.json ? ConfigTreeJson(tree) + "\n"
                             : "# command " + CmdLabel(tree.command) + "\n" +
                                   ConfigTreeLines(tree);
  return Emit(out) ? kExitOk : kExitFailed;
}

int RunListen(const Invocation &inv) {
  std::string error;
  if (!StartChecked(inv, inv.as, inv.groups, &error)) return Fail(error);
  double deadline =
      inv.timeout_seconds >= 0 ? NowSeconds() + inv.timeout_seconds : -1;
  long seen = 0;
  int status = kExitOk;
  while (!stopRequested && (inv.count < 0 || seen < inv.count)) {
    double slice = 3600;
    if (deadline >= 0) {
      slice = deadline - NowSeconds();
      if (slice <= 0) break;
    }
    void *msg = TakeMessage(slice);
    if (msg == nullptr) {
      if (!GetModuleLoop()) {
        status = Fail("the router closed the link");
        break;
      }
      continue;
    }
    bool ok = Emit(BlockLine(msg, inv.json));
    free(msg);
    ++seen;
    if (!ok) break;
  }
  StopLink();
  return status;
}

int RunMonitor(const Invocation &inv) {
  std::string error;
  int fd = OpenMonitor(inv.admin_path, kRouterCheckTimeoutMs, &error);
  if (fd < 0) return Fail(error);
  PcapWriter pcap;
  bool to_pcap = !inv.pcap_path.empty();
  if (to_pcap && !pcap.Open(inv.pcap_path, &error)) {
    close(fd);
    return Fail(error);
  }
  double deadline =
      inv.timeout_seconds >= 0 ? NowSeconds() + inv.timeout_seconds : -1;
  std::vector<uint8_t> record;
  uint64_t lost_total = 0;
  long seen = 0;
  int status = kExitOk;
  while (!stopRequested && (inv.count < 0 || seen < inv.count)) {
    int wait_ms = -1;
    if (deadline >= 0) {
      double left = deadline - NowSeconds();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    uint8_t head[kMonitorRecordHeaderSize + kFrameHeaderSize];
    int err_no = 0;
    if (!ReadExact(fd, head, sizeof head, wait_ms, &stopRequested, &err_no)) {
      if (err_no == 0)
        status = Fail("the router closed the monitor stream");
      else if (err_no != ETIMEDOUT && err_no != EINTR)
        status = Fail(std::string("reading the monitor stream failed: ") +
                      strerror(err_no));
      break;
    }
    MonitorRecordHead rec;
    if (!DecodeMonitorRecordHead(head, &rec, &error)) {
      status = Fail(error);
      break;
    }
    record.resize(kFrameHeaderSize + rec.msg_len);
    memcpy(record.data(), head + kMonitorRecordHeaderSize, kFrameHeaderSize);
    if (rec.msg_len > 0 && !ReadExact(fd, record.data() + kFrameHeaderSize,
                                      rec.msg_len, 10000, nullptr, &err_no)) {
      status = Fail("the monitor stream ended inside a frame");
      break;
    }
    lost_total += rec.lost;
    bool ok;
    if (to_pcap) {
      ok = pcap.Write(rec.sec, rec.usec, record.data(), record.size(), &error);
      if (!ok) status = Fail(error);
    } else {
      std::string out;
      if (rec.lost > 0) out = FormatLostLine(rec.lost, inv.json);
      out += FormatFrameLine(static_cast<time_t>(rec.sec), rec.usec,
                             record.data(), record.size(), inv.json);
      ok = Emit(out);
    }
    ++seen;
    if (!ok) break;
  }
  close(fd);
  pcap.Close();
  if (to_pcap && lost_total > 0)
    fprintf(stderr,
            "corvane: the router dropped %llu copies for this monitor\n",
            static_cast<unsigned long long>(lost_total));
  return status;
}

int RunStatus(const Invocation &inv) {
  std::string text, error;
  int err_no = 0;
  if (!FetchStatusText(inv.admin_path, 3000, &text, &error, &err_no))
    return Fail(error);
  RouterStatus status;
  if (!ParseStatus(text, &status, &error)) return Fail(error);
  return Emit(inv.json ? FormatStatusJson(status) : FormatStatusText(status))
             ? kExitOk
             : kExitFailed;
}

}  // namespace

int RunCorvane(int argc, const char *const *argv) {
  Invocation inv;
  std::string error;
  if (!ParseCommandLine(argc, argv, getenv("CORVANE_SOCKET"), &inv, &error)) {
    fprintf(stderr, "corvane: %s\n", error.c_str());
    return kExitUsage;
  }
  if (inv.help) return Emit(HelpText(inv.command)) ? kExitOk : kExitFailed;
  SetUpSignals();
  switch (inv.command) {
    case Subcommand::kNames:
      return RunNames(inv);
    case Subcommand::kSend:
      return RunSend(inv);
    case Subcommand::kConfigSend:
      return RunConfigSend(inv);
    case Subcommand::kConfigDecode:
      return RunConfigDecode(inv);
    case Subcommand::kListen:
      return RunListen(inv);
    case Subcommand::kMonitor:
      return RunMonitor(inv);
    case Subcommand::kStatus:
      return RunStatus(inv);
    case Subcommand::kConfig:
    case Subcommand::kNone:
      break;
  }
  fprintf(stderr, "corvane: no command given (see corvane --help)\n");
  return kExitUsage;
}
