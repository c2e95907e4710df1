// Command-line options of rareroz: every limit, time and path the router
// uses, with their defaults.
#ifndef RAREROZ_OPTIONS_H
#define RAREROZ_OPTIONS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "byte_buffer.h"

namespace rareroz {

// What the router does with a frame for a module whose output queue is full.
enum class FullQueuePolicy { kDrop, kDisconnect, kPause };

// The strings point into argv or at literals: the options own nothing.
struct Options {
  const char *socketPath = "/var/run/rareroz.sock";
  const char *adminPath = nullptr;  // nullptr: socketPath + ".admin"
  mode_t socketMode = 0660;
  gid_t socketGroup = static_cast<gid_t>(-1);  // -1: leave the group as is
  mode_t adminMode = 0600;
  gid_t adminGroup = static_cast<gid_t>(-1);
  const char *policyPath = nullptr;  // nullptr: no policy
  uint32_t maxConnections = 256;
  uint32_t maxMsgLen = 16u << 20;    // largest payload the library accepts
  size_t queueLimit = 4u << 20;      // bytes queued per connection
  size_t monitorLimit = 256u << 10;  // bytes queued per monitor
  FullQueuePolicy fullQueue = FullQueuePolicy::kDrop;
  uint32_t registerTimeoutMs = 10000;
  uint32_t partialTimeoutMs = 10000;
  uint32_t quietTimeMs = 200;
  // Under FullQueuePolicy::kPause, how long a sender may wait for room.
  uint32_t pauseLimitMs = 1000;
  uint32_t logMask = 0x7;  // TRACE_ERR | TRACE_WARN | TRACE_INFO
  unsigned logSink = 1;    // TRACE_OUT_STDERR
  const char *logFile = nullptr;
  const char *user = nullptr;  // NAME[:GROUP] to drop to once listening
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Parses argv into options. On kError, error holds one line describing the
// fault (without "rareroz: " and without a line feed).
ParseResult ParseOptions(int argc, char **argv, Options *options,
                         ByteBuffer *error);

// The --help text.
const char *UsageText();

const char *PolicyName(FullQueuePolicy policy);

}  // namespace rareroz

#endif  // RAREROZ_OPTIONS_H
