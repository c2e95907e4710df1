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
#include "help.h"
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

int Fail(const char *line) {
  fprintf(stderr, "corvane: %s\n", line);
  return kExitFailed;
}

int Fail(const TextBuffer &line) {
  return Fail(line.Lost() ? kOutOfMemory : line.Str());
}

double NowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes text to standard output now; false when nobody reads it anymore or
// the text could not be built whole.
bool Emit(const TextBuffer &text) {
  if (text.Lost()) {
    Fail(kOutOfMemory);
    return false;
  }
  if (fwrite(text.Str(), 1, text.Length(), stdout) != text.Length())
    return false;
  return fflush(stdout) == 0;
}

bool Emit(const char *text) {
  size_t length = strlen(text);
  if (fwrite(text, 1, length, stdout) != length) return false;
  return fflush(stdout) == 0;
}

size_t BlockLength(const uint8_t *block) {
  uint32_t msgLen = static_cast<uint32_t>(block[4]) << 24 |
                    static_cast<uint32_t>(block[5]) << 16 |
                    static_cast<uint32_t>(block[6]) << 8 | block[7];
  return kFrameHeaderSize + msgLen;
}

void BlockLine(const void *msg, bool json, TextBuffer *out) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const uint8_t *block = static_cast<const uint8_t *>(msg);
  // tv_usec is 64 bits wide on 32-bit hosts with a 64-bit time_t; it is
  // below 1,000,000 and fits a long everywhere.
  FormatFrameLine(tv.tv_sec, static_cast<long>(tv.tv_usec), block,
                  BlockLength(block), json, out);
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

bool StartChecked(const Invocation &inv, const uint8_t *groups,
                  size_t groupCount, TextBuffer *error) {
  if (!CheckRouterBeforeStart(inv.socketPath, inv.adminPath.Str(), inv.as,
                              error))
    return false;
  StartLink(inv.socketPath, inv.as, groups, groupCount, inv.verbose);
  return true;
}

// After a send: with --wait, print the first frame that arrives.
int AwaitAnswer(const Invocation &inv) {
  if (inv.waitSeconds < 0) return kExitOk;
  void *msg = TakeMessage(inv.waitSeconds);
  if (msg == nullptr) {
    if (!GetModuleLoop()) return Fail("the router closed the link");
    TextBuffer line;
    line.AddFormat("no frame arrived within %g s", inv.waitSeconds);
    return Fail(line);
  }
  TextBuffer line;
  BlockLine(msg, inv.json, &line);
  free(msg);
  return Emit(line) ? kExitOk : kExitFailed;
}

int RunNames(const Invocation &inv) {
  TextBuffer out;
  FormatNameTables(inv.json, &out);
  return Emit(out) ? kExitOk : kExitFailed;
}

int RunSend(const Invocation &inv) {
  TextBuffer data, error;
  if (inv.dataFile != nullptr) {
    if (!ReadWholeFile(inv.dataFile, kMaxCommandData, &data, &error))
      return Fail(error);
  } else if (inv.dataHex != nullptr) {
    TextBuffer why;
    if (!ParseHex(inv.dataHex, &data, &why)) {
      error.Set("--data: ");
      error.Add(why.Str());
      return Fail(error);
    }
  }
  if (data.Lost()) return Fail(kOutOfMemory);
  if (data.Length() > kMaxCommandData)
    return Fail("the data of a command message holds at most 65535 bytes");
  if (!StartChecked(inv, nullptr, 0, &error)) return Fail(error);

  int rc;
  if (data.Empty()) {
    // sendIpcMsg refuses empty data; a command without data still has the
    // layout: code, length 0, closing 0.
    uint8_t payload[4] = {static_cast<uint8_t>(inv.cmd), 0, 0, 0};
    rc = MsgSend(payload, inv.to, sizeof payload);
  } else {
    rc = sendIpcMsg(inv.as, inv.to, inv.cmd, data.Bytes(),
                    static_cast<int>(data.Length()));
  }
  int status;
  if (rc == 0) {
    status = AwaitAnswer(inv);
  } else {
    error.Set("");
    error.AddFormat("sending to %s failed", ModuleLabel(inv.to).text);
    status = Fail(error);
  }
  StopLink();
  return status;
}

constexpr size_t kMaxConfigText = 65535;

int RunConfigSend(const Invocation &inv) {
  for (const char *arg : inv.assignments) {
    Assignment a;
    if (!SplitAssignment(arg, &a)) {
      TextBuffer line;
      line.Add("'");
      AppendEscaped(&line, arg);
      line.Add("' is neither NODE.PARAM=VALUE nor NODE");
      return Fail(line);
    }
    if (a.nodeLength > kMaxConfigText || a.paramLength > kMaxConfigText ||
        strlen(a.value) > kMaxConfigText)
      return Fail("names and values hold at most 65535 bytes");
  }
  TextBuffer error;
  if (!StartChecked(inv, nullptr, 0, &error)) return Fail(error);

  config_object_t *obj = create_config_object(nullptr);
  int status = kExitOk;
  if (obj == nullptr) {
    status = Fail(kOutOfMemory);
  } else {
    obj->initConfig(obj, inv.to, inv.cmd);
    for (const char *arg : inv.assignments) {
      Assignment a;
      SplitAssignment(arg, &a);
      TextBuffer node, param;
      node.Add(a.node, a.nodeLength);
      param.Add(a.param, a.paramLength);
      if (node.Lost() || param.Lost()) {
        status = Fail(kOutOfMemory);
        break;
      }
      int rc = a.hasParam
                   ? obj->addConfig(obj, node.Str(), param.Str(), a.value)
                   : obj->addConfig(obj, node.Str(), nullptr, "");
      if (rc != 0) {
        TextBuffer line;
        line.Add("cannot add ");
        AppendEscaped(&line, node.Str());
        line.Add(" to the tree");
        status = Fail(line);
        break;
      }
    }
    if (status == kExitOk) {
      if (obj->sendConfig(obj) != 0) {
        error.Set("");
        error.AddFormat("sending to %s failed", ModuleLabel(inv.to).text);
        status = Fail(error);
      } else {
        status = AwaitAnswer(inv);
      }
    }
    obj->clearConfig(obj);
    free(obj);
  }
  StopLink();
  return status;
}

int RunConfigDecode(const Invocation &inv) {
  TextBuffer payload, error;
  if (inv.decodeFile != nullptr) {
    if (!ReadWholeFile(inv.decodeFile, kMaxMonitorPayload, &payload, &error))
      return Fail(error);
  } else {
    TextBuffer stdinHex;
    const TextBuffer *hex = &inv.decodeHex;
    if (hex->Empty()) {
      if (!ReadWholeFile("-",
                         2 * static_cast<size_t>(kMaxMonitorPayload) + 4096,
                         &stdinHex, &error))
        return Fail(error);
      hex = &stdinHex;
    }
    if (!ParseHex(hex->Str(), hex->Length(), &payload, &error))
      return Fail(error);
  }
  if (payload.Lost()) return Fail(kOutOfMemory);
  if (payload.Empty())
    return Fail(
        "no payload to decode (give hex, --file FILE or hex on "
        "standard input)");
  ConfigTree tree;
  if (DecodeConfigPayload(payload.Bytes(), payload.Length(), &tree, &error) !=
      0) {
    TextBuffer line;
    line.Add("not a configuration payload: ");
    line.Add(error.Str());
    return Fail(line);
  }
  TextBuffer out;
  if (inv.json) {
    ConfigTreeJson(tree, &out);
    out.AddChar('\n');
  } else {
    out.AddFormat("# command %s\n", CmdLabel(tree.command).text);
    ConfigTreeLines(tree, &out);
  }
  return Emit(out) ? kExitOk : kExitFailed;
}

int RunListen(const Invocation &inv) {
  TextBuffer error;
  if (!StartChecked(inv, inv.groups.items, inv.groups.Size(), &error))
    return Fail(error);
  double deadline =
      inv.timeoutSeconds >= 0 ? NowSeconds() + inv.timeoutSeconds : -1;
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
    TextBuffer line;
    BlockLine(msg, inv.json, &line);
    free(msg);
    bool ok = Emit(line);
    ++seen;
    if (!ok) break;
  }
  StopLink();
  return status;
}

int RunMonitor(const Invocation &inv) {
  TextBuffer error;
  int fd = OpenMonitor(inv.adminPath.Str(), kRouterCheckTimeoutMs, &error);
  if (fd < 0) return Fail(error);
  PcapWriter pcap;
  bool toPcap = inv.pcapPath != nullptr;
  if (toPcap && !pcap.Open(inv.pcapPath, &error)) {
    close(fd);
    return Fail(error);
  }
  double deadline =
      inv.timeoutSeconds >= 0 ? NowSeconds() + inv.timeoutSeconds : -1;
  uint8_t *record = nullptr;
  size_t recordCapacity = 0;
  uint64_t lostTotal = 0;
  long seen = 0;
  int status = kExitOk;
  while (!stopRequested && (inv.count < 0 || seen < inv.count)) {
    int waitMs = -1;
    if (deadline >= 0) {
      double left = deadline - NowSeconds();
      if (left <= 0) break;
      waitMs = static_cast<int>(left * 1000) + 1;
    }
    uint8_t head[kMonitorRecordHeaderSize + kFrameHeaderSize];
    int errNo = 0;
    if (!ReadExact(fd, head, sizeof head, waitMs, &stopRequested, &errNo)) {
      if (errNo == 0) {
        status = Fail("the router closed the monitor stream");
      } else if (errNo != ETIMEDOUT && errNo != EINTR) {
        error.Set("reading the monitor stream failed: ");
        error.Add(strerror(errNo));
        status = Fail(error);
      }
      break;
    }
    MonitorRecordHead rec;
    if (!DecodeMonitorRecordHead(head, &rec, &error)) {
      status = Fail(error);
      break;
    }
    size_t recordLength = kFrameHeaderSize + rec.msgLen;
    if (recordLength > recordCapacity) {
      uint8_t *grown = static_cast<uint8_t *>(realloc(record, recordLength));
      if (grown == nullptr) {
        status = Fail(kOutOfMemory);
        break;
      }
      record = grown;
      recordCapacity = recordLength;
    }
    memcpy(record, head + kMonitorRecordHeaderSize, kFrameHeaderSize);
    if (rec.msgLen > 0 && !ReadExact(fd, record + kFrameHeaderSize, rec.msgLen,
                                     10000, nullptr, &errNo)) {
      status = Fail("the monitor stream ended inside a frame");
      break;
    }
    lostTotal += rec.lost;
    bool ok;
    if (toPcap) {
      ok = pcap.Write(rec.sec, rec.usec, record, recordLength, &error);
      if (!ok) status = Fail(error);
    } else {
      TextBuffer out;
      if (rec.lost > 0) FormatLostLine(rec.lost, inv.json, &out);
      FormatFrameLine(static_cast<time_t>(rec.sec), rec.usec, record,
                      recordLength, inv.json, &out);
      ok = Emit(out);
    }
    ++seen;
    if (!ok) break;
  }
  free(record);
  close(fd);
  pcap.Close();
  if (toPcap && lostTotal > 0)
    fprintf(stderr,
            "corvane: the router dropped %llu copies for this monitor\n",
            static_cast<unsigned long long>(lostTotal));
  return status;
}

int RunStatus(const Invocation &inv) {
  TextBuffer text, error;
  int errNo = 0;
  if (!FetchStatusText(inv.adminPath.Str(), 3000, &text, &error, &errNo))
    return Fail(error);
  RouterStatus status;
  if (!ParseStatus(text.Str(), &status, &error)) return Fail(error);
  TextBuffer out;
  if (inv.json)
    FormatStatusJson(status, &out);
  else
    FormatStatusText(status, &out);
  return Emit(out) ? kExitOk : kExitFailed;
}

}  // namespace

int RunCorvane(int argc, const char *const *argv) {
  Invocation inv;
  TextBuffer error;
  if (!ParseCommandLine(argc, argv, getenv("CORVANE_SOCKET"), &inv, &error)) {
    fprintf(stderr, "corvane: %s\n", error.Lost() ? kOutOfMemory : error.Str());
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
