// Library parameters, the sequence counter and the module-loop flag.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer/peer_state.h"

LibParams libParams = {0, nullptr, nullptr};
Atomic<uint32_t> seqCounter{0};
Atomic<int> moduleLoop{0};
Atomic<int> peerSock{0};
pthread_mutex_t sendMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t peerMutex = PTHREAD_MUTEX_INITIALIZER;
mqueue_t rxQueue;
bool linkStarted = false;
int ownedSock = -1;
Atomic<int> readerState{kReaderNone};
Atomic<int> readerStopRequested{0};
pthread_t readerThread;
Atomic<uint32_t> rxDroppedFrames{0};

int CheckMsgHeader(const void *header) {
  if (header == nullptr) return -1;
  const uint8_t *h = static_cast<const uint8_t *>(header);
  return (h[0] == kMagic0 && h[1] == kMagic1) ? 0 : -1;
}

void TakeSeqNum(uint8_t *seq) {
  // Only holders of sendMutex advance the counter, so a relaxed
  // read-modify-write is enough; readers merely report it.
  encode_be32(seq, seqCounter.FetchAdd(1, MemoryOrder::kRelaxed));
}

// A copy that cannot be allocated leaves the parameter absent: without a
// group list registration fails, without a path the link cannot connect, and
// nothing is ever written into a missing block. A negative count, or a count
// without ids, leaves the group list absent too. An allocation failure is
// traced like every other one of the library.
extern "C" void InitLibParams(int moduleId, const uint8_t *groups, int count,
                              const char *socketPath) {
  libParams.moduleId = static_cast<uint8_t>(moduleId);

  free(libParams.groupList);
  libParams.groupList = nullptr;
  if (count >= 0 && (count == 0 || groups != nullptr)) {
    size_t n = static_cast<size_t>(count);
    uint8_t *list = static_cast<uint8_t *>(malloc(n + 1));
    if (list != nullptr) {
      if (n > 0) memcpy(list, groups, n);
      list[n] = 0;
      libParams.groupList = list;
    } else {
      AppTrace(TRACE_ERR, "Can't allocate memory at %s:%d\n", __func__,
               __LINE__);
    }
  }

  free(libParams.socketPath);
  libParams.socketPath = nullptr;
  if (socketPath != nullptr) {
    size_t n = strlen(socketPath) + 1;
    char *path = static_cast<char *>(malloc(n));
    if (path != nullptr) {
      memcpy(path, socketPath, n);
      libParams.socketPath = path;
    } else {
      AppTrace(TRACE_ERR, "Can't allocate memory at %s:%d\n", __func__,
               __LINE__);
    }
  }
}

extern "C" void FreeLibParams(void) {
  free(libParams.groupList);
  libParams.groupList = nullptr;
  free(libParams.socketPath);
  libParams.socketPath = nullptr;
}

extern "C" void SetModuleLoop(int value) {
  moduleLoop.Store(value, MemoryOrder::kSeqCst);
}

extern "C" int GetModuleLoop(void) {
  return moduleLoop.Load(MemoryOrder::kSeqCst);
}

extern "C" int get_last_seq_num(void) {
  return static_cast<int>(seqCounter.Load(MemoryOrder::kRelaxed) - 1u);
}

extern "C" void print_seq_info(void) {
  // In place, not by pointer: no load-time relocation.
  static const char kTags[][8] = {"KERNMOD", "VOIPMOD", "WEBSMOD", "SNMPMOD",
                                  "CONFMOD", "SYSTMOD", "SWIDMOD", "UPGMOD"};
  uint8_t id = libParams.moduleId;
  if (id >= sizeof kTags / sizeof kTags[0]) return;
  printf("corvane: %s seq = %d\n", kTags[id],
         static_cast<int>(seqCounter.Load(MemoryOrder::kRelaxed)));
}
