/*
 * The bytes of the bus, for code that reads or writes them itself: the
 * library, rareroz, the corvane tool, the Lua binding, and any module or
 * tool that parses a received block or the router's admin socket.
 *
 * A frame is a 12-byte header and msg_len payload bytes. The header: the
 * magic 0xDE 0x6F, src, dst, msg_len and seq, both 32-bit big-endian.
 * Numbers are read and written byte by byte, so that the bytes are the same
 * on every host, whatever its byte order, word size or alignment rules.
 *
 * Everything here is a macro or a static inline function: including the
 * header adds no symbol to a program or a library. Plain C99 or C++.
 */
#ifndef CORVANE_WIRE_H
#define CORVANE_WIRE_H

#include <stdint.h>

#if defined(__GNUC__)
/* Inlined even at -Os: a call costs more code than the few loads and
 * shifts. */
#define CORVANE_WIRE_INLINE static inline __attribute__((always_inline))
#else
#define CORVANE_WIRE_INLINE static inline
#endif

/* The frame header: its size, the magic bytes and the offset of each
 * field. */
#define CORVANE_WIRE_HEADER_SIZE 12
#define CORVANE_WIRE_MAGIC0 0xDE
#define CORVANE_WIRE_MAGIC1 0x6F
#define CORVANE_WIRE_SRC 2
#define CORVANE_WIRE_DST 3
#define CORVANE_WIRE_MSG_LEN 4
#define CORVANE_WIRE_SEQ 8

CORVANE_WIRE_INLINE uint32_t corvane_get_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
         (uint32_t)p[3];
}

CORVANE_WIRE_INLINE void corvane_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

CORVANE_WIRE_INLINE uint16_t corvane_get_be16(const uint8_t *p) {
  return (uint16_t)((unsigned)p[0] << 8 | (unsigned)p[1]);
}

CORVANE_WIRE_INLINE void corvane_put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

/*
 * The monitor stream of rareroz's admin socket (docs/admin-protocol.md).
 * The router answers "monitor" with the 8 bytes of CORVANE_MONITOR_GREETING
 * (its NUL included), "monitor events" with CORVANE_MONITOR_EVENTS_GREETING.
 * Each record then begins with seconds, microseconds and the count of
 * copies lost before it, each 4 bytes big-endian. A CVMON1 record goes on
 * with the frame; a CVMON2 record with a kind byte, then the frame ('F') or
 * a 2-byte big-endian length and an event's text ('E').
 */
#define CORVANE_MONITOR_GREETING "CVMON1\n"
#define CORVANE_MONITOR_EVENTS_GREETING "CVMON2\n"
#define CORVANE_MONITOR_GREETING_SIZE 8
#define CORVANE_MONITOR_SEC 0
#define CORVANE_MONITOR_USEC 4
#define CORVANE_MONITOR_LOST 8
#define CORVANE_MONITOR_RECORD_HEAD 12
#define CORVANE_MONITOR_FRAME_RECORD 'F'
#define CORVANE_MONITOR_EVENT_RECORD 'E'

/*
 * The answer to "status": lines of a record kind and " key=value" fields,
 * then the line "end". These are the record kinds and every key the router
 * sends; a reader ignores keys it does not know (a later router may add
 * some) and reads a missing one as 0.
 */
#define CORVANE_STATUS_ROUTER "router"
#define CORVANE_STATUS_MODULE "module"
#define CORVANE_STATUS_MONITOR "monitor"
#define CORVANE_STATUS_END "end"

/* Keys of more than one kind of line. */
#define CORVANE_STATUS_PID "pid"
#define CORVANE_STATUS_UID "uid"
#define CORVANE_STATUS_COMM "comm"
#define CORVANE_STATUS_QUEUED_BYTES "queued_bytes"
#define CORVANE_STATUS_DROP_QUEUE_FULL "drop_queue_full"
#define CORVANE_STATUS_DROP_DISCONNECTED "drop_disconnected"
#define CORVANE_STATUS_DROP_SPOOFED "drop_spoofed"
#define CORVANE_STATUS_DROP_CORE "drop_core"
#define CORVANE_STATUS_DROP_NO_MEMBER "drop_no_member"
#define CORVANE_STATUS_DROP_TO_SELF "drop_to_self"

/* The router line. */
#define CORVANE_STATUS_UPTIME_MS "uptime_ms"
#define CORVANE_STATUS_CONNECTIONS "connections"
#define CORVANE_STATUS_MODULES "modules"
#define CORVANE_STATUS_FRAMES_ROUTED "frames_routed"
#define CORVANE_STATUS_BYTES_ROUTED "bytes_routed"
#define CORVANE_STATUS_DELIVERIES "deliveries"
#define CORVANE_STATUS_DROP_UNREGISTERED "drop_unregistered"
#define CORVANE_STATUS_ERR_MODULE_UNAVAILABLE "err_module_unavailable"
#define CORVANE_STATUS_ERR_MODULE_NOT_FOUND "err_module_not_found"
#define CORVANE_STATUS_CLOSED_BAD_MAGIC "closed_bad_magic"
#define CORVANE_STATUS_CLOSED_TOO_LONG "closed_too_long"
#define CORVANE_STATUS_CLOSED_REG_TIMEOUT "closed_reg_timeout"
#define CORVANE_STATUS_CLOSED_PARTIAL_TIMEOUT "closed_partial_timeout"
#define CORVANE_STATUS_CLOSED_QUEUE_FULL "closed_queue_full"
#define CORVANE_STATUS_REFUSED_CONN_LIMIT "refused_conn_limit"
#define CORVANE_STATUS_POLICY_REFUSALS "policy_refusals"
#define CORVANE_STATUS_REGISTRATIONS "registrations"
#define CORVANE_STATUS_REGISTRATION_ERRORS "registration_errors"
#define CORVANE_STATUS_PAUSES "pauses"
#define CORVANE_STATUS_MONITOR_LOST "monitor_lost"
#define CORVANE_STATUS_QUEUE_MEMORY "queue_memory"
#define CORVANE_STATUS_FULL_QUEUE "full_queue"
#define CORVANE_STATUS_MONITORS "monitors"
#define CORVANE_STATUS_VERSION "version"

/* A module line. */
#define CORVANE_STATUS_ID "id"
#define CORVANE_STATUS_GROUPS "groups"
#define CORVANE_STATUS_FRAMES_IN "frames_in"
#define CORVANE_STATUS_BYTES_IN "bytes_in"
#define CORVANE_STATUS_FRAMES_OUT "frames_out"
#define CORVANE_STATUS_BYTES_OUT "bytes_out"
#define CORVANE_STATUS_ERR_ANSWERS "err_answers"
#define CORVANE_STATUS_PAUSED "paused"
#define CORVANE_STATUS_HELD "held"
#define CORVANE_STATUS_HELD_MS "held_ms"
/* Copies of its own frames dropped at a full queue, and at a module cut off
 * for a full queue: the destinations count them as drop_queue_full and
 * drop_disconnected. */
#define CORVANE_STATUS_SENT_DROP_QUEUE_FULL "sent_drop_queue_full"
#define CORVANE_STATUS_SENT_DROP_DISCONNECTED "sent_drop_disconnected"

/* A monitor line. */
#define CORVANE_STATUS_LOST "lost"
#define CORVANE_STATUS_EVENTS "events"

#endif /* CORVANE_WIRE_H */
