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

constexpr uint32_t kLibraryBase = 0x20507000u;
constexpr uint32_t kCommonBase = 0x20000100u;
// Directory creation adds the operating-system error number to the library
// base; Windows numbers that the platform layer produces stay below this.
constexpr uint32_t kSystemSpan = 0x10000u;

struct WinError {
  uint32_t n;
  const char* name;
};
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

bool Reads(Family asked, Family f) { return asked == Family::kAny || asked == f; }

// The station's results of a start or stop (management service and bus
// station alike).
const char* StartStopResult(uint32_t code) {
  switch (code) {
    case 1:
      return "the station program is running already (start asked for)";
    case 2:
      return "the station program is not running (stop asked for)";
    case 3:
      return "the station took the request for neither a start nor a stop (bad request)";
    case 4:
      return "the request names another station (or none)";
    default:
      return nullptr;
  }
}

// The simulator's file service verdicts of a transfer.
const char* TransferVerdict(uint32_t code) {
  switch (code) {
    case 0x5301:
      return "the station has no store for this file kind";
    case 0x5302:
      return "the station refused the file name";
    case 0x5303:
      return "the station refused the file size or block count";
    case 0x5304:
      return "the station saw the transfer out of sequence";
    case 0x5305:
      return "the station could not write, move or delete the file in its store";
    case 0x5306:
      return "the file is not in the station's store";
    case 0x5307:
      return "the station found the request shorter than its layout";
    case 0x5308:
      return "the station does not know the file request";
    default:
      return nullptr;
  }
}

// The station's answers to the entries of an online load.
const char* LoadingAnswer(uint32_t code) {
  switch (code) {
    case 1:
      return "the station saw the loading out of sequence";
    case 2:
      return "the station knows no open loading of this id";
    case 3:
      return "the station found the loading data malformed";
    case 4:
      return "the UCA's DLL is not where the station loads it from";
    case 5:
      return "the UCA is not loaded";
    default:
      return nullptr;
  }
}

// Values that some exports return as they come, with what they mean there.
void StationNotes(uint32_t code, Family family, Explanation* e) {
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
  bool any = named(Family::kStartStop, StartStopResult(code), "start or stop");
  any |= named(Family::kOffline, TransferVerdict(code), "file transfer");
  any |= named(Family::kOnline, LoadingAnswer(code), "online load entry");
  if (any && family != Family::kAny) return;
  if (!Reads(family, Family::kInfo) && !Reads(family, Family::kOnline)) return;
  switch (code) {
    case 0xFFFFFFFFu:
      if (!Reads(family, Family::kInfo) && !Reads(family, Family::kOffline)) return;
      e->notes.push_back(
          "-1: system file deletion could not list the SIM folder; or a station-memory read "
          "failed before any answer (station number outside 1..64, no bus device, odd address, "
          "16 answers with a foreign request number)");
      return;
    case 0xFFu:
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
  if (code >= 1 && code < 200 && Reads(family, Family::kInfo)) {
    const char* s = std::strerror(static_cast<int>(code));
    if (s && std::strncmp(s, "Unknown error", 13) != 0) {
      e->notes.push_back(std::string("information commands: the bus driver's error number ") +
                         std::to_string(code) + " (" + s + ")");
    }
  }
}

}  // namespace

std::string WindowsErrorName(uint32_t n) {
  for (const auto& w : kWinErrors) {
    if (w.n == n) return w.name;
  }
  return {};
}

std::optional<uint32_t> ParseCode(std::string_view text) {
  std::string s(text);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  if (s.empty()) return std::nullopt;
  int base = 10;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.erase(s.begin());
  }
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
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
  if (negative) {
    if (v > 0x80000000ull) return std::nullopt;
    return static_cast<uint32_t>(-static_cast<int64_t>(v));
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::vector<std::string> WindowsNumbersIn(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9' ||
        (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string digits(text.substr(i, j - i));
    i = j;
    const bool more_digits = j + 1 < text.size() && (text[j] == '.' || text[j] == ':') &&
                             std::isdigit(static_cast<unsigned char>(text[j + 1]));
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

Explanation Explain(uint32_t code, Family family) {
  Explanation e;
  e.value = code;
  if (code == 0) {
    e.name = "VRL_SUCCESS";
    e.family = "success";
    e.meaning = "the operation succeeded";
    return e;
  }
  const bool system_range = code >= kLibraryBase && code - kLibraryBase < kSystemSpan;
  if (const ResultCodeInfo* row = FindResultCode(code)) {
    e.name = row->name;
    e.meaning = row->meaning;
    e.family = (code & 0xFFFFFF00u) == kCommonBase ? "common" : "library";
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

std::string DescribeCode(uint32_t code) {
  Explanation e = Explain(code);
  std::string line = Hex32(code) + " " + e.name + ": " + e.meaning;
  return line;
}

}  // namespace vrl::cli
