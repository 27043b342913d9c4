#include "cli/parse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "VRLKESHCtrl.h"
#include "cli/station_args.h"

namespace vrl::cli {

std::optional<double> ParseSeconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // A week bounds anything a person means; beyond it is a typo.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !(v > 0) || v > 604800) {
    return std::nullopt;
  }
  return v;
}

std::optional<uint32_t> ParseStatus(const std::string& text) {
  if (text == "sleep") return VRLKESHMNG_SLEEP_STATUS;
  if (text == "monitoring" || text == "monitor" || text == "mon") return VRLKESHMNG_MON_STATUS;
  if (text == "offline" || text == "offline-load") return VRLKESHMNG_OFFLD_STATUS;
  if (text == "online" || text == "online-load") return VRLKESHMNG_ONLD_STATUS;
  return ParseNumber(text);
}

std::optional<std::string> IsoTime(const std::string& cell) {
  const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
  const std::string t = a == std::string::npos ? std::string() : cell.substr(a, b - a + 1);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, used = 0;
  if (std::sscanf(t.c_str(), "%d/%d/%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
      static_cast<size_t>(used) != t.size()) {
    return std::nullopt;
  }
  if (y < 100) y += y < 70 ? 2000 : 1900;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<time_t>(-1)) return std::nullopt;
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return std::nullopt;
  std::string iso = buf;  // +hhmm: put the colon in, as ISO 8601's extended form has it
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

}  // namespace vrl::cli
