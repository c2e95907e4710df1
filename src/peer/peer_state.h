// Process-wide state of the one link with rareroz. Everything here is static
// storage of the library; there is no link object.
//
// Lock-free fields are atomic because several threads read them without
// peerMutex: seqCounter (get_last_seq_num, print_seq_info), moduleLoop (the
// module's main loop against the reader thread) and peerSock (the reader
// reads it afresh at every pass, senders test it before they wait).
#ifndef CORVANE_PEER_STATE_H
#define CORVANE_PEER_STATE_H

#include <pthread.h>
#include <stdint.h>

#include "sync/atomic.h"

#include "corvane.h"
#include "corvane_wire.h"

// The library parameters a module stores before ModulePeerStart. Not locked:
// the module does not change them while ModulePeerStart runs, and the link
// reads them only while it connects and registers.
struct LibParams {
  uint8_t moduleId;    // written as src of every frame
  uint8_t *groupList;  // group ids ended by one 0 byte; nullptr until set
  char *socketPath;    // nullptr until set
};

extern LibParams libParams;

// Sequence number of the next frame; advanced only with sendMutex held.
extern Atomic<uint32_t> seqCounter;
// The module-loop flag; writers: SetModuleLoop, ModulePeerStart, reader.
extern Atomic<int> moduleLoop;
// > 0 a connected link, 0 no link yet, -1 stopped.
extern Atomic<int> peerSock;
// The link's two locks. Set up statically and never destroyed: they live as
// long as the process, so that a restart of the link never re-creates one
// under a thread that holds it or waits for it.
//
// sendMutex serialises the numbering and writing of frames: one writer at
// a time, each frame whole on the wire, in the order of its number. A
// sender may hold it for as long as the router takes to drain a large
// frame.
//
// peerMutex serialises each receive pass (the read-ahead buffer, the puts
// into the receive queue) and the reading of registration replies. No
// sender ever holds it, so receiving never waits for a sender.
//
// Order: sendMutex before peerMutex, peerMutex before the receive queue's
// lock; never the other way round.
extern pthread_mutex_t sendMutex;
extern pthread_mutex_t peerMutex;
// The receive queue over rxQueueElements. Set up once, by the first start
// (or registration) of the process, and never again: its semaphore and lock
// live as long as the process, and a stop only drains it.
extern mqueue_t rxQueue;
void SetUpRxQueue();

// Life-cycle state below is written only by ModulePeerStart and
// ModulePeerStop on the module's controlling thread, and by the reader
// thread where noted.

// From a start to the stop that follows it: a start finding it set stops
// the running (or failed) link first.
extern bool linkStarted;
// The descriptor the link owns (connected by Initialize), or -1. peerSock
// may be changed from outside; this is what a stop shuts down and closes.
extern int ownedSock;

// Who ends the reader thread. kReaderRunning -> kReaderStopping is claimed
// by a stop, which then joins it; kReaderRunning -> kReaderDetached by the
// reader itself when it finds the descriptor at 0 or less. Whoever loses the
// exchange leaves the thread to the winner.
enum ReaderState : int {
  kReaderNone,
  kReaderRunning,
  kReaderStopping,
  kReaderDetached
};
extern Atomic<int> readerState;
// Set by a stop before it shuts the socket down; the reader ends at the
// start of its next pass, without clearing moduleLoop and without tracing
// the shut-down stream as a failure.
extern Atomic<int> readerStopRequested;
extern pthread_t readerThread;

// Ends the reader thread if one runs and is still joinable: asks it to stop,
// wakes its wait or read by shutting the socket down (the socket stays
// open), and joins it. A reader that detached itself is left alone. The
// first step of ModulePeerStop.
void StopReaderThread();
constexpr size_t readerStackSize = 262144;

// Frames whose payload exceeds this are not trusted: the reader (and
// Register, for a reply) takes such a length as a failed read. It keeps one
// oversized or corrupt length from allocating gigabytes, or from blocking
// the reader with peerMutex held while it waits for bytes that never come.
constexpr uint32_t kMaxPayload = 16u * 1024u * 1024u;

// The receive ring holds at most this many bytes of message blocks, not
// counting the one being put: beyond it the oldest are released, as when
// its slots are full. A slot holds a whole block of up to 16 MiB, so the
// slots alone would let a flood of large frames to a slow taker grow the
// module by gigabytes.
constexpr size_t kRxQueueByteBound = 4u * 1024u * 1024u;

// Frames the reader read whole but could not deliver: no block could be
// allocated for them, or the queue refused them. Not exported.
extern Atomic<uint32_t> rxDroppedFrames;

constexpr size_t kHeaderSize = CORVANE_WIRE_HEADER_SIZE;
constexpr uint8_t kMagic0 = CORVANE_WIRE_MAGIC0;
constexpr uint8_t kMagic1 = CORVANE_WIRE_MAGIC1;

// 0 when the 12 bytes at header begin with the magic 0xDE 0x6F, -1 when the
// header is absent or either byte differs. No other field is looked at.
int CheckMsgHeader(const void *header);

// Takes the next sequence number into seq[0..3] (big-endian) and advances the
// counter by one, modulo 2^32. Call with sendMutex held.
void TakeSeqNum(uint8_t *seq);

// Big-endian 32-bit field helpers for wire headers (corvane_wire.h).
__attribute__((always_inline)) inline void encode_be32(uint8_t *out,
                                                       uint32_t v) {
  corvane_put_be32(out, v);
}

__attribute__((always_inline)) inline uint32_t decode_be32(const uint8_t *in) {
  return corvane_get_be32(in);
}

#endif  // CORVANE_PEER_STATE_H
