/*
 * Translates fault text into a FaultSet and back, with FaultTable() as the one source of names for
 * both directions. Parse() looks a single entry up in the table, stores its number if it has one
 * and sets its bit; ParseList() feeds it the pieces between commas. ToString() walks the same
 * table, so its output can be given to ParseList() again.
 */
#include "sim/plant/fault_modes.h"

#include <charconv>

namespace vrl::sim {

const std::vector<FaultInfo>& FaultTable() {
  static const std::vector<FaultInfo> kTable = {
      {Fault::kCloseOnAccept, "close-on-accept", false, "accept a connection and close it"},
      {Fault::kNoAnswer, "no-answer", false, "read requests, act on none, never answer"},
      {Fault::kCloseAfterHeader, "close-after-header", false, "send the answer header, then close"},
      {Fault::kStallAfterHeader, "stall-after-header", false,
       "send the answer header, then nothing more"},
      {Fault::kSplitHeader, "split-header", false, "write the answer header as 40 + 52 bytes"},
      {Fault::kBadMark, "bad-mark", false, "answer with a wrong header mark"},
      {Fault::kWrongCommand, "wrong-command", false, "answer with another command identifier"},
      {Fault::kShortAnswer, "short-answer", false, "answer parameter one byte too short"},
      {Fault::kReturnFailure, "return-failure", false, "answer with u32Return 1"},
      {Fault::kStatusMismatch, "status-mismatch", false, "0x101 keeps the status and reports it"},
      {Fault::kOversizeParam, "oversize-param", false, "announce a 1 MiB answer parameter"},
      {Fault::kSetResult, "set-result", true, "0x101 reports result N and changes nothing"},
      {Fault::kStationResult, "station-result", true,
       "0x300 answers station result N and changes nothing"},
  };
  return kTable;
}

namespace {

// from_chars does not skip a "0x" prefix, so it is cut off here and selects base 16. Requiring
// that the whole text is consumed refuses "12ms"; a bare "0x" stays decimal and fails at the 'x'.
// Signs and values above 32 bits fail too.
bool ParseNumber(std::string_view text, uint32_t* out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Each failure returns before a member is written, so a refused entry leaves the set as it was.
// "set-result=0x10" stores 16 and then sets the bit; naming the same fault again replaces the
// number.
bool FaultSet::Parse(std::string_view text, std::string* error) {
  std::string_view name = text;
  std::string_view value;
  bool has_value = false;
  // An '=' with nothing after it still counts as a value, so "set-result=" is reported as a bad
  // number, not as a missing one.
  if (size_t eq = text.find('='); eq != std::string_view::npos) {
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    has_value = true;
  }
  for (const FaultInfo& info : FaultTable()) {
    if (name != info.name) continue;
    if (info.takes_value != has_value) {
      *error = "fault '" + std::string(name) +
               (info.takes_value ? "' needs a value (NAME=N)" : "' takes no value");
      return false;
    }
    if (info.takes_value) {
      uint32_t n = 0;
      if (!ParseNumber(value, &n)) {
        *error = "fault '" + std::string(name) + "': bad number '" + std::string(value) + "'";
        return false;
      }
      if (info.fault == Fault::kSetResult) {
        if (n > 0xFFFF) {
          *error = "fault 'set-result': the result is 16 bits";
          return false;
        }
        set_result = n;
      } else {
        station_result = n;
      }
    }
    Add(info.fault);
    return true;
  }
  *error = "unknown fault '" + std::string(name) + "'";
  return false;
}

bool FaultSet::ParseList(std::string_view list, FaultSet* out, std::string* error) {
  // Entries gather in a local set, so *out is replaced whole on success and keeps its old content
  // on failure. Empty pieces are skipped: "no-answer,,bad-mark" gives two faults.
  FaultSet set;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (!item.empty() && !set.Parse(item, error)) return false;
    // Without this exit after the last piece, npos + 1 would wrap to 0, nothing would be removed
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  *out = set;
  return true;
}

// Numbers come out in decimal whatever way they were written: "set-result=0x10" returns as
// "set-result=16".
std::string FaultSet::ToString() const {
  std::string out;
  for (const FaultInfo& info : FaultTable()) {
    if (!Has(info.fault)) continue;
    if (!out.empty()) out += ',';
    out += info.name;
    if (info.fault == Fault::kSetResult) out += "=" + std::to_string(set_result);
    if (info.fault == Fault::kStationResult) out += "=" + std::to_string(station_result);
  }
  return out;
}

}  // namespace vrl::sim
