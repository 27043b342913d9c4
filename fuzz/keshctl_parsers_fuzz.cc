// keshctl's own parsers over any input: the input is cut at zero bytes into
// fields, and every field goes through each parser of what a user types
// (numbers, result codes, seconds, management statuses, hexadecimal bytes)
// and of the texts a station's answers carry (error-log times, Windows
// numbers in a library text, code page 932 names); the first fields also
// make a station's address options (-s NAME, --project, --station, --ip,
// --domain, --number, --address), resolved against a plant of two projects
// and a station range. Whatever the input: no crash, no exception but the
// tool's usage error, and what a parser accepts is what it claims to accept.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/explain.h"
#include "cli/parse.h"
#include "cli/station_args.h"
#include "cli/text.h"
#include "fuzz/fuzz_checks.h"

namespace {

using vrl::fuzz::Check;
namespace cli = vrl::cli;

// A plant as a test engineer writes one: two projects sharing a name, a
// range of 70 stations over two domains, a real station outside loopback.
const char* kPlant = R"([[station]]
project = "PJT"
name = "FCS0101"
ip = "127.0.0.11"
[[station]]
project = "OTHER"
name = "FCS0101"
ip = "127.0.0.12"
number = 2
[[station]]
name = "REAL0103"
ip = "10.20.30.40"
number = 3
[[station_range]]
count = 70
name = "GEN{domain:02}{number:02}"
first_ip = "127.0.1.1"
domain = 2
)";

std::string PlantPath() {
  static const vrl::fuzz::ScratchDir dir("vrl-ctlfuzz");
  const std::string path = dir.path() + "/plant.toml";
  std::ofstream(path) << kPlant;
  return path;
}

bool AllOf(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

void CheckNumber(const std::string& text) {
  const std::optional<uint32_t> v = cli::ParseNumber(text);
  if (!v) return;
  // Only decimal digits, or 0x and hexadecimal digits, make a number.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  Check(hex ? AllOf(std::string_view(text).substr(2), "0123456789abcdefABCDEF")
            : AllOf(text, "0123456789"));
  Check(cli::ParseNumber(std::to_string(*v)) == v);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", *v);
  Check(cli::ParseNumber(buf) == v);
}

void CheckCode(const std::string& text) {
  const std::optional<uint32_t> v = cli::ParseCode(text);
  if (!v) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", *v);
  Check(cli::ParseCode(buf) == v);
  Check(cli::ParseCode(std::to_string(*v)) == v);
  const cli::Explanation e = cli::Explain(*v);
  Check(!e.name.empty() && !e.meaning.empty());
}

void CheckTime(const std::string& text) {
  const std::optional<std::string> iso = cli::IsoTime(text);
  if (!iso) return;
  // 2024-05-01T16:30:00+09:00
  const std::string& s = *iso;
  Check(s.size() == 25);
  for (size_t i : {4u, 7u}) Check(s[i] == '-');
  Check(s[10] == 'T' && s[13] == ':' && s[16] == ':' && s[22] == ':');
  Check(s[19] == '+' || s[19] == '-');
  Check(cli::IsoTime(text) == iso);
}

void CheckHex(const std::string& text) {
  const std::optional<std::string> bytes = cli::ParseHex(text);
  if (!bytes) return;
  Check(cli::ParseHex(cli::Hex(*bytes)) == bytes);
}

// What JSON output needs: well-formed UTF-8, shortest forms, no surrogates.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void CheckStation(const std::vector<std::string>& f, const std::string& plant) {
  auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  cli::StationOptions o;
  o.lookup = field(0);
  if (f.size() > 1 && !f[1].empty()) o.project = f[1];
  if (f.size() > 2 && !f[2].empty()) o.station = f[2];
  if (f.size() > 3 && !f[3].empty()) o.ip = f[3];
  o.domain_text = field(4);
  o.number_text = field(5);
  o.address_text = field(6);
  cli::Needs all;
  all.project = all.station = all.ip = all.numbers = true;
  try {
    const cli::Station st = cli::ResolveStation(o, all, plant);
    Check(st.domain >= 1 && st.domain <= 64 && st.number >= 1 && st.number <= 64);
  } catch (const cli::UsageError& e) {
    Check(!e.message.empty());
  }
  try {
    const uint16_t a = cli::ResolveAddress(o, plant);
    Check((a >> 8) >= 1 && (a >> 8) <= 64 && (a & 0xFF) >= 1 && (a & 0xFF) <= 64);
  } catch (const cli::UsageError& e) {
    Check(!e.message.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string plant = PlantPath();
  static const std::vector<cli::PlantStation> stations = cli::LoadPlantStations(plant);
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (size_t at = 0; fields.size() < 8;) {
    const size_t zero = input.find('\0', at);
    fields.push_back(input.substr(at, zero == std::string::npos ? std::string::npos : zero - at));
    if (zero == std::string::npos) break;
    at = zero + 1;
  }
  for (const std::string& f : fields) {
    CheckNumber(f);
    CheckCode(f);
    if (const std::optional<double> s = cli::ParseSeconds(f)) {
      Check(*s > 0 && *s <= 604800 && AllOf(f, "0123456789.eE+-"));
    }
    (void)cli::ParseStatus(f);
    CheckTime(f);
    CheckHex(f);
    for (const std::string& n : cli::WindowsNumbersIn(f)) Check(!n.empty());
    Check(ValidUtf8(cli::Cp932ToUtf8(f)));
    Check(cli::NearestNames(stations, f).size() <= 3);
  }
  CheckStation(fields, plant);
  return 0;
}
