// The pieces of a bus message's trace entry (FormatTrace in trace_record.h,
// keshsim --trace): one line with the direction, the peer and the decoded
// header, then the data bytes the message carries (apwl words, at most what
// arrived) in hex, 32 to a line, as frames show theirs.
//
//   bus /dev/mq00 PJT/FCS0101 rx from node 0x1a2b3c4d (kind 1): seqNo 1 dest 1/1
//       cmdCode 0x0661 apwl 80 p_sts 0x00 flags 0x00 word04 0 word0E 0x0000, 2060 bytes
//       50 4a 54 00 ...
#ifndef VRL_SIM_BUS_TRACE_H_
#define VRL_SIM_BUS_TRACE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/bus_message.h"

namespace vrl::sim {

// "node 0x1a2b3c4d", "station 2/5", or "listeners" for 0.
std::string DescribeBusAddress(uint32_t address);

// The header in one line (no newline).
std::string DescribeBusHeader(const bus::MessageHeader& h);

// Appends `n` bytes in hex, 32 to a line, each line indented by four spaces
// and newline-terminated: the data part of a trace entry (frames and bus
// messages alike). Made without printf, because with --http every data
// block of a transfer is formatted for a reader.
void AppendHexLines(std::string* out, const uint8_t* p, size_t n);

}  // namespace vrl::sim

#endif  // VRL_SIM_BUS_TRACE_H_
