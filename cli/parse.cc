#include "cli/parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "VRLKESHCtrl.h"
#include "cli/station_args.h"

namespace vrl::cli {

std::optional<double> ParseSeconds(const std::string& text) {
  // A decimal number as people write one: strtod alone would also take
  // white space, hexadecimal ("0x10") and "infinity".
  if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos ||
      !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return std::nullopt;
  }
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

namespace {

// The number of `n` digits at p, or -1 if any of them is not a digit.
int Digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::string> IsoTime(const std::string& cell) {
  const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
  const std::string t = a == std::string::npos ? std::string() : cell.substr(a, b - a + 1);
  // As the library writes it: "yy/mm/dd hh:mm:ss", every field two digits,
  // or the same with a four-digit year; nothing else is a time.
  const int yd = t.size() == 17 ? 2 : t.size() == 19 ? 4 : 0;
  if (yd == 0) return std::nullopt;
  const char* p = t.c_str();
  if (p[yd] != '/' || p[yd + 3] != '/' || p[yd + 6] != ' ' || p[yd + 9] != ':' ||
      p[yd + 12] != ':') {
    return std::nullopt;
  }
  int y = Digits(p, yd);
  const int mo = Digits(p + yd + 1, 2), d = Digits(p + yd + 4, 2), h = Digits(p + yd + 7, 2),
            mi = Digits(p + yd + 10, 2), se = Digits(p + yd + 13, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  if (yd == 2) y += y < 70 ? 2000 : 1900;  // 70..99 are 1970..1999, 00..69 2000..2069
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && LeapYear(y)) ||
      h > 23 || mi > 59 || se > 59) {
    return std::nullopt;  // a date or time that does not exist
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  // A local time that the zone skips (the hour a clock jumps over) is moved
  // by mktime: no such time was written by the library, so none is shown.
  if (std::mktime(&tm) == static_cast<time_t>(-1) || tm.tm_year != y - 1900 ||
      tm.tm_mon != mo - 1 || tm.tm_mday != d || tm.tm_hour != h || tm.tm_min != mi) {
    return std::nullopt;
  }
  char buf[40];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm) == 0) return std::nullopt;
  std::string iso = buf;  // +hhmm: put the colon in, as ISO 8601's extended form has it
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

}  // namespace vrl::cli
