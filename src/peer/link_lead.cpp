// The lead of the link: its moves and its words are in link_lead.h.
#include "peer/link_lead.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "corvane.h"
#include "mqueue/mqueue_room.h"
#include "mqueue/ring_internal.h"
#include "peer/event_fd.h"
#include "peer/frame_reader.h"
#include "peer/link_io.h"
#include "peer/peer_state.h"
#include "sync/futex.h"

Atomic<int> linkLead{kLeadClosed};
Atomic<int> linkFailed{0};

namespace {

// Times a take took the lead: a reader standing by sees from it whether
// takes still stand in for it.
Atomic<uint32_t> takerLeads{0};
// Takes waiting on the ring (not reading the link themselves).
Atomic<int> takersWaiting{0};
// A take found the reader holding the lead and would read the link itself.
Atomic<int> takerWantsLead{0};
// The reader sleeps until a take lets go of the lead.
Atomic<int> readerParked{0};
// The word a reader standing by sleeps on; raised by whoever wakes it.
Atomic<uint32_t> readerWake{0};

// The stand-by intervals and the parking of link_lead.h. Parking after a
// few looks: a module idle in its blocking take then wakes its reader a few
// times per take time-out, not every interval.
constexpr int64_t kStandByFirstNs = 1000 * 1000;
// After handing the link over to a take, the first interval is longer: the
// take has to wake up with the frame the reader delivered and come back.
constexpr int64_t kHandOverGraceNs = 8 * 1000 * 1000;
constexpr int64_t kStandByLongestNs = 64 * 1000 * 1000;
constexpr int kChecksBeforeParking = 3;
constexpr int64_t kParkNs = INT64_C(5) * 1000 * 1000 * 1000;

// A take waits for the socket in slices of at most a second, so that it
// notices a descriptor taken away from the link.
constexpr int kWaitSliceMs = 1000;

bool LinkMayBeLed() {
  return readerState.Load(MemoryOrder::kSeqCst) == kReaderRunning &&
         readerStopRequested.Load(MemoryOrder::kSeqCst) == 0 &&
         linkFailed.Load(MemoryOrder::kSeqCst) == 0 &&
         peerSock.Load(MemoryOrder::kSeqCst) > 0;
}

// Lets the lead go. A parked reader is woken once: the flag goes down with
// the first wake, not when the reader gets to run, which on a busy machine
// may take a while of frames.
void ReleaseByTaker() {
  linkLead.Store(kLeadFree, MemoryOrder::kSeqCst);
  bool parked = readerParked.Load(MemoryOrder::kSeqCst) != 0 &&
                readerParked.Exchange(0, MemoryOrder::kSeqCst) != 0;
  if (parked || takersWaiting.Load(MemoryOrder::kSeqCst) > 0) WakeReader();
}

enum class Wait { kReady, kTimedOut, kInterrupted, kSliceOver };

// Whether takes wait in a peek (PeekWithin) rather than in poll: where this
// process runs on at most two processors.
//
// The kernel wakes a peek as it wakes a blocked read, and on a machine of
// two processors that keeps a take and the router that writes to it on one
// processor far more often than a wake from poll does, where every hop of a
// round trip would go to the other, idle processor and wait for it to wake.
// With more processors, a take woken from poll on an idle processor runs
// beside the router instead of after it, and the peek buys nothing
// (bench/README.md has the figures). Looked at as each link opens.
Atomic<int> peekWaits{0};

bool OnFewProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) <= 2;
}

// Waits until fd is readable or the deadline (monotonic) passes. Any event,
// a hang-up or an error included, and a wait that fails on the descriptor
// count as readable: the read that follows reports the failure.
Wait WaitReadableUntil(int fd, const struct timespec *deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t sec = static_cast<int64_t>(deadline->tv_sec) - now.tv_sec;
  int64_t ms =
      sec > 1000000
          ? 1000000000
          : sec * 1000 + (deadline->tv_nsec - now.tv_nsec + 999999) / 1000000;
  if (ms <= 0) return Wait::kTimedOut;
  int slice = ms > kWaitSliceMs ? kWaitSliceMs : static_cast<int>(ms);
  int rc;
  long n = peekWaits.Load(MemoryOrder::kRelaxed) != 0
               ? PeekWithin(fd, &linkReadAhead, slice)
               : kNoPeekTimeOut;
  if (n == kNoPeekTimeOut) {
    struct pollfd p = {fd, POLLIN, 0};
    rc = linkIo.poll(&p, 1, slice);
  } else {
    // A time-out gives EAGAIN; an end of stream (0) is for the read to see.
    rc = n >= 0 ? 1 : errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
  if (rc > 0) return Wait::kReady;
  if (rc == 0) return ms > slice ? Wait::kSliceOver : Wait::kTimedOut;
  return errno == EINTR ? Wait::kInterrupted : Wait::kReady;
}

// A module may cancel a thread that waits in a take (pthread_cancel). It
// then ends where it waits: on the socket, holding nothing but the lead,
// which its clean-up lets go; or on the ring, where the clean-up takes it off
// the count of waiting takes. The read, with peerMutex held, runs with
// cancellation disabled.
void EndCancelledWait(void *leading) {
  if (*static_cast<const bool *>(leading)) {
    ReleaseByTaker();
  } else {
    takersWaiting.FetchSub(1, MemoryOrder::kSeqCst);
  }
}

// With fd >= 0, the wait for the socket of a take that holds the lead, its
// result in *wait; otherwise the wait on the ring, the message in *msg. One
// place for both, so that one clean-up covers them.
void CancellableWait(int fd, const struct timespec *deadline, Wait *wait,
                     void **msg) {
  const bool leading = fd >= 0;
  pthread_cleanup_push(EndCancelledWait, const_cast<bool *>(&leading));
  if (leading) {
    *wait = WaitReadableUntil(fd, deadline);
  } else {
    *msg = RingTakeUntil(&rxQueue, deadline, true);
  }
  pthread_cleanup_pop(0);
}

Wait WaitHoldingTheLead(int fd, const struct timespec *deadline) {
  Wait wait = Wait::kReady;
  CancellableWait(fd, deadline, &wait, nullptr);
  return wait;
}

void *WaitOnTheRing(const struct timespec *deadline) {
  void *msg = nullptr;
  Wait unused;
  CancellableWait(-1, deadline, &unused, &msg);
  return msg;
}

// The take with the lead held: it reads a frame as the reader would, puts
// it and some of those read with it into the ring and takes from there.
// NULL with *fallBack false: the time ran out or a signal interrupted the
// wait. With *fallBack true the link can no longer be read (it failed, a
// stop is under way, the descriptor is gone): the take goes on waiting on
// the ring.
//
// A pass puts at most kFramesPerPass frames; the rest stay read ahead, and
// the take that empties the ring next makes the next pass without a system
// call. The socket is waited for only when no whole frame is read ahead.
void *LeadTake(const struct timespec *deadline, bool *fallBack) {
  void *msg = nullptr;
  // What the last holder put into the ring before it let go comes first.
  if (RingTryTake(&rxQueue, &msg)) return msg;
  for (;;) {
    int fd = peerSock.Load(MemoryOrder::kSeqCst);
    if (fd <= 0 || !LinkMayBeLed()) {
      *fallBack = true;
      return nullptr;
    }
    // The read, with peerMutex held, runs with cancellation disabled.
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_mutex_lock(&peerMutex);
    BufferedFor(&linkReadAhead, fd);
    if (!WholeFrameBuffered(&linkReadAhead)) {
      pthread_mutex_unlock(&peerMutex);
      pthread_setcancelstate(cancelState, nullptr);
      // A reader that has just handed the link over still puts the frame of
      // its last pass, with peerMutex held: past the mutex, that frame is in
      // the ring, and the socket may stay quiet for good.
      if (RingTryTake(&rxQueue, &msg)) return msg;
      Wait wait = WaitHoldingTheLead(fd, deadline);
      if (wait == Wait::kTimedOut || wait == Wait::kInterrupted) return nullptr;
      if (wait == Wait::kSliceOver) continue;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
      pthread_mutex_lock(&peerMutex);
    }
    // Through the ring like every frame, so that each thread's takes see
    // the frames in the order they came: another take may hold a count for
    // an older message whose slot it has not emptied yet. The ring has
    // room: this take found its count at 0 just before, and only the holder
    // of the lead puts, so it holds no more than the messages of takes that
    // are about to empty their slots and the reader's last frame, far from
    // a full ring. So the room the last put left serves as long as it is a
    // whole pass; below that the ring is asked. What does not fit stays
    // read ahead for whoever reads the link next.
    int32_t room = linkReadAhead.ringRoom;
    if (room < kFramesPerPass) room = RingRoom(&rxQueue);
    int queued = 0;
    Pass pass = ReadFramesIntoRing(fd, room > 1 ? room : 1, &queued);
    pthread_mutex_unlock(&peerMutex);
    pthread_setcancelstate(cancelState, nullptr);
    if (pass != Pass::kFrame) RecordLinkFailure();
    if (queued == 0) {
      *fallBack = true;
      return nullptr;
    }
    if (RingTryTake(&rxQueue, &msg)) return msg;
    // A take waiting on the ring was quicker and has the frame: read on.
  }
}

bool ReaderTryLead() {
  int lead = kLeadFree;
  return linkLead.CompareExchange(&lead, kLeadReader, MemoryOrder::kSeqCst,
                                  MemoryOrder::kSeqCst);
}

}  // namespace

void WakeReader() {
  readerWake.FetchAdd(1, MemoryOrder::kSeqCst);
  FutexWakeAll(&readerWake);
}

void OpenLinkLead() {
  linkFailed.Store(0, MemoryOrder::kSeqCst);
  takerWantsLead.Store(0, MemoryOrder::kSeqCst);
  readerParked.Store(0, MemoryOrder::kSeqCst);
  pthread_mutex_lock(&peerMutex);
  linkReadAhead.fd = -1;
  linkReadAhead.pos = linkReadAhead.end = 0;
  linkReadAhead.ringRoom = 0;
  peekWaits.Store(OnFewProcessors() ? 1 : 0, MemoryOrder::kRelaxed);
  linkReadAhead.timeoutMs.Store(0, MemoryOrder::kSeqCst);
  linkReadAhead.byteWaiting.Store(0, MemoryOrder::kSeqCst);
  pthread_mutex_unlock(&peerMutex);
  linkLead.Store(kLeadFree, MemoryOrder::kSeqCst);
}

void CloseLinkLead() {
  for (;;) {
    int lead = linkLead.Load(MemoryOrder::kSeqCst);
    if (lead == kLeadClosed) return;
    if (lead != kLeadTaker &&
        linkLead.CompareExchange(&lead, kLeadClosed, MemoryOrder::kSeqCst,
                                 MemoryOrder::kSeqCst)) {
      return;
    }
    const struct timespec step = {0, 1000L * 1000L};
    nanosleep(&step, nullptr);
  }
}

void RecordLinkFailure() {
  if (linkFailed.Exchange(1, MemoryOrder::kSeqCst) != 0) return;
  if (readerStopRequested.Load(MemoryOrder::kSeqCst) == 0) {
    moduleLoop.Store(0, MemoryOrder::kSeqCst);
    NoteLinkFailed();
  }
}

namespace {

void *Take(const struct timespec *deadline) {
  void *msg = nullptr;
  for (;;) {
    int lead = kLeadFree;
    if (LinkMayBeLed() &&
        linkLead.CompareExchange(&lead, kLeadTaker, MemoryOrder::kSeqCst,
                                 MemoryOrder::kSeqCst)) {
      takerLeads.FetchAdd(1, MemoryOrder::kSeqCst);
      bool fallBack = false;
      msg = LeadTake(deadline, &fallBack);
      ReleaseByTaker();
      if (!fallBack) return msg;
      return RingTakeUntil(&rxQueue, deadline, true);
    }
    if (lead == kLeadReader) takerWantsLead.Store(1, MemoryOrder::kSeqCst);
    takersWaiting.FetchAdd(1, MemoryOrder::kSeqCst);
    // A lead let go of after the exchange above, but before this take
    // counted itself, woke nobody: look once more.
    if (linkLead.Load(MemoryOrder::kSeqCst) == kLeadFree && LinkMayBeLed()) {
      takersWaiting.FetchSub(1, MemoryOrder::kSeqCst);
      continue;
    }
    msg = WaitOnTheRing(deadline);
    // Takes still waiting, and nobody reading for them: wake the reader.
    if (takersWaiting.FetchSub(1, MemoryOrder::kSeqCst) > 1 &&
        linkLead.Load(MemoryOrder::kSeqCst) == kLeadFree) {
      WakeReader();
    }
    return msg;
  }
}

}  // namespace

void *TakeFromLink(int32_t seconds) {
  void *msg = nullptr;
  if (RingTryTake(&rxQueue, &msg)) return msg;
  struct timespec deadline;
  RingDeadline(seconds, &deadline);
  return Take(&deadline);
}

void *TakeFromLinkUntil(const struct timespec *deadline) {
  return Take(deadline);
}

bool ReaderHandsOver() {
  if (takerWantsLead.Load(MemoryOrder::kSeqCst) == 0) return false;
  takerWantsLead.Store(0, MemoryOrder::kSeqCst);
  linkLead.Store(kLeadFree, MemoryOrder::kSeqCst);
  return true;
}

bool ReaderStandBy(const Atomic<int> *sock, bool handedOver) {
  uint32_t seen = takerLeads.Load(MemoryOrder::kSeqCst);
  int64_t interval = handedOver ? kHandOverGraceNs : kStandByFirstNs;
  int heldChecks = 0;
  for (;;) {
    uint32_t wake = readerWake.Load(MemoryOrder::kSeqCst);
    bool parked = heldChecks >= kChecksBeforeParking;
    if (parked) {
      readerParked.Store(1, MemoryOrder::kSeqCst);
      // A take that let go before the flag was up woke nobody: look first.
      if (linkLead.Load(MemoryOrder::kSeqCst) == kLeadTaker)
        FutexWait(&readerWake, wake, kParkNs);
      readerParked.Store(0, MemoryOrder::kSeqCst);
      heldChecks = 0;
    } else {
      FutexWait(&readerWake, wake, interval);
    }
    if (readerStopRequested.Load(MemoryOrder::kSeqCst) != 0) return false;
    bool woken = readerWake.Load(MemoryOrder::kSeqCst) != wake;
    int lead = linkLead.Load(MemoryOrder::kSeqCst);
    uint32_t leads = takerLeads.Load(MemoryOrder::kSeqCst);
    // A whole interval passed without a take reading the link; a wake-up
    // (a take letting go, a stop) ends the interval early.
    bool quiet = leads == seen && !parked && !woken;
    seen = leads;
    // Takes that wait on the ring wake the reader when nobody reads for
    // them; the take the reader handed over to is among them until it has
    // its frame, so their count alone is no reason to read.
    if (lead == kLeadFree &&
        (quiet || (woken && takersWaiting.Load(MemoryOrder::kSeqCst) > 0) ||
         sock->Load(MemoryOrder::kSeqCst) <= 0)) {
      if (ReaderTryLead()) return true;
      continue;
    }
    heldChecks = lead == kLeadTaker ? heldChecks + 1 : 0;
    if (interval < kStandByLongestNs) interval *= 2;
  }
}
