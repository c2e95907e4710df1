// The command line of corvane-mqtt.
#ifndef CORVANE_MQTT_OPTIONS_H
#define CORVANE_MQTT_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "text.h"

struct BridgeOptions {
  char device[128];        // --device, default: the host name
  const char *socketPath;  // --socket, else $CORVANE_SOCKET, else default
  int moduleId;            // --as: the bridge's own module id
  uint8_t groups[128];     // --publish-group, in the order given
  int groupCount;
  bool allowed[256];     // --allow: modules and groups calls may reach
  char brokerHost[256];  // --broker HOST:PORT, or a UNIX socket path
  int brokerPort;        // 0 for a UNIX socket
  const char *cafile;    // TLS
  const char *cert;
  const char *key;
  const char *username;
  const char *passwordFile;  // the password is never on the command line
  int qos;                   // --qos for events, answers and subscriptions
  bool json;                 // --json
  int timeoutMs;             // --timeout: how long a call waits for answer
  int keepEvents;            // --keep-events: events kept while away
  size_t keepBytes;          // --keep-bytes
  size_t maxPayload;         // --max-payload: larger requests are refused
  int maxCalls;              // --max-calls: calls waiting or in flight
  int keepalive;             // --keepalive seconds
  bool verbose;              // --verbose: the library's trace lines
};

enum class ParseResult { kRun, kDone, kUsage };

// Fills *opts from the arguments. kDone: --help or --version was printed;
// kUsage: *error says what is wrong.
ParseResult ParseBridgeOptions(int argc, char **argv, BridgeOptions *opts,
                               TextBuffer *error);

extern const char kBridgeHelp[];

#endif  // CORVANE_MQTT_OPTIONS_H
