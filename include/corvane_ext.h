/* libcorvane extensions for modules built around an event loop.
 *
 * These calls go beyond the bus's base interface (corvane.h), which they
 * leave exactly as it is: a module that does not call them behaves, and
 * costs, as before. Every name here carries the prefix corvane_, so that it
 * cannot clash with a module's own names. Include corvane.h first, or let
 * this header include it.
 *
 * The event descriptor
 * --------------------
 * corvane_event_fd() returns a descriptor that a module adds to poll(),
 * epoll or its loop library, for reading. It is readable (level-triggered:
 * for as long as its count is not 0) after a message arrived in the receive
 * queue, and once the link has failed. Every message put into the queue
 * counts again (those read from the link together count at once), so an
 * edge-triggered watch (EPOLLET) sees each arrival too.
 *
 * The draining rule. Whenever the descriptor is readable:
 *   1. call corvane_event_clear();
 *   2. take without waiting (GetMsgFromQueueNoWait(), or
 *      corvane_get_msg_ms(0)) until the take returns NULL;
 *   3. if corvane_link_up() is 0, the link is down: stop it with
 *      ModulePeerStop() and start it again, or end.
 * Under this rule no wake-up is lost: a message never sits in the queue
 * while the descriptor is not readable. A take that returns NULL because it
 * met a slot emptied by overwriting (the queue was full) while messages
 * still wait behind it makes the descriptor readable again, so the loop
 * comes back for them. Several threads may take at the same time as the
 * loop; the loop then merely wakes up now and then for a message another
 * thread took first.
 *
 * Lifetime. The descriptor is created on the first call and stays the same,
 * and open, for the life of the process: across ModulePeerStop() and
 * ModulePeerStart(), across link failures, and also when asked for before
 * the first start. The library never closes it; the module must not close
 * it, read it or write it other than through corvane_event_clear(). It is
 * close-on-exec and non-blocking. ModulePeerStart() and ModulePeerStop()
 * clear it: after a start it is readable only for that link's messages
 * and its failure.
 *
 * Link failure. When the link fails (rareroz closed the stream or died, a
 * read failed, a frame was rejected) the descriptor becomes readable, and
 * corvane_event_clear() leaves it readable from then on, until the module
 * restarts the link with ModulePeerStart() or stops it. A stop by the module
 * itself (ModulePeerStop()) is no failure: it does not make the descriptor
 * readable.
 *
 * Cost. Until a module asks for the descriptor, each message put into the
 * queue, and each take that returns NULL, costs one relaxed load, and
 * nothing else. Once it exists, every message put into the queue costs one
 * write() to it, and each take that returns NULL one look at the queue's
 * count.
 *
 * Besides the descriptor: corvane_link_up() tells whether the link is up,
 * and corvane_get_msg_ms() takes with a limit in milliseconds.
 */
#ifndef CORVANE_EXT_H
#define CORVANE_EXT_H

#include <stdint.h>

#include "corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The event descriptor (see above): created on the first call, the same
 * one for the rest of the process. Returns it, or -1 with errno set when it
 * cannot be created (traced; a later call tries again). Any thread may
 * call it, at any time. Freshly created, it is
 * readable once, so that a loop that asks for it while messages already
 * wait goes and takes them. */
CORVANE_API int corvane_event_fd(void);

/* Step 1 of the draining rule: brings the descriptor's count back to 0,
 * except after a link failure, where it stays readable. Does nothing before
 * the descriptor exists. */
CORVANE_API void corvane_event_clear(void);

/* 1 while the link is up: from ModulePeerStart() (set just before its
 * reader thread starts) until the link fails or ModulePeerStop() ends. 0
 * before the first start, after a stop, and once the link has failed.
 * GetModuleLoop() cannot tell a failure from a module's own
 * SetModuleLoop(0); this call is not changed by SetModuleLoop(). */
CORVANE_API int corvane_link_up(void);

/* GetMsgFromQueue with a limit in milliseconds: takes the next message
 * block (the caller frees it), waiting up to ms milliseconds. The results
 * are those of TimedGetMsgFromQueue: NULL when the time ran out, a signal
 * interrupted the wait, or the take met a slot that overwriting emptied. A
 * limit of 0 or less does not wait; a limit past the latest time the
 * system's clock can hold waits until that time. */
CORVANE_API void *corvane_get_msg_ms(int32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_EXT_H */
