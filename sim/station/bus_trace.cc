/*
 * Turns bus addresses, headers and data bytes into the text of a trace entry, working only on its
 * arguments and keeping no state.
 */
#include "sim/station/bus_trace.h"

#include <algorithm>

#include "PyxNthmi.h"
#include "platform/format.h"

namespace vrl::sim {

std::string DescribeBusAddress(uint32_t address) {
  if (address == PYX_TO_LISTENERS) return "listeners";
  if (address & PYX_SOURCE_STATION) {
    // Domain in the second byte, station in the lowest: 0x0205 there reads as station 2/5.
    return Format("station %u/%u", (address >> 8) & 0xFFu, address & 0xFFu);
  }
  return Format("node 0x%08x", address);
}

std::string DescribeBusHeader(const bus::MessageHeader& h) {
  return Format(
      "seqNo %u dest %u/%u cmdCode 0x%04x apwl %u p_sts 0x%02x flags 0x%02x word04 %u "
      "word0E 0x%04x",
      h.seqNo, bus::DestDomain(h.dest), bus::DestStation(h.dest), h.cmdCode, h.apwl, h.p_sts,
      h.flags, h.requestWord, h.skipWord);
}

void AppendHexLines(std::string* out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for two digits and a separator per byte plus the indents: 40 bytes reserve 120 + 2 * 4 =
  // 128.
  out->reserve(out->size() + n * 3 + (n / 32 + 1) * 4);
  for (size_t i = 0; i < n; i += 32) {
    out->append("    ");
    const size_t end = std::min(n, i + 32);
    for (size_t j = i; j < end; ++j) {
      out->push_back(kHex[p[j] >> 4]);
      out->push_back(kHex[p[j] & 0xF]);
      out->push_back(j + 1 == end ? '\n' : ' ');
    }
  }
}

}  // namespace vrl::sim
