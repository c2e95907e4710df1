// A pcap capture file of routed frames, for tcpdump and tshark: classic
// libpcap format with microsecond times, link type LINKTYPE_USER0 (147), one
// record per frame holding the frame's bytes exactly as routed. Every field
// is written big-endian byte by byte (readers take the byte order from the
// magic number), so the file is the same on any host.
#ifndef CORVANE_TOOL_PCAP_H
#define CORVANE_TOOL_PCAP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "text.h"

constexpr uint32_t kPcapLinkTypeUser0 = 147;
// Readers refuse records above 262144 bytes; larger frames are cut there,
// with their true length in the record's original length.
constexpr uint32_t kPcapSnapLen = 262144;
constexpr size_t kPcapFileHeaderSize = 24;
constexpr size_t kPcapRecordHeaderSize = 16;

void EncodePcapFileHeader(uint8_t out[kPcapFileHeaderSize]);
void EncodePcapRecordHeader(uint8_t out[kPcapRecordHeaderSize], uint32_t sec,
                            uint32_t usec, uint32_t captured,
                            uint32_t original);

class PcapWriter {
 public:
  PcapWriter() : file_(nullptr), owned_(false), path_() {}
  ~PcapWriter() { Close(); }
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // Creates (truncates) the file and writes its header; "-" writes to
  // standard output.
  bool Open(const char *path, TextBuffer *error);
  // Appends one record and flushes it, so that a capture that is cut off
  // still holds every record written before.
  bool Write(uint32_t sec, uint32_t usec, const uint8_t *frame, size_t length,
             TextBuffer *error);
  void Close();

 private:
  FILE *file_;
  bool owned_;
  TextBuffer path_;
};

#endif  // CORVANE_TOOL_PCAP_H
