// Capture files (pcap and pcapng, through libpcap) fed into the analyzer of
// cli/capture.h.
#ifndef VRL_CLI_PCAP_FILE_H_
#define VRL_CLI_PCAP_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/capture.h"

namespace vrl::cli::cap {

struct CaptureFileInfo {
  uint32_t link_type = 0;
  std::string link_name;  // "EN10MB", ...
  uint64_t packets = 0;
};

// Reads every packet of the capture file at `path` into `analyzer`. False
// with `error` when the file cannot be opened as a capture at all; a file
// that ends inside a record is read as far as it goes and reported to the
// analyzer (CaptureCut).
bool ReadCaptureFile(const std::string& path, Analyzer* analyzer, CaptureFileInfo* info,
                     std::string* error);
// The same over an open stream, which it closes.
bool ReadCaptureStream(FILE* file, Analyzer* analyzer, CaptureFileInfo* info, std::string* error);

}  // namespace vrl::cli::cap

#endif  // VRL_CLI_PCAP_FILE_H_
