/*
 * Turns a 32-bit result code into a name, a sentence and further readings, and turns typed text
 * back into a code. Explain tries the most specific reading first: zero, the table of result
 * codes, the library base plus an operating-system number, the common range, other modules' codes,
 * and last the values passed through from a station, where StationNotes adds or substitutes what
 * the asking command family means by them. ParseCode goes the other way and hands symbolic names
 * to CodeByName, which builds system codes on the same base. The tables are constant and the
 * functions keep no state of their own between calls.
 */
#include "cli/explain.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/result_codes.h"

namespace vrl::cli {
namespace {

// With the span below, this base claims 0x20507000 to 0x20516fff for the library, so a system code
// overlaps the library's own low numbers; Explain settles that by asking the table first.
constexpr uint32_t kLibraryBase = 0x20507000u;
// Compared with the low byte of a code masked off, so it covers 0x20000100 to 0x200001ff and must
// itself end in a zero byte.
constexpr uint32_t kCommonBase = 0x20000100u;
// Directory creation adds the operating-system error number to the library
// base; Windows numbers that the platform layer produces stay below this.
constexpr uint32_t kSystemSpan = 0x10000u;

struct WinError {
  uint32_t n;
  const char* name;
};
// Numbers missing here are still explained, but without a name. Adding one also makes
// WindowsNumbersIn report it, provided it has three to five digits.
constexpr WinError kWinErrors[] = {
    {1, "invalid function"},
    {2, "file not found"},
    {3, "path not found"},
    {4, "too many open files"},
    {5, "access denied"},
    {6, "invalid handle"},
    {8, "not enough memory"},
    {19, "write protected"},
    {31, "general failure"},
    {32, "sharing violation"},
    {33, "lock violation"},
    {38, "end of file"},
    {80, "file exists"},
    {87, "invalid parameter"},
    {109, "broken pipe"},
    {112, "disk full"},
    {145, "directory not empty"},
    {183, "already exists"},
    {206, "name too long"},
    {258, "wait timed out"},
    {267, "not a directory"},
    {10004, "socket call interrupted"},
    {10009, "bad socket handle"},
    {10013, "socket access denied"},
    {10022, "invalid socket argument"},
    {10024, "too many open sockets"},
    {10035, "socket operation would block"},
    {10038, "not a socket"},
    {10047, "address family not supported"},
    {10049, "address not available"},
    {10050, "network down"},
    {10051, "network unreachable"},
    {10053, "connection aborted"},
    {10054, "connection reset"},
    {10055, "no socket buffer space"},
    {10057, "socket not connected"},
    {10060, "connection timed out"},
    {10061, "connection refused"},
    {10065, "host unreachable"},
    {11001, "host not found"},
};

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// True when a reading that belongs to family `f` should be given to the asker. kAny accepts each
// of them, which is why the callers below must also tell kAny apart where a reading would replace
// the name instead of adding a note.
bool Reads(Family asked, Family f) { return asked == Family::kAny || asked == f; }

// The station's own results, from the one table of them: a start or stop
// (management service and bus station alike), the file service's verdict of
// a transfer, the answer to an entry of an online load.
enum class ResultFamily { START_STOP, TRANSFER, ONLINE_LOAD };

struct StationResultRow {
  ResultFamily family;
  uint32_t value;
  const char* meaning;
};

// Each entry of the included table becomes one row here, so its first column has to be an
// enumerator of ResultFamily.
constexpr StationResultRow kStationResults[] = {
#define VRL_STATION_RESULT(family, value, meaning) {ResultFamily::family, value, meaning},
#include "VRLKESHCtrl_station_results.def"
#undef VRL_STATION_RESULT
};

// The family is part of the key because the same number means different things to different
// commands. Returns null when that family has no meaning for the code, and the caller tests for
// it.
const char* StationResult(ResultFamily family, uint32_t code) {
  for (const auto& row : kStationResults) {
    if (row.family == family && row.value == code) return row.meaning;
  }
  return nullptr;
}

// Values that some exports return as they come, with what they mean there.
void StationNotes(uint32_t code, Family family, Explanation* e) {
  // Applies one family's meaning and tells whether it did. With kAny several families may know the
  // number, so each adds a note naming its source; with a definite family there is a single
  // reading, and it overwrites the general name and meaning that Explain has already set.
  const auto named = [&](Family f, const char* what, const char* who) {
    if (what == nullptr || !Reads(family, f)) return false;
    if (family == Family::kAny) {
      e->notes.push_back(std::string(who) + ": " + what);
    } else {
      e->name = std::string("station result ") + std::to_string(code);
      e->meaning = what;
    }
    return true;
  };
  bool any =
      named(Family::kStartStop, StationResult(ResultFamily::START_STOP, code), "start or stop");
  // The call stands on the right of |=, which does not short-circuit, so under kAny the later
  // families still add their notes after an earlier one matched.
  any |= named(Family::kOffline, StationResult(ResultFamily::TRANSFER, code), "file transfer");
  any |=
      named(Family::kOnline, StationResult(ResultFamily::ONLINE_LOAD, code), "online load entry");
  // A definite family whose own table knows the value needs no further guesses; kAny goes on to
  // collect the rest.
  if (any && family != Family::kAny) return;
  // From here on the readings belong to information commands and online loads, so start-stop,
  // status, offline and custom end here.
  if (!Reads(family, Family::kInfo) && !Reads(family, Family::kOnline)) return;
  switch (code) {
    case 0xFFFFFFFFu:
      // kAny, kInfo and kOnline are what can get this far, so in effect this turns away kOnline.
      if (!Reads(family, Family::kInfo) && !Reads(family, Family::kOffline)) return;
      e->notes.push_back(
          "-1: system file deletion could not list the SIM folder; or a station-memory read "
          "failed before any answer (station number outside 1..64, no bus device, odd address, "
          "16 answers with a foreign request number)");
      return;
    case 0xFFu:
      // Leaving by break still passes the small-number test after the switch, but 255 lies outside
      // its range, so nothing is added for kInfo.
      if (!Reads(family, Family::kOnline)) break;
      e->notes.push_back(
          "0xff from an online load or unload: no station answered the loading start; a failure "
          "for a real station, a success for the simulator (the copied files are the load)");
      break;
    case 0xE5FFu:
      if (!Reads(family, Family::kInfo)) break;
      e->notes.push_back(
          "error log: the station does not know the program, its number is out of range, or a "
          "structure address on the station's chain is 0");
      break;
    case 0x8EC5u:
      e->notes.push_back("error log: the program descriptor holds another program name");
      return;
    case 0x8EC6u:
      e->notes.push_back("error log: the program descriptor's block type is not 0x50b0 or 0x50b1");
      return;
    default:
      break;
  }
  // The upper bound keeps large station values away from strerror, and zero has already been
  // answered by Explain.
  if (code >= 1 && code < 200 && Reads(family, Family::kInfo)) {
    // The same small number is a p_sts of the bus or a driver error number;
    // the line the library printed with it tells which (keshctl reads it
    // when the command fails).
    if (code == 1) {
      e->notes.push_back(
          "information commands: the bus's p_sts 0x01: the request was not delivered, no "
          "station answers at that bus address (no such station on the bus, or no simulator "
          "attached)");
    } else if (code == 2) {
      e->notes.push_back(
          "information commands: the bus's p_sts 0x02: the request was not delivered, the "
          "station did not take it in time");
    }
    // The text comes from the host's C library, unlike the Windows names above. The prefix test
    // drops numbers without a text of their own, for which glibc returns "Unknown error" and the
    // number.
    const char* s = std::strerror(static_cast<int>(code));
    if (s && std::strncmp(s, "Unknown error", 13) != 0) {
      e->notes.push_back(std::string("information commands: the bus driver's error number ") +
                         std::to_string(code) + " (" + s + ") of a failed read or write");
    }
  }
}

}  // namespace

// Linear search; an empty string means the number is not in the table, and callers test for that
// instead of treating it as an error.
std::string WindowsErrorName(uint32_t n) {
  for (const auto& w : kWinErrors) {
    if (w.n == n) return w.name;
  }
  return {};
}

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for bytes above 0x7f.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Looks up a name by exact match after raising the input to upper case, so table names have to be
// upper case to be found. A near miss gives nullopt; suggestions are the work of NearestCodeNames.
std::optional<uint32_t> CodeByName(const std::string& text) {
  const std::string name = Upper(text);
  if (name == "VRL_SUCCESS") return 0u;
  for (const ResultCodeInfo& row : ResultCodeTable()) {
    if (name == row.name) return row.value;
  }
  // The operating-system family: the library's base plus a Windows number.
  const std::string system = "VRLERR_KESHCTRL_SYSTEM+";
  // Accepts one to five decimal digits after the plus sign. The length limit keeps stoul from
  // throwing on overflow, and the digit test keeps it from throwing on text or taking a sign.
  if (name.compare(0, system.size(), system) == 0 && name.size() > system.size() &&
      name.size() - system.size() <= 5 &&
      name.find_first_not_of("0123456789", system.size()) == std::string::npos) {
    const unsigned long n = std::stoul(name.substr(system.size()));
    // Five digits can still exceed the span: +70000 is refused, as is +0, while +5 gives
    // 0x20507005.
    if (n > 0 && n < kSystemSpan) return kLibraryBase + static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

// Edit distance (insert, delete or replace one character, each costing 1) kept in a single row
// instead of a full matrix. "NODST" against "NODEST" gives 1.
size_t NameDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left, which the in-place update would
    // otherwise have overwritten before it is needed.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

// Scores each table name by its distance from the input, taking the best of the full name and each
// part after an underscore, then returns at most three names that share the lowest score.
std::vector<std::string> NearestCodeNames(std::string_view text) {
  const std::string name = Upper(text);
  std::vector<std::pair<size_t, std::string>> scored;
  for (const ResultCodeInfo& row : ResultCodeTable()) {
    const std::string full = row.name;
    size_t d = NameDistance(name, full);
    // "NODEST" for VRLERR_KESHCTRL_NODEST: the part after the prefix.
    for (size_t p = full.find('_'); p != std::string::npos; p = full.find('_', p + 1)) {
      d = std::min(d, NameDistance(name, full.substr(p + 1)));
    }
    scored.push_back({d, full});
  }
  // A stable sort keeps names of equal distance in table order, so the suggestions come out the
  // same each time.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  // Longer input may contain more typos: 6 letters allow 2 edits, and the 22 of
  // VRLERR_KESHCTRL_NODEST allow 5.
  const size_t bound = std::max<size_t>(2, name.size() / 4);
  for (const auto& [d, n] : scored) {
    // The nearest ones only: a second name twice as far is no likely meaning.
    if (d > bound || out.size() == 3 || d > scored.front().first) break;
    out.push_back(n);
  }
  return out;
}

// The match is exact and case-sensitive, unlike that of code names in ParseCode.
std::optional<Family> FamilyByName(std::string_view name) {
  const std::string n(name);
  if (n == "start" || n == "stop" || n == "start-stop") return Family::kStartStop;
  if (n == "status") return Family::kStatus;
  if (n == "offline") return Family::kOffline;
  if (n == "online") return Family::kOnline;
  if (n == "info" || n == "errorlog") return Family::kInfo;
  if (n == "custom") return Family::kCustom;
  return std::nullopt;
}

// Strips surrounding blanks, then decides between a name and a number, and for a number between
// hex and decimal. The result is nullopt for anything left over or out of 32-bit range, so a
// caller can tell a bad input from code 0.
std::optional<uint32_t> ParseCode(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  if (s.empty()) return std::nullopt;
  // A leading letter alone does not make a name, since hex such as "e5ffh" begins with one too;
  // the underscore decides.
  if (std::isalpha(static_cast<unsigned char>(s[0])) && s.find('_') != std::string::npos) {
    return CodeByName(s);
  }
  int base = 10;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.erase(s.begin());
  }
  // Hex needs a 0x in front or an h behind: "10h" is 16 and "10" is ten, while a bare "E5FF" fails
  // the digit test below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  } else if (s.size() > 1 && (s.back() == 'h' || s.back() == 'H')) {
    base = 16;
    s.pop_back();
  }
  // Digits only: strtoull alone would also take white space and a sign.
  if (s.empty() || s.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
                       std::string::npos) {
    return std::nullopt;
  }
  // strtoull reports overflow only through errno, which it does not reset on success, so an older
  // error would otherwise look like a failure here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  if (negative) {
    // The lowest signed 32-bit value is the limit. "-1" becomes 0xffffffff and "-2147483648"
    // becomes 0x80000000; the conversion goes through 64 bits so that negating cannot overflow.
    if (v > 0x80000000ull) return std::nullopt;
    return static_cast<uint32_t>(-static_cast<int64_t>(v));
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::vector<std::string> WindowsNumbersIn(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    // A digit that follows a letter or digit is skipped one by one, so a run glued to a word, as
    // in "x10060", is never picked up from its middle.
    if (text[i] < '0' || text[i] > '9' ||
        (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string digits(text.substr(i, j - i));
    i = j;
    // Needs a digit after the point or colon, so a number that merely ends a sentence ("10060.")
    // still counts.
    const bool more_digits = j + 1 < text.size() && (text[j] == '.' || text[j] == ':') &&
                             std::isdigit(static_cast<unsigned char>(text[j + 1]));
    // Here i is already past the run, so i minus its length is where it began; the comparison
    // guards the look at the character before it when the run opens the text.
    if (more_digits || (i > digits.size() && (text[i - digits.size() - 1] == '.' ||
                                              text[i - digits.size() - 1] == ':'))) {
      continue;  // part of an address or a decimal, not an error number
    }
    if (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) continue;
    // Windows socket and system numbers the platform layer passes on; small
    // numbers are too often counts to be read as errors.
    if (digits.size() < 3 || digits.size() > 5) continue;
    const std::string name = WindowsErrorName(static_cast<uint32_t>(std::stoul(digits)));
    if (name.empty()) continue;
    const std::string item = digits + " (" + name + ")";
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

// The order of the tests matters, since the ranges overlap: a named code also lies in the system
// or common range, and the common range lies within the 0x20 block tested near the end.
Explanation Explain(uint32_t code, Family family) {
  Explanation e;
  e.value = code;
  if (code == 0) {
    e.name = "VRL_SUCCESS";
    e.family = "success";
    e.meaning = "the operation succeeded";
    return e;
  }
  // The first comparison protects the unsigned subtraction, which would wrap round for smaller
  // codes.
  const bool system_range = code >= kLibraryBase && code - kLibraryBase < kSystemSpan;
  if (const ResultCodeInfo* row = FindResultCode(code)) {
    e.name = row->name;
    e.meaning = row->meaning;
    e.family = (code & 0xFFFFFF00u) == kCommonBase ? "common" : "library";
    // The table's name stays the main reading even for the custom family; the operating-system
    // reading is only a note beside it.
    if (system_range && Reads(family, Family::kCustom)) {
      uint32_t n = code - kLibraryBase;
      // Directory creation never passes on invalid function, path not
      // found or already exists (those are judged, not returned).
      std::string win = n == 1 || n == 3 || n == 183 ? std::string() : WindowsErrorName(n);
      if (!win.empty()) {
        e.notes.push_back(
            "from custom install or directory creation it is VRLERR_KESHCTRL_SYSTEM+" +
            std::to_string(n) +
            ": creating a directory failed with operating-system "
            "error " +
            std::to_string(n) + " (" + win + ")");
      }
    }
    return e;
  }
  // In the span but not in the table. If 0x20507070 has no row, it reads as
  // VRLERR_KESHCTRL_SYSTEM+112, disk full.
  if (system_range) {
    uint32_t n = code - kLibraryBase;
    e.name = "VRLERR_KESHCTRL_SYSTEM+" + std::to_string(n);
    e.family = "system";
    std::string win = WindowsErrorName(n);
    e.meaning = "creating a directory failed with operating-system error " + std::to_string(n) +
                (win.empty() ? std::string(" (Windows numbering)") : " (" + win + ")");
    return e;
  }
  if ((code & 0xFFFFFF00u) == kCommonBase) {
    e.name = Hex32(code);
    e.family = "common";
    e.meaning = "a common code of the sibling libraries without a named meaning";
    return e;
  }
  // The middle 16 bits are shown as the module: 0x20123456 gives module 0x1234.
  if ((code & 0xFF000000u) == 0x20000000u) {
    e.name = Hex32(code);
    e.family = "unknown";
    e.meaning = "a code of another module of the system (module 0x" + [&] {
      char b[8];
      std::snprintf(b, sizeof b, "%04x", (code >> 8) & 0xFFFFu);
      return std::string(b);
    }() + "), not one of this library";
    return e;
  }
  e.name = Hex32(code);
  e.family = "station";
  e.meaning =
      "not a code of this library: a value passed through unchanged, such as a station's own "
      "result (the management service's result of a status change, the station's result of a "
      "start or stop, a transfer verdict) or, from the information commands, a bus status";
  // Runs after the general name and meaning are set, because a definite family may replace them.
  StationNotes(code, family, &e);
  // Log lines carry the operating-system number of a failed call as it came
  // ("CTimeOutSocket.Connect(...) = 10061"): Windows file numbers, Winsock
  // numbers for sockets, on every host.
  if (std::string win = WindowsErrorName(code);
      !win.empty() && family == Family::kAny && code >= 100) {
    e.notes.push_back("as the operating-system error of a log line it is " + std::to_string(code) +
                      " (" + win + ")" +
                      (code >= 10000 ? ", a Winsock number" : ", a Windows error number"));
  }
  return e;
}

// Uses the kAny reading and drops its notes; a caller that wants the other readings has to call
// Explain.
std::string DescribeCode(uint32_t code) {
  Explanation e = Explain(code);
  std::string line = Hex32(code) + " " + e.name + ": " + e.meaning;
  return line;
}

}  // namespace vrl::cli
