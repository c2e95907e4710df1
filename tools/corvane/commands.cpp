#include "commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "admin.h"
#include "cli.h"
#include "corvane.h"
#include "decode.h"
#include "exchange.h"
#include "frame_line.h"
#include "help.h"
#include "idnames.h"
#include "link.h"
#include "monitor.h"
#include "status.h"
#include "text.h"
#include "watch.h"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be the project's version"
#endif
#ifndef CORVANE_DEFAULT_NAMES
#error "CORVANE_DEFAULT_NAMES must be the names file's installed path"
#endif
#ifndef CORVANE_BINDIR
#error "CORVANE_BINDIR must be the folder the tool is installed in"
#endif

namespace {

// The default names file of the prefix the program runs from: the
// configured one where it runs from the configured folder, else
// ../etc/corvane/names beside its own folder (a tree installed with
// another prefix, as the run path to libcorvane allows).
const char *DefaultNamesFile() {
  static const char kBeside[] = "/../etc/corvane/names";
  static char path[4096 + sizeof kBeside];
  ssize_t n = readlink("/proc/self/exe", path, 4096);
  if (n <= 0 || n >= 4096) return CORVANE_DEFAULT_NAMES;
  path[n] = '\0';
  char *slash = strrchr(path, '/');
  *slash = '\0';
  if (strcmp(path, CORVANE_BINDIR) == 0) return CORVANE_DEFAULT_NAMES;
  memcpy(slash, kBeside, sizeof kBeside);
  return path;
}

// How long the router may take to confirm that it handled a frame.
constexpr double kConfirmSeconds = 5;

// The time stamped on the line is the moment of formatting, not of arrival, so call this soon
// after taking a message. msg must hold the header and the full payload length it announces.
void BlockLine(const void *msg, bool json, TextBuffer *out) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  FrameView f = ViewFrame(msg);
  // tv_usec is 64 bits wide on 32-bit hosts with a 64-bit time_t; it is
  // below 1,000,000 and fits a long everywhere.
  FormatFrameLine(tv.tv_sec, static_cast<long>(tv.tv_usec),
                  static_cast<const uint8_t *>(msg),
                  kFrameHeaderSize + f.payloadLength, json, out);
}

// Prints a message block and frees it.
bool EmitBlock(void *msg, bool json) {
  TextBuffer line;
  BlockLine(msg, json, &line);
  // The line has its own copy of the text by now, so the block is released whether or not the
  // output succeeds.
  free(msg);
  return Emit(line);
}

int FailSending(int to) {
  TextBuffer line;
  line.AddFormat("sending to %s failed", ModuleLabel(to).text);
  return Fail(line);
}

// The router's error answer about a frame, in words, on standard error.
int FailWithAnswer(const char *lead, const void *answer) {
  // The answer stays the caller's to free. Its payload needs at least 4 bytes, because
  // DescribeErrorAnswer reads bytes 2 and 3 without a length check.
  TextBuffer line;
  line.Add(lead);
  DescribeErrorAnswer(ViewFrame(answer).payload, &line);
  return Fail(line);
}

// The router drops some frames without an answer, and counts them for the
// sender by reason; and the copies of them it drops at a full queue, one
// for each destination that had no room.
struct DropReason {
  const char *key;
  const char *words;  // "%s" is the destination, "%llu" the count
};
constexpr DropReason kDropReasons[] = {
    {"drop_core", "%s is the router itself and the frame no registration"},
    {"drop_no_member", "%s has no member but the tool"},
    {"drop_to_self", "%s is the tool's own id"},
    {"drop_spoofed", "its source was not the tool's id (to %s)"},
    {"sent_drop_queue_full", "queue full at %s, copies dropped: %llu"},
    {"sent_drop_disconnected",
     "module cut off at %s for a full queue, copies dropped: %llu"},
};

// Once the router has handled the frame (the barrier's answer came): the
// router's counters for the tool's link, which is the tool's own since it
// registered, so any drop counted there is of this frame. Returns kExitOk
// when none is counted or the admin socket cannot be asked (owner-only).
int CheckDropped(const Invocation &inv, int as) {
  TextBuffer text, error;
  int errNo = 0;
  if (!FetchStatusText(inv.adminPath.Str(), kRouterCheckTimeoutMs, &text,
                       &error, &errNo))
    return kExitOk;
  RouterStatus status;
  if (!ParseStatus(text.Str(), &status, &error)) return kExitOk;
  const StatusRecord *self = StatusModule(status, as);
  if (self == nullptr) return kExitOk;
  for (const DropReason &r : kDropReasons) {
    uint64_t count = status.Number(*self, r.key);
    if (count == 0) continue;
    TextBuffer line;
    line.Add("the router dropped the frame: ");
    // Words without "%llu" leave the count unused.
    line.AddFormat(r.words, ModuleLabel(inv.to).text,
                   static_cast<unsigned long long>(count));
    line.AddFormat(" (%s)", r.key);
    return Fail(line);
  }
  return kExitOk;
}

// After a frame numbered seq went out: the router's confirmation that it
// handled it (an error answer or a counted drop fails), then, with --wait,
// the first frame that arrives.
int FinishSend(const Invocation &inv, int as, uint32_t seq) {
  HeldMessages held;
  void *answer = nullptr;
  switch (ConfirmRouted(seq, kConfirmSeconds, &held, &answer, &stopRequested)) {
    case Routed::kDelivered:
      break;
    case Routed::kRefused: {
      int status =
          FailWithAnswer("the router did not deliver the frame: ", answer);
      free(answer);
      return status;
    }
    case Routed::kNoConfirmation: {
      TextBuffer line;
      line.AddFormat("the router did not confirm the frame within %g s",
                     kConfirmSeconds);
      return Fail(line);
    }
    case Routed::kLinkClosed:
      return Fail("the router closed the link");
    case Routed::kStopped:
      return kExitFailed;
    case Routed::kSendFailed:
      return FailSending(eModIpcCore);
    case Routed::kNoMemory:
      return Fail(kOutOfMemory);
  }
  if (CheckDropped(inv, as) != kExitOk) return kExitFailed;
  if (inv.waitSeconds < 0) return kExitOk;
  void *msg = held.Take();
  if (msg == nullptr) msg = TakeMessage(inv.waitSeconds, &stopRequested);
  if (msg == nullptr) {
    if (!GetModuleLoop()) return Fail("the router closed the link");
    TextBuffer line;
    line.AddFormat("no frame arrived within %g s", inv.waitSeconds);
    return Fail(line);
  }
  return EmitBlock(msg, inv.json) ? kExitOk : kExitFailed;
}

// Sends the command message; false when the link did not take it.
bool SendCommand(const Invocation &inv, int as, const TextBuffer &data) {
  if (data.Empty()) {
    // sendIpcMsg refuses empty data; a command without data still has the
    // layout: code, length 0, closing 0.
    uint8_t payload[4] = {static_cast<uint8_t>(inv.cmd), 0, 0, 0};
    // For cmd 7 the bytes are 07 00 00 00, which DecodeCommandPayload reads back as command 7 with
    // no data.
    return MsgSend(payload, inv.to, sizeof payload) == 0;
  }
  return sendIpcMsg(as, inv.to, inv.cmd, data.Bytes(),
                    static_cast<int>(data.Length())) == 0;
}

// A fault of what the command line itself says: wrong usage.
int FailUsage(const char *line) {
  Fail(line);
  return kExitUsage;
}

// The data of send and call, from --data or --data-file.
bool ReadCommandData(const Invocation &inv, TextBuffer *data,
                     TextBuffer *error) {
  // A file takes precedence over hex. With neither option data stays empty, which is valid:
  // SendCommand has its own branch for it.
  if (inv.dataFile != nullptr) {
    if (!ReadWholeFile(inv.dataFile, kMaxCommandData, data, error))
      return false;
  } else if (inv.dataHex != nullptr) {
    // The parser's reason is collected apart so that the option's name can stand in front of it.
    TextBuffer why;
    if (!ParseHex(inv.dataHex, data, &why)) {
      error->Set("--data: ");
      error->Add(why.Str());
      return false;
    }
  }
  // A buffer that ran out of memory must not be sent as if it were complete.
  if (data->Lost()) {
    error->Set(kOutOfMemory);
    return false;
  }
  // ParseHex is given no limit, so --data is checked here: 65535 bytes pass, 65536 do not.
  if (data->Length() > kMaxCommandData) {
    error->Set("the data of a command message holds at most 65535 bytes");
    return false;
  }
  return true;
}

int SendOnLink(const Invocation &inv, int as, void *context) {
  const TextBuffer &data = *static_cast<const TextBuffer *>(context);
  if (!SendCommand(inv, as, data)) return FailSending(inv.to);
  return FinishSend(inv, as, static_cast<uint32_t>(get_last_seq_num()));
}

int RunSend(const Invocation &inv) {
  TextBuffer data, error;
  // Data given on the command line that does not fit is wrong usage; a
  // file that cannot be read or is too large is a failure.
  if (!ReadCommandData(inv, &data, &error))
    return inv.dataFile != nullptr ? Fail(error) : FailUsage(error.Str());
  return RunOnLink(inv, nullptr, 0, SendOnLink, &data, &stopRequested);
}

// The answer to the frame numbered seq: the first frame from the module it
// went to, addressed to the tool, or the router's error answer about it.
int CallOnLink(const Invocation &inv, int as, void *context) {
  const TextBuffer &data = *static_cast<const TextBuffer *>(context);
  if (!SendCommand(inv, as, data)) return FailSending(inv.to);
  uint32_t seq = static_cast<uint32_t>(get_last_seq_num());
  double seconds =
      inv.timeoutSeconds >= 0 ? inv.timeoutSeconds : kDefaultCallTimeoutSeconds;
  // One deadline covers the whole call, so unrelated frames cannot prolong it: with 5 s, a foreign
  // frame after 2 s leaves 3 s for the next wait.
  double deadline = NowSeconds() + seconds;
  for (;;) {
    double left = deadline - NowSeconds();
    void *msg = TakeMessage(left > 0 ? left : 0, &stopRequested);
    if (msg == nullptr) {
      // The order matters: a stop ends quietly, a lost link gets its own message, and a wait that
      // returned early goes round again until the deadline has really passed.
      if (stopRequested) return kExitFailed;
      if (!GetModuleLoop()) return Fail("the router closed the link");
      if (NowSeconds() < deadline) continue;
      TextBuffer line;
      line.AddFormat("no answer from %s within %g s", ModuleLabel(inv.to).text,
                     seconds);
      return Fail(line);
    }
    FrameView f = ViewFrame(msg);
    // This test comes before the match on the source, because in a call to the router itself an
    // error answer would otherwise pass for the reply.
    if (IsErrorAnswer(f, seq)) {
      TextBuffer line;
      // The answer is shown twice, as a frame line on the output and in words as the failure. The
      // line is built while msg is still allocated.
      BlockLine(msg, inv.json, &line);
      int status = FailWithAnswer("the router answered: ", msg);
      free(msg);
      return Emit(line) ? status : kExitFailed;
    }
    // Requiring dst to be the tool's own id keeps out what the module sends to groups or to
    // everyone. EmitBlock frees the message.
    if (f.src == inv.to && f.dst == as)
      return EmitBlock(msg, inv.json) ? kExitOk : kExitFailed;
    free(msg);  // a broadcast, a group frame or another module's
  }
}

int RunCall(const Invocation &inv) {
  TextBuffer data, error;
  if (!ReadCommandData(inv, &data, &error))
    return inv.dataFile != nullptr ? Fail(error) : FailUsage(error.Str());
  return RunOnLink(inv, nullptr, 0, CallOnLink, &data, &stopRequested);
}

int RunNames(const Invocation &inv) {
  TextBuffer out;
  FormatNameTables(inv.json, &out);
  return Emit(out) ? kExitOk : kExitFailed;
}

// Names and values carry 16-bit lengths in the payload, as DecodeConfigPayload reads them, so this
// is the longest text one can hold.
constexpr size_t kMaxConfigText = 65535;

int ConfigSendOnLink(const Invocation &inv, int as, void *) {
  config_object_t *obj = create_config_object(nullptr);
  if (obj == nullptr) return Fail(kOutOfMemory);
  obj->initConfig(obj, inv.to, inv.cmd);
  int status = kExitOk;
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
    int rc = a.hasParam ? obj->addConfig(obj, node.Str(), param.Str(), a.value)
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
    if (obj->sendConfig(obj) != 0)
      status = FailSending(inv.to);
    else
      status = FinishSend(inv, as, static_cast<uint32_t>(get_last_seq_num()));
  }
  obj->clearConfig(obj);
  free(obj);
  return status;
}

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
      return FailUsage("names and values hold at most 65535 bytes");
  }
  return RunOnLink(inv, nullptr, 0, ConfigSendOnLink, nullptr, &stopRequested);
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
        "no payload to decode (give hex, --data-file FILE or hex on "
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

int ListenOnLink(const Invocation &inv, int as, void *) {
  // An id the tool chose (no --as) is said once, on standard error, and in
  // the first JSON record.
  bool named = inv.asGiven;
  if (!named)
    fprintf(stderr, "corvane: listening as %s\n", ModuleLabel(as).text);
  double deadline =
      inv.timeoutSeconds >= 0 ? NowSeconds() + inv.timeoutSeconds : -1;
  long seen = 0;
  while (!stopRequested && (inv.count < 0 || seen < inv.count)) {
    double slice = 3600;
    if (deadline >= 0) {
      slice = deadline - NowSeconds();
      if (slice <= 0) break;
    }
    void *msg = TakeMessage(slice, &stopRequested);
    if (msg == nullptr) {
      if (!GetModuleLoop()) return Fail("the router closed the link");
      continue;
    }
    ++seen;
    TextBuffer line;
    BlockLine(msg, inv.json, &line);
    free(msg);
    if (inv.json && !named && line.Length() > 2) {
      line.Truncate(line.Length() - 2);  // the closing "}\n"
      line.AddFormat(",\"as\":%d,\"as_name\":", as);
      AppendModuleNameJson(&line, as);
      line.Add("}\n");
    }
    named = true;
    // A closed output ends the listener; a line lost for memory fails it.
    if (!Emit(line)) return line.Lost() ? kExitFailed : kExitOk;
  }
  return kExitOk;
}

int RunListen(const Invocation &inv) {
  return RunOnLink(inv, inv.groups.items, inv.groups.Size(), ListenOnLink,
                   nullptr, &stopRequested);
}

// How often wait asks the router again.
constexpr useconds_t kWaitPollUs = 20000;

// The modules of inv.modules not yet registered or still held, as labels
// ("configd(4) (held)"); empty when all are ready.
void NotReady(const Invocation &inv, const RouterStatus &status,
              TextBuffer *out) {
  for (uint8_t id : inv.modules) {
    const StatusRecord *m = StatusModule(status, id);
    if (m != nullptr && status.Number(*m, CORVANE_STATUS_HELD) == 0) continue;
    if (!out->Empty()) out->Add(", ");
    out->Add(ModuleLabel(id).text);
    if (m != nullptr) out->Add(" (held)");
  }
}

// A router that is not there yet: its admin socket missing or nobody
// listening on it, as while it starts.
bool RouterNotYetUp(int errNo) {
  return errNo == ENOENT || errNo == ECONNREFUSED;
}

int RunWait(const Invocation &inv) {
  double seconds =
      inv.timeoutSeconds >= 0 ? inv.timeoutSeconds : kDefaultWaitTimeoutSeconds;
  double deadline = NowSeconds() + seconds;
  TextBuffer missing, absent;
  for (;;) {
    TextBuffer text, error;
    int errNo = 0;
    missing.Clear();
    absent.Clear();
    if (FetchStatusText(inv.adminPath.Str(), kRouterCheckTimeoutMs, &text,
                        &error, &errNo)) {
      RouterStatus status;
      if (!ParseStatus(text.Str(), &status, &error)) return Fail(error);
      NotReady(inv, status, &missing);
      if (missing.Empty() && !missing.Lost()) return kExitOk;
    } else if (RouterNotYetUp(errNo)) {
      // Boot scripts start the tool and the router together: within the
      // time-out, the router is waited for as the modules are.
      absent.Set(error.Str());
    } else {
      return Fail(error);
    }
    if (stopRequested || NowSeconds() >= deadline) break;
    usleep(kWaitPollUs);
  }
  TextBuffer line;
  line.AddFormat("not ready within %g s: ", seconds);
  if (!absent.Empty()) {
    line.Add(absent.Str());
  } else {
    line.Add(missing.Str());
  }
  return Fail(line);
}

}  // namespace

int RunCorvane(int argc, const char *const *argv) {
  Invocation inv;
  TextBuffer error;
  ParseEnvironment env{getenv("CORVANE_SOCKET"), getenv("CORVANE_NAMES"),
                       DefaultNamesFile()};
  if (!ParseCommandLine(argc, argv, env, &inv, &error)) {
    fprintf(stderr, "corvane: %s\n", error.Lost() ? kOutOfMemory : error.Str());
    return kExitUsage;
  }
  if (inv.help) return Emit(HelpText(inv.command)) ? kExitOk : kExitFailed;
  if (inv.version)
    return Emit("corvane " CORVANE_VERSION "\n") ? kExitOk : kExitFailed;
  SetUpSignals();
  switch (inv.command) {
    case Subcommand::kNames:
      return RunNames(inv);
    case Subcommand::kSend:
      return RunSend(inv);
    case Subcommand::kCall:
      return RunCall(inv);
    case Subcommand::kConfigSend:
      return RunConfigSend(inv);
    case Subcommand::kConfigDecode:
      return RunConfigDecode(inv);
    case Subcommand::kListen:
      return RunListen(inv);
    case Subcommand::kMonitor:
      return RunMonitor(inv);
    case Subcommand::kStatus:
      return RunStatusCommand(inv);
    case Subcommand::kWait:
      return RunWait(inv);
    case Subcommand::kConfig:
    case Subcommand::kNone:
      break;
  }
  fprintf(stderr, "corvane: no command given (see corvane --help)\n");
  return kExitUsage;
}
