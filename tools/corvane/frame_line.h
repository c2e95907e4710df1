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

#include <string>

constexpr size_t kFrameHeaderSize = 12;

// "HH:MM:SS.uuuuuu" in local time.
std::string FormatClock(time_t sec, long usec);

// frame holds len bytes: the 12-byte header and msg_len payload bytes. A
// frame shorter than its header announces is shown with what is there and
// marked "(truncated)". The line ends with '\n'.
std::string FormatFrameLine(time_t sec, long usec, const uint8_t *frame,
                            size_t len, bool json);

// The line that says a monitor lost copies of frames.
std::string FormatLostLine(uint32_t lost, bool json);

#endif  // CORVANE_TOOL_FRAME_LINE_H
