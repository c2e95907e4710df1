// A module for the tool's tests: registers as the id given, answers every
// frame addressed to it with eResponse and the frame's payload after byte
// 0, and stops on SIGTERM. Usage: echo_module SOCKET ID
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane.h"
#include "corvane_ext.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStop(int) {
  stopRequested = 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: echo_module SOCKET ID\n");
    return 2;
  }
  int id = atoi(argv[2]);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  InitTrace("echo_module");
  SetTraceOpt(TRACE_ERR, TRACE_OUT_STDERR, nullptr);
  uint8_t group = eGrpAllModules;
  InitLibParams(id, &group, 1, argv[1]);
  ModulePeerStart();
  // A frame of its own (to its own id, which the router drops) ends the
  // router's hold on frames for it at once.
  const uint8_t hello[4] = {eGet, 0, 0, 0};
  MsgSend(hello, id, sizeof hello);
  while (!stopRequested && GetModuleLoop()) {
    uint8_t *msg = static_cast<uint8_t *>(corvane_get_msg_ms(100));
    if (msg == nullptr) continue;
    uint32_t len = static_cast<uint32_t>(msg[4]) << 24 |
                   static_cast<uint32_t>(msg[5]) << 16 |
                   static_cast<uint32_t>(msg[6]) << 8 | msg[7];
    if (msg[3] == id && len > 0) {
      msg[12] = eResponse;
      MsgSend(msg + 12, msg[2], static_cast<int>(len));
    }
    free(msg);
  }
  ModulePeerStop();
  FreeLibParams();
  return 0;
}
