// keshctl's parsers of what a user types and of the texts a station's
// answers carry, beside ParseNumber (station_args.h) and ParseCode
// (explain.h); fuzz/keshctl_parsers_fuzz.cc runs them all over any input.
#ifndef VRL_CLI_PARSE_H_
#define VRL_CLI_PARSE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace vrl::cli {

// --deadline SECONDS: a decimal number above 0 and at most a week (604800).
std::optional<double> ParseSeconds(const std::string& text);

// A management status as typed: a number (ParseNumber) or one of the names
// sleep, monitoring (monitor, mon), offline (offline-load), online
// (online-load).
std::optional<uint32_t> ParseStatus(const std::string& text);

// A time cell of the error log, "yy/mm/dd hh:mm:ss" (or with a four-digit
// year from 1900), which the library writes in the machine's time zone, as
// ISO 8601 with that zone's offset ("2024-05-01T16:30:00+09:00"); nullopt
// for any other text, a date or local time that does not exist included
// (mktime would quietly move "24/02/30" to March 1).
std::optional<std::string> IsoTime(const std::string& cell);

}  // namespace vrl::cli

#endif  // VRL_CLI_PARSE_H_
