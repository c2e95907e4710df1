// Client side of rareroz's admin socket (docs/admin-protocol.md): the
// `status` request and the `monitor` stream. Also the connect with a
// time-out that the tool uses to see whether a router answers at all.
#ifndef CORVANE_TOOL_ADMIN_H
#define CORVANE_TOOL_ADMIN_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "corvane_wire.h"

#include "text.h"

// Connects a UNIX-domain stream socket to path within timeoutMs. Returns the
// descriptor, or -1 with *errNo set (ETIMEDOUT when the time ran out,
// ENAMETOOLONG for a path that does not fit a socket address).
int ConnectUnix(const char *path, int timeoutMs, int *errNo);

// Reads exactly length bytes within timeoutMs (-1: no limit). Stops early,
// returning false, on end of stream, an error, the time-out or when *stop
// becomes non-zero (checked at least every 200 ms). *errNo: the errno, 0 at
// end of stream, ETIMEDOUT, or EINTR for a stop.
bool ReadExact(int fd, uint8_t *buffer, size_t length, int timeoutMs,
               const volatile sig_atomic_t *stop, int *errNo);

// Writes all of data; false with errno set when the peer has gone.
bool WriteAll(int fd, const char *data, size_t length);

// Sends "status\n" and reads the answer up to its "end" line into *text.
// false with *error (and *errNo) when the socket cannot be reached or does
// not answer within timeoutMs.
bool FetchStatusText(const char *adminPath, int timeoutMs, TextBuffer *text,
                     TextBuffer *error, int *errNo);

// The monitor stream's greetings and records: corvane_wire.h.
constexpr size_t kMonitorRecordHeaderSize = CORVANE_MONITOR_RECORD_HEAD;
constexpr uint8_t kMonitorFrameRecord = CORVANE_MONITOR_FRAME_RECORD;
constexpr uint8_t kMonitorEventRecord = CORVANE_MONITOR_EVENT_RECORD;
// The largest payload a monitor record may announce: the largest frame that
// the router passes. Anything larger is a broken stream.
constexpr uint32_t kMaxMonitorPayload = 16u << 20;

// Connects, sends "monitor\n" (or "monitor events\n") and checks the
// greeting. Returns the stream's descriptor, or -1 with *error.
int OpenMonitor(const char *adminPath, int timeoutMs, bool events,
                TextBuffer *error);

struct MonitorRecordHead {
  uint32_t sec;
  uint32_t usec;
  uint32_t lost;    // copies dropped before this one
  uint32_t msgLen;  // of the frame that follows
};

// Decodes the 24 bytes of a record that precede the payload: the record
// header and the frame's header. false with *error for a frame whose magic
// is wrong or whose msg_len is above kMaxMonitorPayload.
bool DecodeMonitorRecordHead(const uint8_t *bytes, MonitorRecordHead *out,
                             TextBuffer *error);

#endif  // CORVANE_TOOL_ADMIN_H
