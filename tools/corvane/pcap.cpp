/*
 * Turns frames into a capture stream: Open writes the file header once, then each Write appends a
 * record header and the frame bytes. The Encode functions only fill the caller's buffer, while
 * PcapWriter does the output and holds the FILE. Write needs an earlier successful Open, and a
 * failure comes back as false with one line in *error.
 */
#include "pcap.h"

#include <errno.h>
#include <string.h>

namespace {

void PutBe32(uint8_t *out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

void PutBe16(uint8_t *out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

}  // namespace

void EncodePcapFileHeader(uint8_t out[kPcapFileHeaderSize]) {
  PutBe32(out, 0xA1B2C3D4u);  // microsecond timestamps
  PutBe16(out + 4, 2);        // version 2.4
  PutBe16(out + 6, 4);
  PutBe32(out + 8, 0);   // GMT offset
  PutBe32(out + 12, 0);  // timestamp accuracy
  PutBe32(out + 16, kPcapSnapLen);
  PutBe32(out + 20, kPcapLinkTypeUser0);
}

void EncodePcapRecordHeader(uint8_t out[kPcapRecordHeaderSize], uint32_t sec,
                            uint32_t usec, uint32_t captured,
                            uint32_t original) {
  PutBe32(out, sec);
  PutBe32(out + 4, usec);
  PutBe32(out + 8, captured);
  PutBe32(out + 12, original);
}

bool PcapWriter::Open(const char *path, TextBuffer *error) {
  // Releases the file of an earlier Open first, so the writer holds at most one.
  Close();
  path_.Set(path);
  if (strcmp(path, "-") == 0) {
    file_ = stdout;
    // Standard output belongs to the process, so Close must not fclose it.
    owned_ = false;
  } else {
    file_ = fopen(path, "wb");
    owned_ = true;
  }
  if (file_ == nullptr) {
    error->Set("");
    error->AddFormat("cannot create %s: %s", path, strerror(errno));
    return false;
  }
  uint8_t header[kPcapFileHeaderSize];
  EncodePcapFileHeader(header);
  if (fwrite(header, 1, sizeof header, file_) != sizeof header ||
      fflush(file_) != 0) {
    error->Set("");
    error->AddFormat("cannot write %s: %s", path, strerror(errno));
    return false;
  }
  return true;
}

bool PcapWriter::Write(uint32_t sec, uint32_t usec, const uint8_t *frame,
                       size_t length, TextBuffer *error) {
  if (file_ == nullptr) {
    error->Set("no capture file is open");
    return false;
  }
  uint32_t original = static_cast<uint32_t>(length);
  // A 300000-byte frame is stored as 262144 bytes with 300000 as its original length, which shows
  // readers the cut.
  uint32_t captured = original > kPcapSnapLen ? kPcapSnapLen : original;
  uint8_t header[kPcapRecordHeaderSize];
  EncodePcapRecordHeader(header, sec, usec, captured, original);
  if (fwrite(header, 1, sizeof header, file_) != sizeof header ||
      fwrite(frame, 1, captured, file_) != captured || fflush(file_) != 0) {
    error->Set("");
    error->AddFormat("cannot write %s: %s", path_.Str(), strerror(errno));
    return false;
  }
  return true;
}

void PcapWriter::Close() {
  if (file_ != nullptr && owned_) fclose(file_);
  // Clearing the pointer makes a repeated Close, such as the destructor's, do nothing and a later
  // Write fail.
  file_ = nullptr;
  owned_ = false;
}
