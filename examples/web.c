/*
 * web - example module: a client of the configuration daemon.
 *
 * It asks configd (module 4) for the nodes "lan" and "wan" with an eGet,
 * waits for the eResponse, rebuilds the tree with parseConfig and prints
 * it, then stops. When configd is not registered yet, rareroz answers the
 * eGet with an eIpcErr, and web asks again a little later.
 *
 * Usage: web [SOCKET]   (default /var/run/rareroz.sock)
 * Exit status 0 once the answer has been printed, 1 when none came.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "corvane.h"
#include "corvane_wire.h"

enum { kAttempts = 10, kAnswerWaitSeconds = 2 };

static void pause_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Sends the request: a configuration payload whose nodes name what we want. */
static int send_request(void) {
  config_object_t request;
  int rc;
  create_config_object(&request);
  request.initConfig(&request, eModConfigd, eGet);
  request.addConfig(&request, "lan", NULL, NULL);
  request.addConfig(&request, "wan", NULL, NULL);
  rc = request.sendConfig(&request);
  request.clearConfig(&request);
  return rc;
}

/* Prints an answer from configd: 1, or 0 when it is no configuration (the
 * bytes come from another process and are not trusted). parseConfig lists a
 * received tree in the reverse order of the payload; findConfig looks values
 * up by name. */
static int print_answer(const uint8_t *payload, int len) {
  config_object_t answer;
  const char *ip;
  create_config_object(&answer);
  if (answer.parseConfig(&answer, payload, len) != 0) {
    printf("web: an answer that does not parse, left alone\n");
    fflush(stdout);
    return 0;
  }
  printf("web: configd answered:\n");
  answer.dumpConfig(&answer);
  ip = answer.findConfig(&answer, "lan", "ip");
  printf("web: lan.ip is %s\n", ip != NULL ? ip : "(not set)");
  answer.clearConfig(&answer);
  return 1;
}

/* Waits for configd's answer. 1 printed, 0 time-out, -1 configd absent. */
static int await_answer(void) {
  /* A deadline, not a count of takes: other messages may come meanwhile. */
  long long deadline = now_ms() + kAnswerWaitSeconds * 1000LL;
  while (now_ms() < deadline && GetModuleLoop()) {
    uint8_t *msg = TimedGetMsgFromQueue(1);
    const MsgHeader *header;
    const uint8_t *payload;
    uint32_t len;
    int result = 0;

    if (msg == NULL) continue;
    header = (const MsgHeader *)msg;
    payload = msg + sizeof(MsgHeader);
    len = corvane_get_be32(header->msg_len);
    if (header->src == eModConfigd && len > 0 && payload[0] == eResponse) {
      result = print_answer(payload, (int)len); /* 0: wait for a good one */
    } else if (header->src == eModIpcCore && len >= 4 &&
               payload[0] == eIpcErr) {
      ViewError(payload); /* e.g. "Module 4 is unavailable now" */
      result = -1;
    }
    free(msg);
    if (result != 0) return result;
  }
  return 0;
}

int main(int argc, char **argv) {
  const char *socket_path = argc > 1 ? argv[1] : "/var/run/rareroz.sock";
  /* web joins no group: registering in "all modules" (254) adds nothing
   * and still registers the module id. */
  uint8_t groups[] = {eGrpAllModules};
  int attempt;
  int answered = 0;

  InitTrace("web");
  SetTraceOpt(TRACE_ERR | TRACE_WARN, TRACE_OUT_STDERR, NULL);
  InitLibParams(eModWeb, groups, (int)sizeof groups, socket_path);
  signal(SIGPIPE, SIG_IGN);
  ModulePeerStart();

  for (attempt = 0; attempt < kAttempts && !answered && GetModuleLoop();
       ++attempt) {
    int result;
    if (send_request() != 0) {
      printf("web: cannot send the request\n");
      break;
    }
    printf("web: asked configd for lan and wan\n");
    fflush(stdout);
    result = await_answer();
    if (result == 1)
      answered = 1;
    else if (result == -1)
      pause_ms(300); /* configd not there yet */
  }
  fflush(stdout);

  ModulePeerStop();
  FreeLibParams();
  return answered ? 0 : 1;
}
