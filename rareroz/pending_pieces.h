// The pending pieces of a routing pass: frames on their way out that the
// router has not copied, kept as pointer and length into the buffer they
// were read or made in, chained per destination. Once a pass is over, each
// destination gets one sendmsg of its pieces, and what the socket does not
// take is copied into its output queue.
//
// The rule that keeps this safe: a piece borrows bytes from the shared read
// buffer, from the buffer of router-made frames, or from a connection's
// input queue, and the router reuses or changes all three as soon as the
// pass that made the piece is over. So no piece outlives its pass:
//   - every pass ends with a flush: Routing::ProcessFrames is the way into
//     routing, and it flushes before it returns; the one other caller of
//     Routing::RouteFrames, the read that completes a large frame in the
//     connection's input queue, flushes through the ProcessFrames of the
//     read buffer that follows it (or itself, when it goes no further),
//     and leaves that queue untouched until then;
//   - the list flushes itself when it runs out of pieces or of room for
//     router-made frames (Output::Deliver, Output::GeneratedFrame).
// Nothing else needs to flush for the buffers' sake. A flush is always
// safe, also in the middle of a pass (a nested pass flushes the outer one's
// pieces too); it only sends earlier.
#ifndef RAREROZ_PENDING_PIECES_H
#define RAREROZ_PENDING_PIECES_H

#include <stddef.h>
#include <stdint.h>

namespace rareroz {

struct Connection;

struct PendingPieces {
  static constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  static constexpr size_t kGeneratedBytes = 8192;

  struct Piece {
    const uint8_t *data;
    size_t len;
    int next;  // the destination's next piece, or -1
  };

  Piece pieces[kMaxPieces];
  size_t pieceCount;
  // Destinations with pending pieces; each has at least one piece, so
  // there are never more of them than pieces.
  Connection *dirty[kMaxPieces];
  size_t dirtyCount;
  // Router-made frames (error answers, registration replies) of the pass.
  uint8_t generated[kGeneratedBytes];
  size_t generatedUsed;
};

}  // namespace rareroz

#endif  // RAREROZ_PENDING_PIECES_H
