/*
 * Opens a capture by path or from a stream through libpcap and hands its records to the analyzer
 * in file order. Both entry points ask for microsecond timestamps and pass the handle to one
 * shared loop, which closes it.
 */
#include "cli/pcap_file.h"

#include <pcap/pcap.h>

namespace vrl::cli::cap {
namespace {

bool ReadAll(pcap_t* p, Analyzer* analyzer, CaptureFileInfo* info) {
  info->link_type = static_cast<uint32_t>(pcap_datalink(p));
  const char* name = pcap_datalink_val_to_name(pcap_datalink(p));
  // libpcap gives null for a type it has no name for; the number then stands in.
  info->link_name = name ? name : std::to_string(info->link_type);
  uint64_t number = 0;
  for (;;) {
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    const int rc = pcap_next_ex(p, &h, &data);
    if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
    if (rc != 1) {
      // A record cut short or damaged: what came before stands.
      analyzer->CaptureCut(std::string("the capture file ends early: ") + pcap_geterr(p));
      break;
    }
    ++number;
    // Widened before multiplying, so 32 bits cannot overflow: 2 s and 5 us give 2000005.
    const int64_t t = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
    // caplen, not len, counts the bytes present at data, which stay valid only until the next
    // read.
    analyzer->Add(number, t, info->link_type, data, h->caplen);
  }
  // A record that failed to read is not counted.
  info->packets = number;
  pcap_close(p);
  return true;
}

}  // namespace

bool ReadCaptureFile(const std::string& path, Analyzer* analyzer, CaptureFileInfo* info,
                     std::string* error) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
  if (p == nullptr) {
    *error = errbuf;
    return false;
  }
  return ReadAll(p, analyzer, info);
}

bool ReadCaptureStream(FILE* file, Analyzer* analyzer, CaptureFileInfo* info, std::string* error) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
  if (p == nullptr) {
    // libpcap owns the stream only after a successful open; then pcap_close closes it.
    std::fclose(file);
    *error = errbuf;
    return false;
  }
  return ReadAll(p, analyzer, info);
}

}  // namespace vrl::cli::cap
