/* A small module, built against an installed tree as a user would build it:
 * it traces a line, stores its parameters and prints its sequence line. */
#include <corvane.h>
#include <stdio.h>

int main(void) {
  const uint8_t groups[] = {eGrpSnmp};
  InitTrace("installed");
  SetTraceOpt(TRACE_INFO, TRACE_OUT_STDERR, NULL);
  AppTrace(TRACE_INFO, "%s joins %s\n", getStringIpcModule(eModSnmp),
           getStringIpcModule(groups[0]));
  InitLibParams(eModSnmp, groups, 1, "/tmp/rareroz.sock");
  print_seq_info();
  printf("%s %d\n", getStringIpcCmd(eIpcErr), get_last_seq_num());
  FreeLibParams();
  return 0;
}
