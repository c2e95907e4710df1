#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "idnames.h"

const char kBridgeHelp[] =
    "Usage: corvane-mqtt [OPTION]...\n"
    "       corvane-mqtt --version\n"
    "\n"
    "A module of the bus that is also an MQTT (v5) client: calls and sends\n"
    "from the broker reach the modules, frames of the chosen groups reach\n"
    "the broker.\n"
    "\n"
    "Topics (ID is the device):\n"
    "  corvane/ID/status          online / offline, retained (the last will)\n"
    "  corvane/ID/call/MODULE     a request with a response topic: the\n"
    "                             module's answer goes there\n"
    "  corvane/ID/send/DEST       one way, to a module or a group\n"
    "  corvane/ID/event/GROUP     every frame of a --publish-group\n"
    "  corvane/ID/error           the error of a request without a response\n"
    "                             topic\n"
    "\n"
    "Options:\n"
    "  --device ID           the device's name in the topics (default: the\n"
    "                        host name)\n"
    "  --socket PATH         the router's bus socket (else $CORVANE_SOCKET,\n"
    "                        else /var/run/rareroz.sock)\n"
    "  --as ID               the bridge's module id (default 20)\n"
    "  --publish-group GROUP publish the frames of this group (repeatable)\n"
    "  --allow ID            calls and sends may reach this module or group\n"
    "                        (repeatable; default: none)\n"
    "  --broker HOST:PORT    the broker (default 127.0.0.1; port 1883, or\n"
    "                        8883 with --cafile), or its UNIX socket's path\n"
    "  --cafile FILE         TLS with this CA; --cert FILE, --key FILE for a\n"
    "                        client certificate\n"
    "  --username NAME       the broker's user name\n"
    "  --password-file FILE  its password: the file's first line\n"
    "  --qos N               0, 1 or 2 for events and answers (default 0)\n"
    "  --json                payloads on the broker's side as JSON\n"
    "  --timeout SECONDS     how long a call waits for its answer (default 5)\n"
    "  --keep-events N       events kept while the broker is away (1000)\n"
    "  --keep-bytes N        and their payload bytes at most (1048576)\n"
    "  --max-payload N       largest request payload (65536)\n"
    "  --max-calls N         calls waiting or in flight at once (256)\n"
    "  --keepalive SECONDS   MQTT keep-alive (60)\n"
    "  --verbose             the library's trace lines on standard error\n"
    "  --help, --version\n"
    "\n"
    "SIGUSR1 prints a line of counters on standard error; SIGTERM ends.\n";

namespace {

bool ParseCount(const char *text, long long low, long long high,
                long long *out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
    return false;
  *out = v;
  return true;
}

bool ParseBroker(const char *text, BridgeOptions *opts, bool *portGiven) {
  size_t n = strlen(text);
  if (n == 0 || n >= sizeof opts->brokerHost) return false;
  if (text[0] == '/') {
    memcpy(opts->brokerHost, text, n + 1);
    opts->brokerPort = 0;
    return true;
  }
  const char *colon = strrchr(text, ':');
  long long port = 1883;
  size_t hostLength = n;
  *portGiven = colon != nullptr;
  if (colon != nullptr) {
    if (!ParseCount(colon + 1, 1, 65535, &port)) return false;
    hostLength = static_cast<size_t>(colon - text);
  }
  if (hostLength == 0) return false;
  memcpy(opts->brokerHost, text, hostLength);
  opts->brokerHost[hostLength] = '\0';
  opts->brokerPort = static_cast<int>(port);
  return true;
}

}  // namespace

ParseResult ParseBridgeOptions(int argc, char **argv, BridgeOptions *opts,
                               TextBuffer *error) {
  memset(opts, 0, sizeof *opts);
  opts->socketPath = "/var/run/rareroz.sock";
  const char *env = getenv("CORVANE_SOCKET");
  if (env != nullptr && *env != '\0') opts->socketPath = env;
  opts->moduleId = 20;
  strcpy(opts->brokerHost, "127.0.0.1");
  opts->brokerPort = 1883;
  bool portGiven = false;  // else 1883, or 8883 with TLS
  opts->timeoutMs = 5000;
  opts->keepEvents = 1000;
  opts->keepBytes = 1048576;
  opts->maxPayload = 65536;
  opts->maxCalls = 256;
  opts->keepalive = 60;
  if (gethostname(opts->device, sizeof opts->device - 1) != 0 ||
      opts->device[0] == '\0')
    strcpy(opts->device, "device");

  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--help") == 0) {
      fputs(kBridgeHelp, stdout);
      return ParseResult::kDone;
    }
    if (strcmp(a, "--version") == 0) {
      printf("corvane-mqtt %s\n", CORVANE_VERSION);
      return ParseResult::kDone;
    }
    if (strcmp(a, "--json") == 0) {
      opts->json = true;
      continue;
    }
    if (strcmp(a, "--verbose") == 0) {
      opts->verbose = true;
      continue;
    }
    if (strncmp(a, "--", 2) != 0) {
      error->AddFormat("unexpected argument '%s'", a);
      return ParseResult::kUsage;
    }
    if (i + 1 >= argc) {
      // Every other option takes a value: a name that is none of them is
      // said to be unknown, not to lack one.
      static const char *const kWithValue[] = {
          "--device",        "--socket",        "--as",
          "--publish-group", "--allow",         "--broker",
          "--cafile",        "--cert",          "--key",
          "--username",      "--password-file", "--qos",
          "--timeout",       "--keep-events",   "--keep-bytes",
          "--max-payload",   "--max-calls",     "--keepalive",
          "--password"};
      bool known = false;
      for (const char *name : kWithValue) known = known || strcmp(a, name) == 0;
      if (known)
        error->AddFormat("%s needs a value", a);
      else
        error->AddFormat("unknown option '%s'", a);
      return ParseResult::kUsage;
    }
    const char *v = argv[++i];
    long long n = 0;
    int id = 0;
    TextBuffer why;
    if (strcmp(a, "--device") == 0) {
      // The device is one level of a topic: no wildcard, no separator.
      size_t len = strlen(v);
      if (len == 0 || len >= sizeof opts->device ||
          strpbrk(v, "/+#") != nullptr) {
        error->AddFormat("--device '%s' is no topic level", v);
        return ParseResult::kUsage;
      }
      memcpy(opts->device, v, len + 1);
    } else if (strcmp(a, "--socket") == 0) {
      opts->socketPath = v;
    } else if (strcmp(a, "--as") == 0) {
      if (!ResolveModuleId(v, &id, &why) || id < 1 || id > 127) {
        error->AddFormat("--as needs a module id from 1 to 127, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->moduleId = id;
    } else if (strcmp(a, "--publish-group") == 0) {
      if (!ResolveModuleId(v, &id, &why) || id < 128 || id > 254) {
        error->AddFormat("--publish-group needs a group, not '%s'", v);
        return ParseResult::kUsage;
      }
      bool seen = false;
      for (int g = 0; g < opts->groupCount; ++g)
        seen = seen || opts->groups[g] == id;
      if (!seen) opts->groups[opts->groupCount++] = static_cast<uint8_t>(id);
    } else if (strcmp(a, "--allow") == 0) {
      if (!ResolveModuleId(v, &id, &why) || id < 1 || id > 254) {
        error->AddFormat("--allow needs a module or group, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->allowed[id] = true;
    } else if (strcmp(a, "--broker") == 0) {
      if (!ParseBroker(v, opts, &portGiven)) {
        error->AddFormat("--broker needs HOST:PORT or a socket path, not '%s'",
                         v);
        return ParseResult::kUsage;
      }
    } else if (strcmp(a, "--cafile") == 0) {
      opts->cafile = v;
    } else if (strcmp(a, "--cert") == 0) {
      opts->cert = v;
    } else if (strcmp(a, "--key") == 0) {
      opts->key = v;
    } else if (strcmp(a, "--username") == 0) {
      opts->username = v;
    } else if (strcmp(a, "--password-file") == 0) {
      opts->passwordFile = v;
    } else if (strcmp(a, "--qos") == 0) {
      if (!ParseCount(v, 0, 2, &n)) {
        error->AddFormat("--qos needs 0, 1 or 2, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->qos = static_cast<int>(n);
    } else if (strcmp(a, "--timeout") == 0) {
      char *end = nullptr;
      double s = strtod(v, &end);
      if (end == v || *end != '\0' || !(s > 0) || s > 3600) {
        error->AddFormat("--timeout needs seconds above 0, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->timeoutMs = static_cast<int>(s * 1000 + 0.5);
      if (opts->timeoutMs < 1) opts->timeoutMs = 1;
    } else if (strcmp(a, "--keep-events") == 0) {
      if (!ParseCount(v, 0, 10000000, &n)) {
        error->AddFormat("--keep-events needs a count, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->keepEvents = static_cast<int>(n);
    } else if (strcmp(a, "--keep-bytes") == 0) {
      if (!ParseCount(v, 0, 1LL << 40, &n)) {
        error->AddFormat("--keep-bytes needs a count, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->keepBytes = static_cast<size_t>(n);
    } else if (strcmp(a, "--max-payload") == 0) {
      if (!ParseCount(v, 1, 16777216, &n)) {
        error->AddFormat("--max-payload needs 1 to 16777216, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->maxPayload = static_cast<size_t>(n);
    } else if (strcmp(a, "--max-calls") == 0) {
      if (!ParseCount(v, 1, 1000000, &n)) {
        error->AddFormat("--max-calls needs a count, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->maxCalls = static_cast<int>(n);
    } else if (strcmp(a, "--keepalive") == 0) {
      if (!ParseCount(v, 5, 65535, &n)) {
        error->AddFormat("--keepalive needs 5 to 65535 seconds, not '%s'", v);
        return ParseResult::kUsage;
      }
      opts->keepalive = static_cast<int>(n);
    } else if (strcmp(a, "--password") == 0) {
      error->Add(
          "a password is never given on the command line: use "
          "--password-file");
      return ParseResult::kUsage;
    } else {
      error->AddFormat("unknown option '%s'", a);
      return ParseResult::kUsage;
    }
  }
  if ((opts->cert == nullptr) != (opts->key == nullptr)) {
    error->Add("--cert and --key go together");
    return ParseResult::kUsage;
  }
  if (opts->cert != nullptr && opts->cafile == nullptr) {
    error->Add("--cert needs --cafile");
    return ParseResult::kUsage;
  }
  if (opts->cafile != nullptr && opts->brokerPort != 0 && !portGiven)
    opts->brokerPort = 8883;
  return ParseResult::kRun;
}
