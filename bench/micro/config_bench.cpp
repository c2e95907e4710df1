// The configuration payload: sendConfig (the encoding and one MsgSend, here
// onto a socketpair that a thread drains) and parseConfig, for trees of 10,
// 100 and 1,000 parameters (10 per node).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "corvane.h"
#include "peer/peer_state.h"

namespace {

// Both benchmarks share one link, made on first use: StartLink stores one end of a socketpair in
// peerSock and leaves the other in drainFd for a detached Drain thread. The drain keeps the sender
// from blocking on a full socket, and it leaves the newest payload in lastFrame under lastLock,
// where the parse benchmark picks up its input.
int drainFd = -1;
std::vector<uint8_t> lastFrame;
pthread_mutex_t lastLock = PTHREAD_MUTEX_INITIALIZER;

// Reads whole frames from the far end and keeps the last one.
void *Drain(void *) {
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    uint8_t h[12];
    if (read(drainFd, h, 12) != 12) return nullptr;
    // The payload length is big-endian in header bytes 4 to 7; the 12 header bytes themselves are
    // not kept.
    size_t len = decode_be32(h + 4);
    if (buf.size() < len) buf.resize(len);
    size_t got = 0;
    // A stream socket may return a payload in pieces, so reading goes on until len bytes are in.
    while (got < len) {
      ssize_t r = read(drainFd, buf.data() + got, len - got);
      if (r <= 0) return nullptr;
      got += size_t(r);
    }
    pthread_mutex_lock(&lastLock);
    lastFrame.assign(buf.begin(), buf.begin() + long(len));
    pthread_mutex_unlock(&lastLock);
  }
}

// A drainFd of 0 or more means the link is up, so later calls return at once. It is set before the
// thread starts, because Drain reads it.
void StartLink() {
  if (drainFd >= 0) return;
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pthread_mutex_init(&peerMutex, nullptr);
  peerSock.Store(sv[0], MemoryOrder::kSeqCst);
  drainFd = sv[1];
  pthread_t t;
  pthread_create(&t, nullptr, Drain, nullptr);
  pthread_detach(t);
}

void Fill(config_object_t *obj, long params) {
  obj->initConfig(obj, eModConfigd, eSet);
  char node[32], name[32], value[32];
  // For example, i = 57 gives config.node5, param7 and value-57.
  for (long i = 0; i < params; i++) {
    snprintf(node, sizeof node, "config.node%ld", i / 10);
    snprintf(name, sizeof name, "param%ld", i % 10);
    snprintf(value, sizeof value, "value-%ld", i);
    obj->addConfig(obj, node, name, value);
  }
}

}  // namespace

static void BM_ConfigEncodeSend(benchmark::State &state) {
  InitTrace("bench");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  StartLink();
  config_object_t *obj = create_config_object(nullptr);
  Fill(obj, state.range(0));
  for (auto _ : state)
    if (obj->sendConfig(obj) != 0) state.SkipWithError("sendConfig failed");
  obj->clearConfig(obj);
  free(obj);
}
BENCHMARK(BM_ConfigEncodeSend)->Arg(10)->Arg(100)->Arg(1000);

static void BM_ConfigParse(benchmark::State &state) {
  InitTrace("bench");
  SetTraceOpt(0, TRACE_OUT_NONE, nullptr);
  StartLink();
  config_object_t *obj = create_config_object(nullptr);
  Fill(obj, state.range(0));
  // Emptied before the send, so that a non-empty lastFrame signals an arrival.
  pthread_mutex_lock(&lastLock);
  lastFrame.clear();
  pthread_mutex_unlock(&lastLock);
  obj->sendConfig(obj);
  std::vector<uint8_t> payload;
  // Polls about once a millisecond, at most 1000 times. The copy lets the timed loop run without
  // the lock.
  for (int i = 0; i < 1000 && payload.empty(); i++) {
    pthread_mutex_lock(&lastLock);
    payload = lastFrame;
    pthread_mutex_unlock(&lastLock);
    if (payload.empty()) usleep(1000);
  }
  config_object_t *parsed = create_config_object(nullptr);
  for (auto _ : state)
    if (parsed->parseConfig(parsed, payload.data(), int(payload.size())) != 0)
      state.SkipWithError("parseConfig failed");
  parsed->clearConfig(parsed);
  free(parsed);
  obj->clearConfig(obj);
  free(obj);
}
BENCHMARK(BM_ConfigParse)->Arg(10)->Arg(100)->Arg(1000);
