/*
 * loop - example module built around an epoll loop.
 *
 * One thread waits on three descriptors: the bus's event descriptor
 * (corvane_event_fd), a timer descriptor and a signal descriptor. Nothing
 * blocks anywhere else, so SIGTERM or SIGINT stops the module at once, also
 * while rareroz is down. When the link fails, the module stops it; the
 * timer ticks every 200 ms, and while the link is down each tick looks
 * whether rareroz accepts connections again and, if so, starts the link
 * anew.
 *
 * What it answers, as the network daemon (eModNetworkd, group eGrpNetwork):
 *   - eGet as a command message: eResponse with the same data (also
 *     none: a command without data is answered with one);
 *   - eSet carrying a configuration tree: eResponse with the same tree and
 *     one more node, "status", whose parameter "applied" counts the
 *     parameters received.
 * It prints "loop: waiting for rareroz", "loop: ready", "loop: link down"
 * and "loop: stopped" on standard output as its state changes.
 *
 * Copy this file to start a module that has an event loop of its own.
 *
 * Usage: loop [SOCKET]   (default /var/run/rareroz.sock)
 */
#define _GNU_SOURCE

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include "corvane.h"
#include "corvane_ext.h"
#include "corvane_wire.h"

enum { kTickMs = 200 };

static void say(const char *line) {
  printf("loop: %s\n", line);
  fflush(stdout);
}

/* Whether rareroz accepts a connection right now. ModulePeerStart retries
 * for as long as it takes, sleeping between tries, which would hold up the
 * loop: so it is called only once rareroz is known to listen. */
static int router_listens(const char *path) {
  struct sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ok;
  if (fd < 0) return 0;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ok = connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0;
  close(fd);
  return ok;
}

/* eSet with a tree: answer with the tree and a "status" node. */
static void answer_set(int requester, const uint8_t *payload, int len) {
  config_object_t request;
  config_object_t reply;
  config_node_t *node;
  int applied = 0;
  char count[16];

  create_config_object(&request);
  create_config_object(&reply);
  if (request.parseConfig(&request, payload, len) != 0) {
    AppTrace(TRACE_WARN, "eSet from %s is no configuration\n",
             getStringIpcModule(requester));
    return;
  }
  reply.initConfig(&reply, requester, eResponse);
  for (node = request.nodes; node != NULL; node = node->next) {
    config_param_t *param;
    reply.addConfig(&reply, node->name, NULL, NULL);
    for (param = node->params; param != NULL; param = param->next) {
      reply.addConfig(&reply, node->name, param->name, param->value);
      ++applied;
    }
  }
  snprintf(count, sizeof count, "%d", applied);
  reply.addConfig(&reply, "status", "applied", count);
  if (reply.sendConfig(&reply) != 0)
    AppTrace(TRACE_WARN, "could not answer %s\n",
             getStringIpcModule(requester));
  reply.clearConfig(&reply);
  request.clearConfig(&request);
}

/* Sends a command message. sendIpcMsg refuses empty data, but a command
 * without data (CODE 00 00 00) is a valid message: that one is built here. */
static void send_command(int dst, int cmd, const uint8_t *data, int len) {
  if (len > 0) {
    sendIpcMsg(eModNetworkd, dst, cmd, data, len);
  } else {
    const uint8_t empty[4] = {(uint8_t)cmd, 0, 0, 0};
    MsgSend(empty, dst, (int)sizeof empty);
  }
}

/* Every message comes from another process: nothing in it is trusted. An
 * empty payload, a length field that does not match, or bytes that are no
 * configuration are left unanswered (or traced), never read beyond len. */
static void handle(const uint8_t *msg) {
  const MsgHeader *header = (const MsgHeader *)msg;
  const uint8_t *payload = msg + sizeof(MsgHeader);
  uint32_t len = corvane_get_be32(header->msg_len);

  if (len == 0) return;
  switch (payload[0]) {
    case eGet: {
      /* A command message: code, 16-bit big-endian length, data, 0. Its
       * length field must give exactly the data that is there. */
      uint32_t dataLen = len >= 4 ? (uint32_t)payload[1] << 8 | payload[2] : 0;
      if (len >= 4 && dataLen + 4 == len && payload[len - 1] == 0)
        send_command(header->src, eResponse, payload + 3, (int)dataLen);
      break;
    }
    case eSet:
      answer_set(header->src, payload, (int)len);
      break;
    case eIpcErr:
      if (len >= 4) ViewError(payload);
      break;
    default:
      AppTrace(TRACE_INFO, "unhandled %s from %s\n",
               getStringIpcCmd(payload[0]), getStringIpcModule(header->src));
  }
}

/* The draining rule of corvane_ext.h: clear, take until NULL, then look at
 * the link. Returns 0 once the link is down. */
static int drain_bus(void) {
  uint8_t *msg;
  corvane_event_clear();
  while ((msg = GetMsgFromQueueNoWait()) != NULL) {
    handle(msg);
    free(msg);
  }
  return corvane_link_up();
}

int main(int argc, char **argv) {
  const char *socket_path = argc > 1 ? argv[1] : "/var/run/rareroz.sock";
  uint8_t groups[] = {eGrpNetwork};
  struct itimerspec tick;
  struct epoll_event ev;
  sigset_t stopSignals;
  int ep, busFd, timerFd, signalFd;
  int running = 1;
  int up = 0;
  int waiting = 0;

  InitTrace("loop");
  SetTraceOpt(TRACE_ERR | TRACE_WARN, TRACE_OUT_STDERR, NULL);
  InitLibParams(eModNetworkd, groups, (int)sizeof groups, socket_path);
  signal(SIGPIPE, SIG_IGN); /* a write to a vanished rareroz must not kill */

  /* The stop signals arrive through their descriptor only. */
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &stopSignals, NULL) != 0) return 1;

  /* The event descriptor stays the same for the whole process, across
   * every start and stop of the link: it is added to the loop once. */
  busFd = corvane_event_fd();
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  ep = epoll_create1(EPOLL_CLOEXEC);
  if (busFd < 0 || timerFd < 0 || signalFd < 0 || ep < 0) {
    fprintf(stderr, "loop: cannot set up the loop: %s\n", strerror(errno));
    return 1;
  }
  memset(&tick, 0, sizeof tick);
  tick.it_interval.tv_nsec = kTickMs * 1000000L;
  tick.it_value.tv_nsec = 1; /* the first tick at once */
  timerfd_settime(timerFd, 0, &tick, NULL);
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  ev.data.fd = busFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, busFd, &ev);
  ev.data.fd = timerFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, timerFd, &ev);
  ev.data.fd = signalFd;
  epoll_ctl(ep, EPOLL_CTL_ADD, signalFd, &ev);

  while (running) {
    struct epoll_event events[3];
    int i, n = epoll_wait(ep, events, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == signalFd) {
        struct signalfd_siginfo info;
        if (read(signalFd, &info, sizeof info) == (ssize_t)sizeof info)
          running = 0;
      } else if (fd == timerFd) {
        uint64_t expirations;
        if (read(timerFd, &expirations, sizeof expirations) < 0) continue;
        if (up) continue;
        if (router_listens(socket_path)) {
          ModulePeerStart();
          up = 1;
          waiting = 0;
          say("ready");
        } else if (!waiting) {
          waiting = 1;
          say("waiting for rareroz");
        }
      } else if (fd == busFd) {
        if (!drain_bus() && up) {
          /* A failed link keeps the descriptor readable; the stop makes it
           * quiet again until the timer finds rareroz back. */
          say("link down");
          ModulePeerStop();
          up = 0;
        }
      }
    }
  }

  ModulePeerStop();
  FreeLibParams();
  say("stopped");
  return 0;
}
