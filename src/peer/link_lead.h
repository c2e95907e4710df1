// Who reads the link: the reader thread, or a take standing in for it.
// This is the one account of the mechanism; other files point here.
//
// Words used here and in the files that point here:
//   take      a call that hands the module a message from the receive ring
//             (GetMsgFromQueue and the others); a blocking take waits.
//   put       adding a received frame's block to the receive ring.
//   pass      one read of the link with peerMutex held: a frame, and up to
//             kFramesPerPass - 1 more that the read-ahead buffer holds whole,
//             put into the ring under one hold of its lock.
//   lead      the right to read the link and to put into the ring (below).
//   stand by  what the reader thread does while it does not lead: it looks
//             at the lead now and then, or parks, instead of reading.
//
// A module usually takes with a blocking take in its main loop. Were the
// reader thread alone to read the link, every frame would cost two wake-ups
// on the module's side: the socket wakes the reader, and the reader's put
// wakes the taker. So a blocking take that finds the receive ring empty
// reads the link itself, as the reader would: it waits for the socket,
// reads the next frame with peerMutex held and puts it into the ring, with
// up to kFramesPerPass - 1 more of those that came with it while the ring has
// room, and takes from the ring. The reader thread meanwhile stands by. It
// takes the link back when no take has stood in for a while (a module busy with
// other work still has its frames read and queued, and a failed link still
// noticed), and at once when a take waits on the ring while nobody reads the
// link.
//
// The lead is the right to read the link and to put into the receive ring.
// At most one thread holds it; whoever holds it owns linkReadAhead.
//
// linkLead is the lead's state. Every move, by whom and on what condition:
//
//   from    to      who (where)                    condition
//   ------  ------  -----------------------------  ----------------------------
//   Closed  Free    the start (OpenLinkLead)       a new link, peerMutex set
//                                                  up, the reader not yet
//                                                  started
//   Free    Taker   a blocking take                the ring was empty and the
//                   (TakeFromLink)                 link may be led: reader
//                                                  running, no stop asked, no
//                                                  failure, descriptor > 0
//   Taker   Free    that take (ReleaseByTaker)     it has a message; its time
//                                                  ran out or a signal ended
//                                                  its wait; the link can no
//                                                  longer be led (it falls
//                                                  back to the ring); or it
//                                                  was cancelled waiting on the
//                                                  socket (its clean-up)
//   Free    Reader  the reader standing by         a whole stand-by interval
//                   (ReaderStandBy)                went by without a take
//                                                  leading; or it was woken
//                                                  while takes wait on the
//                                                  ring; or the descriptor is
//                                                  0 or less
//   Reader  Free    the reader, before the read    a take found the reader
//                   of a pass (ReaderHandsOver)    leading and asked
//                                                  (takerWantsLead): the pass
//                                                  still reads and puts its
//                                                  frame, with peerMutex held
//   Reader  Free    the reader, as it ends         a stop asked it to end
//   Reader  Closed  the reader                     the descriptor is 0 or less:
//                                                  it closes and drains the
//                                                  ring and detaches itself
//   Free    Closed  the stop (CloseLinkLead)       the reader has ended; a take
//                                                  still leading is waited for
//                                                  in 1 ms steps (the socket's
//                                                  shut-down ends its wait)
//
// No other move exists: Taker never goes to Reader or Closed directly, and
// only a take leaves Taker. While it does not lead, the reader stands by: it
// looks after 1 ms (8 ms after a hand-over), then at intervals that double
// up to 64 ms; after finding a take leading three times in a row it parks
// (5 s at most) until a take lets go. A take that cannot take the lead
// waits on the ring; finding the reader leading, it asks for the lead first.
#ifndef CORVANE_PEER_LINK_LEAD_H
#define CORVANE_PEER_LINK_LEAD_H

#include <stdint.h>
#include <time.h>

#include "sync/atomic.h"

enum LinkLead : int {
  kLeadFree,    // nobody reads the link at the moment
  kLeadReader,  // the reader thread
  kLeadTaker,   // a take that stands in for the reader
  kLeadClosed,  // no link to read: before a start, after a stop
};
extern Atomic<int> linkLead;

// Set once a pass failed (end of stream, a read error, a rejected header,
// an untrusted length): nothing more is read from the link.
extern Atomic<int> linkFailed;

// Makes a new link's lead free, with nothing read ahead and no failure.
// ModulePeerStart calls it, with peerMutex set up, just before the reader
// thread starts.
void OpenLinkLead();

// Takes the lead away for good once nobody holds it: a take that stands in
// still finishes its pass (a stop's shut-down ends its wait at once).
void CloseLinkLead();

// Records the failure of the link once, and clears moduleLoop with it
// unless a stop is under way.
void RecordLinkFailure();

// The take of GetMsgFromQueue and TimedGetMsgFromQueue (seconds > 0): a
// message, or NULL when the time ran out, a signal interrupted the wait or
// the take met a slot that overwriting emptied.
void *TakeFromLink(int32_t seconds);
// The same take against a deadline on the monotonic clock (RingDeadline,
// RingDeadlineAfterMs), for a limit of more than 0.
void *TakeFromLinkUntil(const struct timespec *deadline);

// The reader thread's side; it starts standing by.
// Stands by until the reader should read the link again; true with the
// lead held, false when a stop asks the reader to end. handedOver: the
// reader has just handed the link over to a take.
bool ReaderStandBy(const Atomic<int> *sock, bool handedOver);
// Before the read of a pass, with peerMutex held: hands the lead over when
// a take asked for it; true then. The pass still reads and puts its frame:
// the take waiting on the ring wakes with it and finds the lead free, and a
// take that claims the lead first reads only after that frame, once the
// reader lets go of peerMutex.
bool ReaderHandsOver();
// Wakes a reader that stands by, so that it looks at the state again.
void WakeReader();

#endif  // CORVANE_PEER_LINK_LEAD_H
