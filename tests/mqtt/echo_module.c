/* A module for the bridge's tests: it answers every frame addressed to its
 * own id with the same payload, back to the sender, unless it was started
 * mute (then it answers nothing). Started slow, it answers a command
 * message whose data begins with 's' only after 4 seconds.
 *
 * Usage: echo_module SOCKET ID [mute|slow]
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "corvane.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int sig) {
  (void)sig;
  stop_requested = 1;
}

static uint32_t read_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
         (uint32_t)p[3];
}

int main(int argc, char **argv) {
  const uint8_t groups[] = {eGrpAllModules};
  struct sigaction sa;
  int id;
  int mute;
  int slow;
  if (argc < 3) return 2;
  id = atoi(argv[2]);
  mute = argc > 3 && strcmp(argv[3], "mute") == 0;
  slow = argc > 3 && strcmp(argv[3], "slow") == 0;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  InitTrace("echo");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, NULL);
  InitLibParams(id, groups, 1, argv[1]);
  ModulePeerStart();
  {
    const uint8_t hello[1] = {eNotify};
    MsgSend(hello, id, 1);
  }
  while (!stop_requested && GetModuleLoop()) {
    uint8_t *msg = (uint8_t *)TimedGetMsgFromQueue(1);
    uint32_t len;
    if (msg == NULL) continue;
    len = read_be32(msg + 4);
    if (slow && len > 3 && msg[sizeof(MsgHeader) + 3] == 's') {
      struct timespec pause = {4, 0};
      nanosleep(&pause, NULL);
    }
    if (!mute && msg[2] != eModIpcCore && msg[3] == id)
      MsgSend(msg + sizeof(MsgHeader), msg[2], (int)len);
    free(msg);
  }
  ModulePeerStop();
  FreeLibParams();
  return 0;
}
