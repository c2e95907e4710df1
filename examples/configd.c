/*
 * configd - example module: the device's configuration daemon.
 *
 * It keeps the device's configuration in a configuration object and answers
 * every eGet with an eResponse that carries the nodes asked for. The request
 * is itself a configuration payload whose nodes name what is wanted (nodes
 * without parameters); a request that names nothing, or that does not parse,
 * asks for the whole tree.
 *
 * Copy this file to start a module: it shows the whole life of one, from the
 * trace settings to the stop, with nothing but corvane.h.
 *
 * Usage: configd [SOCKET]   (default /var/run/rareroz.sock)
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "corvane_wire.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* The configuration this daemon serves. A real one would load it from
 * flash; addConfig copies every name and value. */
static int load_configuration(config_object_t *store) {
  int rc = 0;
  rc |= store->addConfig(store, "lan", "ip", "192.168.1.1");
  rc |= store->addConfig(store, "lan", "mask", "255.255.255.0");
  rc |= store->addConfig(store, "lan", "dhcp", "on");
  rc |= store->addConfig(store, "wan", "proto", "dhcp");
  rc |= store->addConfig(store, "wan", "mtu", "1500");
  rc |= store->addConfig(store, "voip", "registrar", "sip.example.net");
  return rc;
}

/* Answers one eGet from `requester`. The two objects live on the stack:
 * create_config_object fills in a record it is given, and clearConfig
 * releases what the tree holds, so nothing else needs freeing. */
static void answer_get(config_object_t *store, int requester,
                       const uint8_t *payload, int len) {
  config_object_t request;
  config_object_t reply;
  config_node_t *node;
  int everything;
  int count = 0;

  create_config_object(&request);
  create_config_object(&reply);
  /* The smallest payload that names a node has 7 bytes: command, name
   * length, a 1-byte name, parameter count, closing byte. Anything shorter
   * (a bare eGet command message, say) is not worth a parse, which would
   * trace its failure as an error. */
  everything = len < 7 || request.parseConfig(&request, payload, len) != 0 ||
               request.nodes == NULL;

  /* The answer goes back to whoever asked, with the command eResponse. */
  reply.initConfig(&reply, requester, eResponse);
  for (node = store->nodes; node != NULL; node = node->next) {
    config_param_t *param;
    if (!everything && request.findNode(&request, node->name) == NULL) continue;
    reply.addConfig(&reply, node->name, NULL, NULL);
    for (param = node->params; param != NULL; param = param->next)
      reply.addConfig(&reply, node->name, param->name, param->value);
    ++count;
  }
  if (reply.sendConfig(&reply) == 0)
    printf("configd: sent %d node(s) to %s\n", count,
           getStringIpcModule(requester));
  else
    printf("configd: could not answer %s\n", getStringIpcModule(requester));
  fflush(stdout);
  reply.clearConfig(&reply);
  request.clearConfig(&request);
}

int main(int argc, char **argv) {
  const char *socket_path = argc > 1 ? argv[1] : "/var/run/rareroz.sock";
  uint8_t groups[] = {eGrpConfig};
  config_object_t *store;
  struct sigaction sa;

  /* 1. Trace settings come first, before the link's reader thread exists. */
  InitTrace("configd");
  SetTraceOpt(TRACE_ERR | TRACE_WARN, TRACE_OUT_STDERR, NULL);

  /* 2. Who we are, which groups we join, where rareroz listens. */
  InitLibParams(eModConfigd, groups, (int)sizeof groups, socket_path);

  store = create_config_object(NULL);
  if (store == NULL || load_configuration(store) != 0) {
    fprintf(stderr, "configd: cannot build the configuration\n");
    return 1;
  }

  /* A signal only sets a flag; the main loop notices it within a second.
   * A write to a router that has gone away must not kill the module. */
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  /* 3. Connect and register. This returns only with a running link: it
   * retries while rareroz is not there, and ends the process if rareroz
   * refuses the registration. */
  ModulePeerStart();
  printf("configd: ready\n");
  fflush(stdout);

  /* 4. The main loop runs while the link is up. Each message is one heap
   * block (12-byte header, then the payload) that we own and free. */
  while (GetModuleLoop() && !stop_requested) {
    uint8_t *msg = TimedGetMsgFromQueue(1);
    const MsgHeader *header;
    const uint8_t *payload;
    uint32_t len;

    if (msg == NULL) continue;
    header = (const MsgHeader *)msg;
    payload = msg + sizeof(MsgHeader);
    /* msg_len is a big-endian byte array, unaligned: corvane_wire.h reads it
     * byte by byte. */
    len = corvane_get_be32(header->msg_len);
    if (len > 0 && payload[0] == eGet) {
      answer_get(store, header->src, payload, (int)len);
    } else if (len >= 4 && payload[0] == eIpcErr) {
      ViewError(payload); /* rareroz could not deliver something we sent */
    }
    free(msg);
  }

  /* 5. Stop: the reader ends, the link closes, queued messages are freed. */
  ModulePeerStop();
  FreeLibParams();
  store->clearConfig(store);
  free(store);
  printf("configd: stopped\n");
  return 0;
}
