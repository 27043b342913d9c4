// What a station received or answered, as its services hand it to their
// trace sinks: one record per management frame or bus message, typed (the
// decoded header, the addresses as numbers, the bytes as they travelled),
// never text. `keshsim --trace` formats records (FormatTrace); the control
// API's event hub keeps them compactly and builds its JSON only when a reader
// asks. A record and the bytes it points at live for the call only: a sink
// copies what it keeps.
#ifndef VRL_SIM_TRACE_RECORD_H_
#define VRL_SIM_TRACE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "wire/bus_message.h"
#include "wire/mng_frame.h"

namespace vrl::sim {

class SimStation;

struct TraceRecord {
  enum class Channel : uint8_t { kMng, kBus };
  Channel channel = Channel::kMng;
  bool tx = false;  // false: received
  const SimStation* station = nullptr;

  // Management frames: the connection, numbered from 1 in the service's run
  // (an answer belongs to the request before it on the same connection), and
  // its two ends, addresses in host order.
  uint64_t connection = 0;
  uint32_t local_ip = 0;
  uint16_t local_port = 0;
  uint32_t peer_ip = 0;
  uint16_t peer_port = 0;
  const mng::MngFrameHeader* frame = nullptr;

  // Bus messages: the device ("/dev/mq00", static text), the sender (rx) or
  // the destination (tx), the receive kind.
  const char* device = nullptr;
  uint32_t bus_peer = 0;
  uint32_t recv_kind = 0;

  // The bytes present at `data`: the frame's parameter, or the whole bus
  // message. `length` is how many the frame or message had (more than `size`
  // where a keeper cut them).
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t length = 0;
};

// Called on the loop thread, one record per frame or message; must not block.
using TraceSink = std::function<void(const TraceRecord& record)>;

// The record as `keshsim --trace` prints it: the header in one line, then
// the data bytes in hex (bus: the apwl words present), newline-terminated.
// Bytes cut by a keeper end in a line that says how many are left out.
//
//   127.0.0.11:20184 <- 127.0.0.1:41234 rx cmd=0x100 mark=0x58962156 ...
//   bus /dev/mq00 PJT/FCS0101 rx from node 0x1a2b3c4d (kind 1): seqNo 1 dest 1/1 ...
std::string FormatTrace(const TraceRecord& record);

// "127.0.0.1:41234".
std::string FormatEndpoint(uint32_t ip, uint16_t port);

// Prints every record to stdout (keshsim --trace).
TraceSink StdoutTraceSink();

}  // namespace vrl::sim

#endif  // VRL_SIM_TRACE_RECORD_H_
