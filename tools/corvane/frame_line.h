// One line per frame, as `corvane listen` and `corvane monitor` print them:
//
//   14:03:07.120431 web(2) -> configd(4) eGet(1) len=4 cmd data(0)
//
// time of day (local, microseconds), source and destination, command (payload
// byte 0), msg_len, then the payload decoded where it parses. With --json the
// same frame is one JSON object on one line.
#ifndef CORVANE_TOOL_FRAME_LINE_H
#define CORVANE_TOOL_FRAME_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "corvane_wire.h"
#include "text.h"

constexpr size_t kFrameHeaderSize = CORVANE_WIRE_HEADER_SIZE;

// "HH:MM:SS.uuuuuu" in local time.
void AppendClock(TextBuffer *out, time_t sec, long usec);

// frame holds length bytes: the 12-byte header and msg_len payload bytes. A
// frame shorter than its header announces is shown with what is there and
// marked "(truncated)". The line ends with '\n'.
void FormatFrameLine(time_t sec, long usec, const uint8_t *frame, size_t length,
                     bool json, TextBuffer *out);

// The line that says a monitor lost copies of frames.
void FormatLostLine(uint32_t lost, bool json, TextBuffer *out);

// The last line of a monitor: the copies it lost in all.
void FormatLostTotalLine(uint64_t lost, bool json, TextBuffer *out);

// One router event ("register id=4 pid=901 comm=configd", untrusted bytes)
// as a monitor line:
//   14:03:07.120431 event register id=4 pid=901 comm=configd
//   {"time":..,"event":"register","id":4,"pid":901,"comm":"configd"}
void FormatEventLine(time_t sec, long usec, const uint8_t *text, size_t length,
                     bool json, TextBuffer *out);

#endif  // CORVANE_TOOL_FRAME_LINE_H
