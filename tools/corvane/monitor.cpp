#include "monitor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "admin.h"
#include "frame_line.h"
#include "link.h"
#include "pcap.h"
#include "program.h"
#include "status.h"

namespace {

// A record's body (frame or event text), grown to the largest one seen.
class RecordBuffer {
 public:
  RecordBuffer() : data_(nullptr), capacity_(0) {}
  ~RecordBuffer() { free(data_); }
  RecordBuffer(const RecordBuffer &) = delete;
  RecordBuffer &operator=(const RecordBuffer &) = delete;

  uint8_t *Room(size_t length) {
    if (length > capacity_) {
      uint8_t *grown = static_cast<uint8_t *>(realloc(data_, length));
      if (grown == nullptr) return nullptr;
      data_ = grown;
      capacity_ = length;
    }
    return data_;
  }

 private:
  uint8_t *data_;
  size_t capacity_;
};

// What this monitor lost since it connected, as the router counts it: its
// own monitor line (by pid) of a status asked on a second connection while
// the stream is still open. false when the router cannot tell.
bool LostByRouter(const char *adminPath, uint64_t *lost) {
  TextBuffer text, error;
  int errNo = 0;
  if (!FetchStatusText(adminPath, kRouterCheckTimeoutMs, &text, &error, &errNo))
    return false;
  RouterStatus status;
  if (!ParseStatus(text.Str(), &status, &error)) return false;
  for (const StatusRecord &m : status.monitors) {
    if (status.Number(m, CORVANE_STATUS_PID) ==
            static_cast<uint64_t>(getpid()) &&
        status.Has(m, "lost")) {
      *lost = status.Number(m, CORVANE_STATUS_LOST);
      return true;
    }
  }
  return false;
}

// The filter of --from, --to, --module and --cmd, run on every record.
bool ModuleFilterSet(const Invocation &inv) {
  return inv.matchFrom >= 0 || inv.to >= 0 || inv.matchModule >= 0;
}

bool FrameMatches(const Invocation &inv, const uint8_t *frame, size_t length) {
  int src = frame[2], dst = frame[3];
  if (inv.matchFrom >= 0 && src != inv.matchFrom) return false;
  if (inv.to >= 0 && dst != inv.to) return false;
  if (inv.matchModule >= 0 && src != inv.matchModule && dst != inv.matchModule)
    return false;
  if (inv.matchCmdGiven &&
      (length <= kFrameHeaderSize || frame[kFrameHeaderSize] != inv.matchCmd))
    return false;
  return true;
}

// The value of the event's "id=" field, or -1 (a connect event has none).
int EventId(const uint8_t *text, size_t length) {
  for (size_t i = 0; i + 3 < length; ++i) {
    if ((i > 0 && text[i - 1] != ' ') || text[i] != 'i' || text[i + 1] != 'd' ||
        text[i + 2] != '=')
      continue;
    int id = 0;
    size_t k = i + 3;
    if (k >= length || text[k] < '0' || text[k] > '9') return -1;
    for (; k < length && text[k] >= '0' && text[k] <= '9' && id < 1000; ++k)
      id = id * 10 + (text[k] - '0');
    return id;
  }
  return -1;
}

// An event carries no command: with --cmd none is shown; with a module
// filter, only those of the modules it names.
bool EventMatches(const Invocation &inv, const uint8_t *text, size_t length) {
  if (inv.matchCmdGiven) return false;
  if (!ModuleFilterSet(inv)) return true;
  int id = EventId(text, length);
  return id >= 0 &&
         (id == inv.matchFrom || id == inv.to || id == inv.matchModule);
}

enum class ReadEnd { kRecord, kStop, kFailed };

ReadEnd ReadFailed(int errNo) {
  if (errNo == 0) {
    Fail("the router closed the monitor stream");
    return ReadEnd::kFailed;
  }
  if (errNo == ETIMEDOUT || errNo == EINTR) return ReadEnd::kStop;
  TextBuffer line;
  line.Add("reading the monitor stream failed: ");
  line.Add(strerror(errNo));
  Fail(line);
  return ReadEnd::kFailed;
}

}  // namespace

int RunMonitor(const Invocation &inv) {
  TextBuffer error;
  bool toPcap = inv.pcapPath != nullptr;
  // A capture holds frames only; the text and JSON lines show events too,
  // where the router sends them (an older one answers "monitor" only).
  bool events = !toPcap;
  int fd =
      OpenMonitor(inv.adminPath.Str(), kRouterCheckTimeoutMs, events, &error);
  if (fd < 0 && events) {
    events = false;
    fd = OpenMonitor(inv.adminPath.Str(), kRouterCheckTimeoutMs, false, &error);
  }
  if (fd < 0) return Fail(error);
  PcapWriter pcap;
  if (toPcap && !pcap.Open(inv.pcapPath, &error)) {
    close(fd);
    return Fail(error);
  }
  double deadline =
      inv.timeoutSeconds >= 0 ? NowSeconds() + inv.timeoutSeconds : -1;
  RecordBuffer record;
  uint64_t lostReported = 0;
  long seen = 0;  // frames: --count counts no events
  int status = kExitOk;
  bool outputGone = false;
  while (!stopRequested && (inv.count < 0 || seen < inv.count)) {
    int waitMs = -1;
    if (deadline >= 0) {
      double left = deadline - NowSeconds();
      if (left <= 0) break;
      waitMs = static_cast<int>(left * 1000) + 1;
    }
    // The record header, the kind byte of CVMON2, the frame's header.
    uint8_t head[kMonitorRecordHeaderSize + 1 + kFrameHeaderSize];
    int errNo = 0;
    if (!ReadExact(fd, head, kMonitorRecordHeaderSize + (events ? 1 : 0),
                   waitMs, &stopRequested, &errNo)) {
      if (ReadFailed(errNo) == ReadEnd::kFailed) status = kExitFailed;
      break;
    }
    uint32_t lost = corvane_get_be32(head + CORVANE_MONITOR_LOST);
    lostReported += lost;
    uint8_t kind =
        events ? head[CORVANE_MONITOR_RECORD_HEAD] : kMonitorFrameRecord;
    if (kind == kMonitorEventRecord) {
      uint8_t lengthBytes[2];
      uint8_t *text = nullptr;
      size_t textLength = 0;
      bool ok = ReadExact(fd, lengthBytes, 2, 10000, nullptr, &errNo);
      if (ok) {
        textLength = static_cast<size_t>(lengthBytes[0] << 8 | lengthBytes[1]);
        text = record.Room(textLength + 1);
        ok = text != nullptr &&
             ReadExact(fd, text, textLength, 10000, nullptr, &errNo);
      }
      if (!ok) {
        status = Fail("the monitor stream ended inside an event");
        break;
      }
      TextBuffer out;
      if (lost > 0) FormatLostLine(lost, inv.json, &out);
      if (EventMatches(inv, text, textLength))
        FormatEventLine(
            static_cast<time_t>(corvane_get_be32(head + CORVANE_MONITOR_SEC)),
            corvane_get_be32(head + CORVANE_MONITOR_USEC), text, textLength,
            inv.json, &out);
      if (!Emit(out)) {
        if (out.Lost()) status = kExitFailed;
        outputGone = true;
        break;
      }
      continue;
    }
    if (kind != kMonitorFrameRecord) {
      status = Fail("the monitor stream lost its framing (unknown record)");
      break;
    }
    // The frame record reads as in CVMON1: the header, then the frame.
    uint8_t frameHead[kMonitorRecordHeaderSize + kFrameHeaderSize];
    memcpy(frameHead, head, kMonitorRecordHeaderSize);
    if (!ReadExact(fd, frameHead + kMonitorRecordHeaderSize, kFrameHeaderSize,
                   10000, nullptr, &errNo)) {
      status = Fail("the monitor stream ended inside a frame");
      break;
    }
    MonitorRecordHead rec;
    if (!DecodeMonitorRecordHead(frameHead, &rec, &error)) {
      status = Fail(error);
      break;
    }
    size_t recordLength = kFrameHeaderSize + rec.msgLen;
    uint8_t *frame = record.Room(recordLength);
    if (frame == nullptr) {
      status = Fail(kOutOfMemory);
      break;
    }
    memcpy(frame, frameHead + kMonitorRecordHeaderSize, kFrameHeaderSize);
    if (rec.msgLen > 0 && !ReadExact(fd, frame + kFrameHeaderSize, rec.msgLen,
                                     10000, nullptr, &errNo)) {
      status = Fail("the monitor stream ended inside a frame");
      break;
    }
    if (!FrameMatches(inv, frame, recordLength)) {
      if (rec.lost > 0 && !toPcap) {
        TextBuffer out;
        FormatLostLine(rec.lost, inv.json, &out);
        if (!Emit(out)) {
          if (out.Lost()) status = kExitFailed;
          outputGone = true;
          break;
        }
      }
      continue;
    }
    ++seen;
    if (toPcap) {
      if (!pcap.Write(rec.sec, rec.usec, frame, recordLength, &error)) {
        status = Fail(error);
        break;
      }
      continue;
    }
    TextBuffer out;
    if (rec.lost > 0) FormatLostLine(rec.lost, inv.json, &out);
    FormatFrameLine(static_cast<time_t>(rec.sec), rec.usec, frame, recordLength,
                    inv.json, &out);
    if (!Emit(out)) {
      // A closed output ends the monitor; a line lost for memory fails it.
      if (out.Lost()) status = kExitFailed;
      outputGone = true;
      break;
    }
  }
  // Copies lost after the last record that came are counted by the router
  // only; where it cannot tell, the counts that came are the total.
  uint64_t lostTotal = lostReported;
  if (status == kExitOk) LostByRouter(inv.adminPath.Str(), &lostTotal);
  close(fd);
  pcap.Close();
  if (toPcap) {
    if (lostTotal > 0)
      fprintf(stderr,
              "corvane: the router dropped %llu copies for this monitor\n",
              static_cast<unsigned long long>(lostTotal));
  } else if (!outputGone) {
    TextBuffer last;
    FormatLostTotalLine(lostTotal, inv.json, &last);
    Emit(last);
  }
  return status;
}
