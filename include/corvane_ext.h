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
 * corvane_get_msg_ms() takes with a limit in milliseconds, and
 * corvane_call() sends a request and waits for its answer.
 *
 * The call
 * --------
 * corvane_call() sends a command message (or a raw payload) to a module and
 * waits for the answer: the first frame from that module to this one, or
 * rareroz's error answer about the request (matched by the request's
 * sequence number). Messages that arrive meanwhile are kept, in the order
 * they came, and the next takes of every kind (GetMsgFromQueue,
 * GetMsgFromQueueNoWait, TimedGetMsgFromQueue, corvane_get_msg_ms) return
 * them first; CheckMsgQueue reports them, and each one makes the event
 * descriptor readable again, so the draining rule holds across a call.
 * CloseQueue and ModulePeerStop release them. At most 256 messages and
 * 4 MiB are kept; beyond either the oldest is released.
 *
 * Threads. Any thread may call, also several at once. Other threads may take
 * while a call waits: they get the kept messages first, and the messages
 * they take themselves, except the answer of a waiting call, which goes to
 * that call (the take then returns a kept message, or NULL, as after a slot
 * that overwriting emptied: nothing has arrived for it yet). A caller whose
 * answer another thread took sees it within 10 ms. A message a caller keeps
 * and one another thread takes at the same moment may reach that thread in
 * either order. Two calls to the same module at once get its frames in the
 * order the calls began. A thread cancelled while it
 * waits in a call leaves nothing behind: its request has gone, and its
 * answer, when it comes, is taken as any other message.
 *
 * A module that never calls pays one relaxed load per take that does not
 * wait, and two per take that may.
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

/* The cmd of corvane_call for a raw payload: data is the whole payload. */
#define CORVANE_CALL_RAW (-1)

/* Sends to module dst (1..127, not this module) the command message cmd
 * (0..255; data of len bytes, 0 to 65535, data may be NULL when len is 0),
 * or, with cmd CORVANE_CALL_RAW, the raw payload data of len bytes (at
 * least 1), and waits up to ms milliseconds (0 or less: no wait beyond what
 * has arrived) for the answer (see above). Returns the answer's message
 * block, as a take returns it (the caller frees it), or NULL with errno:
 *   ETIMEDOUT     no answer within ms;
 *   EHOSTUNREACH  rareroz answered that no module holds dst;
 *   EPROTO        rareroz answered with another error;
 *   ENOTCONN      the link is not up (not started, stopped, failed), or the
 *                 request could not be written;
 *   EINVAL        arguments outside the ranges above;
 *   ENOMEM        no memory for the request. */
CORVANE_API void *corvane_call(int dst, int cmd, const void *data, int len,
                               int32_t ms);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_EXT_H */
