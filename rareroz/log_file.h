// The router's log file (--log-sink file). It is opened for appending, so
// that after a rotation that copies the file and truncates it in place the
// next line begins the file instead of landing at the old offset, and it
// is opened anew on SIGHUP, so that after a rotation that renames the file
// the router writes to the new one. Each line is written as it ends, so
// the log survives a crash.
#ifndef RAREROZ_LOG_FILE_H
#define RAREROZ_LOG_FILE_H

#include "options.h"

namespace rareroz {

// Sets the trace facility up as the options say.
void StartLog(const Options &options);

// Opens the log file anew (SIGHUP). On failure the old file stays in use
// and false is returned.
bool ReopenLog(const Options &options);

}  // namespace rareroz

#endif  // RAREROZ_LOG_FILE_H
