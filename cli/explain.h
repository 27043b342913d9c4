// What a result code means, from the one table of result codes and the
// families the library passes values through from.
#ifndef VRL_CLI_EXPLAIN_H_
#define VRL_CLI_EXPLAIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::cli {

struct Explanation {
  uint32_t value = 0;
  std::string name;                // symbolic name, or a family name ("station result")
  std::string family;              // "success", "library", "common", "system", "station"
  std::string meaning;             // one sentence
  std::vector<std::string> notes;  // further readings of the same value
};

// What the command families mean by a value they return unchanged: the
// station's own results differ between them (a 2 from a stop is "not
// running", from an information command a bus driver error number).
enum class Family { kAny, kStartStop, kStatus, kOffline, kOnline, kInfo, kCustom };

// `family` narrows the reading to the command's own family; kAny gives every
// reading (keshctl explain).
Explanation Explain(uint32_t code, Family family = Family::kAny);

// Windows error numbers quoted in a library text ("... error 10060"), each
// with its name: "10060 (connection timed out)".
std::vector<std::string> WindowsNumbersIn(std::string_view text);

// Parses a code as a user types it: 0x20507005, 20507005h, 542142469, -1,
// or its name (VRLERR_KESHCTRL_NODEST, VRLERR_KESHCTRL_SYSTEM+5, VRL_SUCCESS;
// letter case aside).
std::optional<uint32_t> ParseCode(std::string_view text);

// The names of the table nearest to `name` (a typo away), nearest first.
std::vector<std::string> NearestCodeNames(std::string_view name);

// A command family as the user names it for explain --family: the first
// word of its commands (start, stop, status, offline, online, info,
// errorlog, custom); nullopt for another word.
std::optional<Family> FamilyByName(std::string_view name);

// Windows name of an operating-system error number the system passes on
// ("access denied"), or empty.
std::string WindowsErrorName(uint32_t n);

// One line for standard error: "0x20507001 VRLERR_KESHCTRL_CONNECT: meaning".
std::string DescribeCode(uint32_t code);

}  // namespace vrl::cli

#endif  // VRL_CLI_EXPLAIN_H_
