/* A module that defines functions of its own under public names of the
 * library. The library's internal calls must still reach its own functions:
 * InitTrace resets the options through SetTraceOpt, ModulePeerStart connects
 * through Initialize and registers through Register (here with a minimal
 * router in a child process). The exported objects must be one object
 * shared by module and library. */
#define _POSIX_C_SOURCE 200809L
#include <corvane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static int ownCalls;

void SetTraceOpt(uint32_t mask, unsigned int sink, const char *path) {
  (void)mask;
  (void)sink;
  (void)path;
  ++ownCalls;
}

/* Had the library called these, ModulePeerStart would retry forever. */
int Initialize(void) {
  fprintf(stderr, "the module's Initialize was called\n");
  exit(3);
}

int Register(int fd) {
  (void)fd;
  fprintf(stderr, "the module's Register was called\n");
  exit(4);
}

static int ReadFull(int fd, uint8_t *buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

/* Accepts one link, answers its one registration request with a success,
 * then reads until the module closes the link. */
static void ServeOneModule(int listener) {
  static const uint8_t success[14] = {0xDE, 0x6F, 0, 0, 0, 0,    0,
                                      2,    0,    0, 0, 0, 0x6F, 0xDE};
  uint8_t request[14], rest[256];
  int conn = accept(listener, NULL, NULL);
  if (conn < 0 || ReadFull(conn, request, sizeof request) != 0) _exit(1);
  if (write(conn, success, sizeof success) != (ssize_t)sizeof success) _exit(1);
  while (read(conn, rest, sizeof rest) > 0) {
  }
  _exit(0);
}

static int StartRouter(const char *path, pid_t *pid) {
  struct sockaddr_un addr;
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) ||
      listen(listener, 1))
    return -1;
  *pid = fork();
  if (*pid == 0) ServeOneModule(listener);
  close(listener);
  return *pid > 0 ? 0 : -1;
}

int main(void) {
  char dir[] = "/tmp/corvane-own-names-XXXXXX";
  char path[64];
  const uint8_t groups[] = {eGrpVoip};
  pid_t router;
  int status = 0, routerStatus = -1;

  logOpt.mask = 0xFF;
  logOpt.sink = TRACE_OUT_STDERR;
  InitTrace("own");
  if (ownCalls != 0 || logOpt.mask != 0 || logOpt.sink != TRACE_OUT_NONE ||
      strcmp(moduleName, "own") != 0) {
    printf("own calls %d, mask %u, sink %u, name '%s'\n", ownCalls, logOpt.mask,
           logOpt.sink, moduleName);
    return 1;
  }

  if (mkdtemp(dir) == NULL) return 2;
  snprintf(path, sizeof path, "%s/bus.sock", dir);
  if (StartRouter(path, &router) != 0) return 2;
  InitLibParams(eModVoip, groups, 1, path);
  ModulePeerStart();
  if (GetModuleLoop() != 1) {
    printf("the link did not start\n");
    status = 1;
  }
  ModulePeerStop();
  FreeLibParams();
  waitpid(router, &routerStatus, 0);
  unlink(path);
  rmdir(dir);
  if (routerStatus != 0) {
    printf("router status %d\n", routerStatus);
    status = 1;
  }
  return status;
}
