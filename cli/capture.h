// The management protocol read out of captured packets (keshctl decode
// --pcap): TCP connections reassembled per direction, cut into frames at the
// header's lengths, requests paired with their answers and judged as the
// library judges them, file transfers put back together.
//
// Every byte comes from an untrusted capture: sequence numbers are unwrapped
// relative to each direction's start and never used to size anything, only
// captured bytes are kept, and a frame is cut only from bytes that arrived.
// What the capture lacks (a segment not captured, the file cut inside a
// frame) is marked as a break; after one the reader looks for the next
// header and goes on from there.
#ifndef VRL_CLI_CAPTURE_H_
#define VRL_CLI_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/bytes.h"
#include "wire/mng_frame.h"
#include "wire/mng_layout.h"
#include "wire/packet.h"

namespace vrl::cli::cap {

// Where some bytes were seen: the packet (numbered from 1, as Wireshark
// numbers them) and its time stamp.
struct Origin {
  uint64_t packet = 0;
  int64_t time_us = 0;  // since 1970-01-01 UTC
};

struct Frame {
  size_t connection = 0;
  bool request = true;    // sent by the client (toward the station)
  uint64_t offset = 0;    // of its first byte in its direction's stream
  Origin first, last;     // the packets of its first and last captured byte
  Bytes header;           // up to 92 bytes
  mng::MngFrameHeader h;  // decoded when header holds all 92 bytes
  Bytes param;            // the parameter bytes captured, at most u32ParamSize
  bool complete = false;
  bool oversize = false;  // u32ParamSize beyond the bound: taken as a header alone
  std::string cut;        // why it is incomplete ("" when complete)
  // What the library or a station would object to in it.
  std::vector<std::string> notes;

  bool has_header() const { return header.size() == mng::kMngHeaderSize; }
};

struct Break {
  size_t connection = 0;
  bool request = true;  // in the client's direction
  uint64_t offset = 0;  // where in that direction's stream
  uint64_t bytes = 0;   // how many bytes are missing or were skipped
  Origin at;            // the packet where the reader noticed it
  std::string what;
};

struct Exchange {
  size_t connection = 0;
  std::optional<size_t> request, answer;  // indices into Analysis::frames
  uint32_t command = 0;
  bool answer_expected = true;  // false for a request marked u32NoReply
  bool judged = false;          // the answer could be judged
  mng::AnswerVerdict verdict;
  uint32_t library_result = 0;  // what the library's step returns
  bool failed = false;          // the library would return a failure (or its client gave up)
  bool incomplete = false;      // the capture lacks part of it: not judged
  std::string outcome;          // one sentence: what happened
};

struct Transfer {
  size_t connection = 0;
  std::string name;  // as the start request carries it (code page 932)
  uint32_t kind = 0;
  uint32_t size = 0;         // announced by the start request
  uint32_t block_count = 0;  // announced: the last block's index
  size_t start_exchange = 0;
  uint32_t blocks = 0;        // data blocks seen in order
  uint32_t out_of_order = 0;  // blocks not at the expected index
  uint64_t data_bytes = 0;    // bytes reassembled (cut to the announced size)
  std::string sha256;         // of the reassembled bytes
  bool whole = false;         // every byte of the announced size reassembled
  std::string state;          // "complete", "refused", "incomplete", "unfinished"
  std::string detail;
  std::optional<uint32_t> finish_result;
};

struct Connection {
  pkt::Endpoint client, station;
  Origin first;
  bool syn = false;  // its start is in the capture
  std::optional<Origin> client_fin, station_fin, reset;
  bool reset_by_station = false;
  uint64_t bytes[2] = {0, 0};  // payload captured: [0] client's, [1] station's
};

struct Analysis {
  uint64_t packets = 0;
  uint64_t not_tcp = 0;    // other protocols, fragments, unknown links
  uint64_t tcp_other = 0;  // TCP connections that are not management connections
  std::vector<Connection> connections;
  std::vector<Frame> frames;  // in capture order
  std::vector<Exchange> exchanges;
  std::vector<Break> breaks;
  std::vector<Transfer> transfers;
  std::string capture_cut;  // why the capture file ended early ("" when it did not)
};

struct Options {
  // Ports of the management service; a connection on another port is taken
  // when its client's first bytes are a management header.
  std::vector<uint16_t> ports = {mng::kMngPort};
  // Keep at most this many payload bytes in all (a bound for hostile files).
  uint64_t max_bytes = uint64_t{4} << 30;
};

class Analyzer {
 public:
  explicit Analyzer(Options options = {});
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // One captured packet: `caplen` bytes of it at `data` (copied as needed).
  void Add(uint64_t number, int64_t time_us, uint32_t link_type, const uint8_t* data,
           size_t caplen);
  // The capture file ended early (cut inside a record).
  void CaptureCut(const std::string& why);
  Analysis Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "12:00:00.000137" (UTC).
std::string TimeOfDay(int64_t time_us);
// "2024-05-01T12:00:00.000137Z".
std::string IsoTime(int64_t time_us);

}  // namespace vrl::cli::cap

#endif  // VRL_CLI_CAPTURE_H_
