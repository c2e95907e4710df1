/* A small module, built against an installed tree as a user would build it:
 * it traces a line, stores its parameters, prints its sequence line and
 * asks the extensions whether the link is up. */
#include <corvane.h>
#include <corvane_ext.h>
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
  printf("link up %d\n", corvane_link_up());
  FreeLibParams();
  return 0;
}
