/*
 * Turns what the user typed about a station into the values an export needs, using the plant
 * description for whatever was not typed. Lookups by name go through FindInPlant, which wants
 * exactly one match and returns a reference into the caller's vector. SelectStations marks
 * stations by their index and copies the marked ones out in plant order. ResolveStation fills a
 * Station from the plant first, lays the typed options over it and then checks what is still
 * missing; ResolveAddress builds on it when no address was typed. Input that cannot be used ends
 * in a UsageError whose text names the offending value or the missing options.
 */
#include "cli/station_args.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "sim/plant/plant.h"

namespace vrl::cli {

// The base is 10 or 16, never strtoull's automatic one, so a leading zero does not mean octal:
// "010" is 10. "0x0105" loses its prefix and gives 261. A bare "0x" is too short for the prefix
// test, stays decimal and is refused for its 'x'.
std::optional<uint32_t> ParseNumber(std::string_view text) {
  std::string s(text);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s = s.substr(2);
  }
  // Digits only: strtoull alone would also take leading white space and a
  // sign ("\t-0" as 0).
  if (s.empty() || s.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") !=
                       std::string::npos) {
    return std::nullopt;
  }
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  // errno catches what overflows unsigned long long; the comparison catches what fits there but
  // not in 32 bits, from 4294967296 on.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string PlantPath(const std::string& option_value) {
  if (!option_value.empty()) return option_value;
  // A variable that is set but empty counts as unset, and the next choice is tried.
  if (const char* p = std::getenv("KESHCTL_PLANT"); p && *p) return p;
  if (const char* p = std::getenv("KESHSIM_PLANT"); p && *p) return p;
  return {};
}

namespace {

// Levenshtein distance, ignoring case, kept in a single row: after round i, row[j] is the cost of
// turning the first i characters of `a` into the first j of `b`. Two swapped characters count as
// two edits, so "FCS0110" is 2 away from "FCS0101".
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diag` is the previous round's value one column to the left. It has to be saved before
    // row[0], and later row[j], is overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                        std::toupper(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> NearestNames(const std::vector<PlantStation>& plant,
                                      const std::string& lookup) {
  // A lookup without '/' is compared with the bare name; against PROJECT/NAME the missing project
  // alone would count as many edits. The result is the full form either way.
  const bool with_project = lookup.find('/') != std::string::npos;
  // Three at most, and only names a typo away (a third of the name, at least 2).
  const size_t bound = std::max<size_t>(2, lookup.size() / 3);
  std::vector<std::pair<size_t, std::string>> scored;
  for (const auto& s : plant) {
    const std::string full = s.project + "/" + s.name;
    const std::string& candidate = with_project ? full : s.name;
    // The lengths alone put it further away: no need to count the edits
    // (a long argument against a plant of 4096 stations took seconds).
    const size_t gap = lookup.size() > candidate.size() ? lookup.size() - candidate.size()
                                                        : candidate.size() - lookup.size();
    if (gap > bound) continue;
    scored.push_back({EditDistance(lookup, candidate), full});
  }
  // The stable sort keeps plant order among equally near names, and the ascending order lets the
  // loop below stop at the first one beyond the bound.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (const auto& [d, name] : scored) {
    if (d > bound || out.size() == 3) break;
    out.push_back(name);
  }
  return out;
}

namespace {

std::string Where(const std::string& plant_path) {
  return plant_path.empty() ? "the default plant" : "plant " + plant_path;
}

// Returns a reference to an element of `plant`, so the vector must outlive its use. The loop runs
// through the whole plant instead of stopping at the first match, because a name found in several
// projects has to be refused, not resolved to whichever comes first.
const PlantStation& FindInPlant(const std::vector<PlantStation>& plant, const std::string& lookup,
                                const std::string& plant_path) {
  const PlantStation* found = nullptr;
  int matches = 0;
  for (const auto& s : plant) {
    if (vrl::sim::StationNamed(lookup, s.project, s.name)) {
      found = &s;
      ++matches;
    }
  }
  const std::string where = Where(plant_path);
  if (matches == 0) {
    std::vector<std::string> near = NearestNames(plant, lookup);
    // Nothing a typo away: a small plant is named whole, a large one is left
    // to 'plant list'.
    if (near.empty() && plant.size() <= 8) {
      for (const auto& p : plant) near.push_back(p.project + "/" + p.name);
    }
    std::string list;
    for (const auto& n : near) list += (list.empty() ? "" : ", ") + n;
    throw UsageError{"no station '" + lookup + "' in " + where +
                     (list.empty() ? std::string() : "; did you mean " + list + "?") +
                     " ('keshctl plant list' shows them all)"};
  }
  if (matches > 1) {
    throw UsageError{"station name '" + lookup + "' is in several projects of " + where +
                     "; write PROJECT/NAME"};
  }
  return *found;
}

// The index of the station `lookup` names (as FindInPlant finds it).
size_t IndexInPlant(const std::vector<PlantStation>& plant, const std::string& lookup,
                    const std::string& plant_path) {
  // The subtraction is valid only because FindInPlant returns an element of this same vector; a
  // copy would make it meaningless.
  return static_cast<size_t>(&FindInPlant(plant, lookup, plant_path) - plant.data());
}

// For text that was given: an empty string is refused as no number, so callers test for it first.
// 0 and 65 parse but fail the range check, which has its own message.
uint32_t NumberOption(const std::string& text, const char* option) {
  auto v = ParseNumber(text);
  if (!v) throw UsageError{std::string("invalid number for ") + option + ": '" + text + "'"};
  if (*v < 1 || *v > 64) {
    throw UsageError{std::string(option) + " must be 1..64, not " + text};
  }
  return *v;
}

}  // namespace

bool StationOptions::Many() const {
  // Values are counted, not stations: the same name given twice already makes this true, although
  // SelectStations then returns that station once.
  if (all || selection.size() > 1) return true;
  return selection.size() == 1 && IsSelectionPattern(selection.front());
}

// The optionals count as soon as they were given, even with an empty value; the numbers kept as
// text count only when not empty. A -s value is not an address option.
bool StationOptions::HasAddressOptions() const {
  return project || station || ip || !domain_text.empty() || !number_text.empty() ||
         !address_text.empty();
}

bool IsSelectionPattern(const std::string& value) {
  return value.find_first_of("*?[") != std::string::npos || value.find("..") != std::string::npos;
}

std::vector<PlantStation> SelectStations(const std::vector<PlantStation>& plant,
                                         const std::vector<std::string>& selection, bool all,
                                         const std::string& plant_path) {
  // With `all` each flag starts out true, yet the loop still checks every value, so a wrong name
  // is reported even beside --all. Flags rather than a list make overlapping values harmless.
  std::vector<bool> taken(plant.size(), all);
  for (const std::string& value : selection) {
    // The range test comes before the glob test, so the ends of a range are looked up as plain
    // names even when they hold a '*'. The first ".." splits the value.
    if (const size_t dots = value.find(".."); dots != std::string::npos) {
      const std::string first = value.substr(0, dots), last = value.substr(dots + 2);
      if (first.empty() || last.empty()) {
        throw UsageError{"range '" + value + "' needs a first and a last station: FIRST..LAST"};
      }
      const size_t a = IndexInPlant(plant, first, plant_path);
      const size_t b = IndexInPlant(plant, last, plant_path);
      if (a > b) {
        throw UsageError{"range '" + value + "': " + first + " comes after " + last + " in " +
                         Where(plant_path) + " ('keshctl plant list' shows the order)"};
      }
      // Both ends are included; when they are the same station the range holds just that one.
      for (size_t i = a; i <= b; ++i) taken[i] = true;
    } else if (value.find_first_of("*?[") != std::string::npos) {
      const bool with_project = value.find('/') != std::string::npos;
      bool any = false;
      for (size_t i = 0; i < plant.size(); ++i) {
        const std::string name =
            with_project ? plant[i].project + "/" + plant[i].name : plant[i].name;
        // With flags 0 a '*' also matches '/', so a pattern holding a '/' can run across project
        // and name. `any` is set even for a station already taken, so a pattern that overlaps an
        // earlier value does not count as matching nothing.
        if (::fnmatch(value.c_str(), name.c_str(), 0) == 0) taken[i] = any = true;
      }
      if (!any) {
        throw UsageError{"no station of " + Where(plant_path) + " matches '" + value +
                         "' ('keshctl plant list' shows them all)"};
      }
    } else {
      taken[IndexInPlant(plant, value, plant_path)] = true;
    }
  }
  std::vector<PlantStation> out;
  for (size_t i = 0; i < plant.size(); ++i) {
    if (taken[i]) out.push_back(plant[i]);
  }
  return out;
}

Station ResolveStation(const StationOptions& o, const Needs& needs, const std::string& plant_path) {
  Station st;
  // Whether a value was given is tracked apart from the value, since an empty string or 0 in `st`
  // does not tell the two cases apart. An option given with an empty string counts as given.
  bool have_domain = false, have_number = false, have_ip = false, have_project = false,
       have_station = false;
  if (!o.lookup.empty()) {
    std::vector<PlantStation> plant;
    try {
      plant = LoadPlantStations(plant_path);
    } catch (const std::exception& e) {
      // Rethrown as UsageError, so that the caller meets an unusable plant file in the same form
      // as a wrong argument.
      throw UsageError{e.what()};
    }
    const PlantStation& p = FindInPlant(plant, o.lookup, plant_path);
    // Copied field by field because `p` points into `plant`, which ends with this block.
    st.project = p.project;
    st.station = p.name;
    st.ip = p.ip;
    st.domain = p.domain;
    st.number = p.number;
    st.from_plant = true;
    have_domain = have_number = have_ip = have_project = have_station = true;
  }
  // These come after the plant lookup so that a typed option replaces the plant's value.
  // `from_plant` stays true even then.
  if (o.project) st.project = *o.project, have_project = true;
  if (o.station) st.station = *o.station, have_station = true;
  if (o.ip) st.ip = *o.ip, have_ip = true;
  if (!o.domain_text.empty())
    st.domain = NumberOption(o.domain_text, "--domain"), have_domain = true;
  if (!o.number_text.empty())
    st.number = NumberOption(o.number_text, "--number"), have_number = true;

  std::vector<std::string> missing;
  // Starts from an empty list each time, because it runs again once the second lookup has filled
  // the gaps.
  const auto list_missing = [&] {
    missing.clear();
    if (needs.project && !have_project) missing.push_back("--project");
    if (needs.station && !have_station) missing.push_back("--station");
    if (needs.ip && !have_ip) missing.push_back("--ip");
    if (needs.numbers && !have_domain) missing.push_back("--domain");
    if (needs.numbers && !have_number) missing.push_back("--number");
  };
  list_missing();
  // --station is the natural guess for -s: a station name given alone is
  // looked up in the plant for what the command still needs.
  if (!missing.empty() && o.lookup.empty() && o.station && !o.station->empty()) {
    std::vector<PlantStation> plant;
    try {
      plant = LoadPlantStations(plant_path);
    } catch (const std::exception& e) {
      throw UsageError{e.what()};
    }
    // A typed project narrows the lookup to PROJECT/NAME, which settles a name that occurs in
    // several projects.
    const std::string name = o.project ? *o.project + "/" + *o.station : *o.station;
    const PlantStation* p = nullptr;
    try {
      p = &FindInPlant(plant, name, plant_path);
    } catch (const UsageError& e) {
      // The plain lookup error would not tell the user that the missing options can also be typed,
      // so it is wrapped in one that lists them.
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : " ") + m;
      throw UsageError{"the station is not fully given: --station " + *o.station +
                       " names it, and the plant cannot give the rest (" + e.message + "); add " +
                       list + ", or -s NAME for a station of the plant"};
    }
    // Only what was not typed is taken from the plant, and st.station keeps the typed text. After
    // this block nothing is missing any more, so the error below is for commands that could not
    // try this lookup.
    if (!o.project) st.project = p->project, have_project = true;
    if (!o.ip) st.ip = p->ip, have_ip = true;
    if (o.domain_text.empty()) st.domain = p->domain, have_domain = true;
    if (o.number_text.empty()) st.number = p->number, have_number = true;
    st.from_plant = true;
    list_missing();
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : " ") + m;
    throw UsageError{"the station is not fully given: add -s NAME or " + list};
  }
  return st;
}

// A typed address wins over every other option, and the plant is then not read at all.
uint16_t ResolveAddress(const StationOptions& o, const std::string& plant_path) {
  if (!o.address_text.empty()) {
    auto v = ParseNumber(o.address_text);
    if (!v || *v > 0xFFFF) {
      throw UsageError{"invalid station address '" + o.address_text +
                       "': give 16 bits, domain in the high byte (0x0105 is domain 1, station 5)"};
    }
    // 261 is 0x0105: 261 >> 8 gives domain 1 and 261 & 0xFF gives station 5. A plain "5" has
    // domain 0 and is refused below.
    const uint32_t domain = *v >> 8, number = *v & 0xFF;
    if (domain < 1 || domain > 64 || number < 1 || number > 64) {
      throw UsageError{"station address '" + o.address_text + "' is domain " +
                       std::to_string(domain) + " station " + std::to_string(number) +
                       "; both must be 1..64 (0x0105 is domain 1, station 5)"};
    }
    return static_cast<uint16_t>(*v);
  }
  // Only the numbers are asked for, so a missing project or IP address is no error here.
  Needs needs;
  needs.numbers = true;
  Station st = ResolveStation(o, needs, plant_path);
  // Typed numbers are at most 64 by now, so this concerns values from the plant. A number wider
  // than 8 bits would spill into the domain: domain 2 with number 261 would give 0x0305, which
  // reads as domain 3.
  if (st.domain > 0xFF || st.number > 0xFF) {
    throw UsageError{"domain and station number must fit 8 bits each for a station address"};
  }
  return static_cast<uint16_t>(st.domain << 8 | st.number);
}

}  // namespace vrl::cli
