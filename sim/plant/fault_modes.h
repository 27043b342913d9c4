// Deliberate faults a simulated station can be told to commit, so that tests
// and users can watch the library's error paths against a real socket. Each
// has one name, used on the command line (--fault=NAME[=VALUE]), in a plant
// file (faults = ["NAME", ...] in a [[station]] table) and in messages.
//
// Faults of the management service (port 20184):
//   close-on-accept     accepts a connection and closes it at once
//   no-answer           reads every request, acts on none and never answers
//   close-after-header  sends the answer header, then closes
//   stall-after-header  sends the answer header, then nothing more
//   split-header        writes the answer header in two pieces, 40 + 52 bytes
//   bad-mark            answers with a wrong header mark
//   wrong-command       answers with another command identifier
//   short-answer        answers with a parameter one byte shorter than asked
//                       for (17 for 0x100, 21 for 0x101, 39 for 0x300)
//   return-failure      answers with u32Return 1
//   status-mismatch     0x101 leaves the status as it is and reports it
//   oversize-param      announces a 1 MiB answer parameter and sends none
//   set-result=N        0x101 reports the requested status but the 16-bit
//                       result N, and changes nothing
//   station-result=N    0x300 answers with station result N, changes nothing
#ifndef VRL_SIM_FAULT_MODES_H_
#define VRL_SIM_FAULT_MODES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::sim {

enum class Fault : uint32_t {
  kCloseOnAccept = 1u << 0,
  kNoAnswer = 1u << 1,
  kCloseAfterHeader = 1u << 2,
  kStallAfterHeader = 1u << 3,
  kSplitHeader = 1u << 4,
  kBadMark = 1u << 5,
  kWrongCommand = 1u << 6,
  kShortAnswer = 1u << 7,
  kReturnFailure = 1u << 8,
  kStatusMismatch = 1u << 9,
  kOversizeParam = 1u << 10,
  kSetResult = 1u << 11,      // value: the 16-bit result
  kStationResult = 1u << 12,  // value: the 32-bit station result
};

struct FaultInfo {
  Fault fault;
  const char* name;
  bool takes_value;
  const char* help;
};

// Every fault, in the order of the list above.
const std::vector<FaultInfo>& FaultTable();

// The faults a station commits. Copyable value; a station swaps it whole.
struct FaultSet {
  uint32_t bits = 0;
  uint32_t set_result = 0;      // for set-result
  uint32_t station_result = 0;  // for station-result

  bool Has(Fault f) const { return (bits & static_cast<uint32_t>(f)) != 0; }
  void Add(Fault f) { bits |= static_cast<uint32_t>(f); }
  bool empty() const { return bits == 0; }
  // Adds one "NAME" or "NAME=VALUE" (decimal or 0x hex). False with a
  // message for an unknown name or a missing, stray or bad value.
  bool Parse(std::string_view text, std::string* error);
  // Parses "" (no fault) or a comma-separated list.
  static bool ParseList(std::string_view list, FaultSet* out, std::string* error);
  // "name,name=value" in table order; "" for none.
  std::string ToString() const;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_FAULT_MODES_H_
