/*
 * Turns the TOML text of a plant into a checked list of stations. ParsePlant() reads the listed
 * stations first, then expands the ranges, and passes both through the same uniqueness maps and
 * running totals; the caller's Plant is written only once everything has been accepted.
 * StationReader fetches the values of one table and remembers each key asked for, so all reads of
 * a table must come before its check for unknown keys. LoadPlantFile() and DefaultPlant() only
 * supply text to ParsePlant().
 */
#include "sim/plant/plant.h"

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "sim/plant/plant_memory.h"

namespace vrl::sim {

bool IsLoopbackAddress(const std::string& ip) {
  struct in_addr a;
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

// Typed access to one TOML table. A reading method returns true and leaves *out alone when an
// optional key is absent, so the caller's initial value is the default; on a bad value it returns
// false with the message in error(). The table is held by reference and must outlive the reader.
class StationReader {
 public:
  // The index counts from 0, the messages from 1: index 0 is reported as "station 1".
  StationReader(const toml::table& t, size_t index, std::vector<std::string>* warnings)
      : t_(t), where_("station " + std::to_string(index + 1)), warnings_(warnings) {}
  StationReader(const toml::table& t, std::string where, std::vector<std::string>* warnings)
      : t_(t), where_(std::move(where)), warnings_(warnings) {}

  bool Text(const char* key, std::string* out, bool required, size_t max_len) {
    const toml::node* n = Take(key);
    if (n == nullptr) {
      if (required) return Fail(std::string("'") + key + "' is missing");
      return true;
    }
    const auto* s = n->as_string();
    if (s == nullptr) return Fail(std::string("'") + key + "' must be a string");
    // An empty string is refused only for a required key; an optional one may be given as "".
    if (s->get().empty() && required) return Fail(std::string("'") + key + "' is empty");
    // The limit counts bytes, not characters, so a non-ASCII letter in UTF-8 uses up more than
    // one.
    if (s->get().size() > max_len) {
      return Fail(std::string("'") + key + "' is longer than " + std::to_string(max_len) +
                  " bytes");
    }
    *out = s->get();
    return true;
  }

  template <typename T>
  bool Number(const char* key, T* out, int64_t lo, int64_t hi) {
    const toml::node* n = Take(key);
    if (n == nullptr) return true;
    const auto* v = n->as_integer();
    if (v == nullptr) return Fail(std::string("'") + key + "' must be an integer");
    int64_t x = v->get();
    // The check runs on the 64-bit value, before the cast to T. Done afterwards, 65536 for a
    // 16-bit field would already have become 0 and passed. Both bounds are inclusive.
    if (x < lo || x > hi) {
      return Fail(std::string("'") + key + "' must be " + std::to_string(lo) + ".." +
                  std::to_string(hi));
    }
    *out = static_cast<T>(x);
    return true;
  }

  bool Bool(const char* key, bool* out) {
    const toml::node* n = Take(key);
    if (n == nullptr) return true;
    const auto* v = n->as_boolean();
    if (v == nullptr) return Fail(std::string("'") + key + "' must be true or false");
    *out = v->get();
    return true;
  }

  bool Faults(const char* key, FaultSet* out) {
    const toml::node* n = Take(key);
    if (n == nullptr) return true;
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
    // The faults gather in a local set, so a bad entry halfway leaves *out untouched. Each array
    // element is one fault; commas do not separate here, so "no-answer,bad-mark" as one string is
    // an unknown fault.
    FaultSet set;
    for (const toml::node& item : *arr) {
      const auto* s = item.as_string();
      if (s == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
      std::string message;
      if (!set.Parse(s->get(), &message)) return Fail(message);
    }
    *out = set;
    return true;
  }

  // The [station.memory] table (plant_memory.h); absent means empty memory.
  bool Memory(const char* key, MemoryDescription* out) {
    const toml::node* n = Take(key);
    if (n == nullptr) return true;
    const toml::table* t = n->as_table();
    if (t == nullptr) return Fail(std::string("'") + key + "' must be a table");
    // The parser gets error_ itself to write to, so its message is reached through error() like
    // the others and Fail() is not called here.
    return ParseMemoryTable(*t, where_, out, &error_, warnings_);
  }

  // An array of texts, each 1..max_len bytes.
  bool TextList(const char* key, std::vector<std::string>* out, size_t max_len) {
    const toml::node* n = Take(key);
    if (n == nullptr) return true;
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
    // Collected apart from *out, so that a bad name later in the array does not leave half a list
    // behind. Order and duplicates are kept as written.
    std::vector<std::string> list;
    for (const toml::node& item : *arr) {
      const auto* s = item.as_string();
      if (s == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
      if (s->get().empty() || s->get().size() > max_len) {
        return Fail(std::string("'") + key + "' holds a name that is empty or longer than " +
                    std::to_string(max_len) + " bytes");
      }
      list.push_back(s->get());
    }
    *out = std::move(list);
    return true;
  }

  // Compares the table's keys with those Take() has recorded. Call it after the last read: a valid
  // key that has not been asked for yet would be refused as unknown.
  bool RefuseUnknown() {
    std::string message = UnknownKeyMessage(t_, seen_, where_);
    if (message.empty()) return true;
    error_ = message;
    return false;
  }

  // Where the table starts, for messages that name two places.
  std::string Place() const {
    // The line is 0 when a node carries no source position; the place is then given without a
    // line.
    const auto line = t_.source().begin.line;
    return line > 0 ? where_ + " (line " + std::to_string(line) + ")" : where_;
  }

  bool Fail(const std::string& what) {
    error_ = where_ + ": " + what;
    return false;
  }
  const std::string& error() const { return error_; }
  const std::string& where() const { return where_; }

 private:
  // The value of `key`, or null; either way the key counts as known.
  const toml::node* Take(const char* key) {
    // Recorded even when the key is absent or its value turns out bad, because seen_ holds what
    // the reader understands, not what the table contains.
    seen_.insert(key);
    return t_.get(key);
  }

  const toml::table& t_;
  std::string where_;
  [[maybe_unused]] std::vector<std::string>* warnings_;
  std::set<std::string> seen_;
  std::string error_;
};

// Reads one [[station]] table. A service that keeps settings in the plant
// file reads its own keys (or its sub-table) here.
bool ParseStation(StationReader& r, StationConfig* c) {
  // The && chain stops at the first bad key, so error() holds that key's message and the later
  // keys are not read. A new station key has to be read in this chain, or RefuseUnknown() will
  // reject plants that use it. Only "name" and "ip" are required.
  return r.Text("project", &c->project, false, 255) && r.Text("name", &c->name, true, 15) &&
         r.Number("domain", &c->domain, 1, 64) && r.Number("number", &c->number, 1, 64) &&
         r.Text("ip", &c->ip, true, 15) && r.Number("mng_status", &c->mng_status, 0, 0xFFFF) &&
         r.Number("key_code", &c->key_code, 0, 0xFFFF) && r.Bool("running", &c->running) &&
         r.Bool("simulator", &c->simulator) && r.Faults("faults", &c->faults) &&
         r.Memory("memory", &c->memory) && r.TextList("common_files", &c->common_files, 16);
}

// The keys a generated station takes from its range as they are.
bool ParseRangeShared(StationReader& r, StationConfig* c) {
  // Name, address, domain and number are left out because they differ between the generated
  // stations; ParseRange() reads their starting values itself. "ip" is not read for a range at
  // all, so it counts as an unknown key there.
  return r.Text("project", &c->project, false, 255) &&
         r.Number("mng_status", &c->mng_status, 0, 0xFFFF) &&
         r.Number("key_code", &c->key_code, 0, 0xFFFF) && r.Bool("running", &c->running) &&
         r.Bool("simulator", &c->simulator) && r.Faults("faults", &c->faults) &&
         r.Memory("memory", &c->memory) && r.TextList("common_files", &c->common_files, 16);
}

// Expands a name pattern: {domain}, {number} and {index} (1-based place in
// the range), each optionally with a zero-padded width 1..9 ("{number:02}").
bool ExpandName(const std::string& pattern, uint32_t domain, uint32_t number, uint32_t index,
                std::string* out, std::string* error) {
  // Example: "FCS{domain:02}{number:02}" with domain 1 and number 2 gives "FCS0102". Braces cannot
  // be escaped, so a name can't contain one. *out is set only when the whole pattern is good.
  std::string name;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      if (pattern[i] == '}') {
        *error = "'name' has a '}' without its '{'";
        return false;
      }
      name += pattern[i];
      continue;
    }
    const size_t close = pattern.find('}', i);
    if (close == std::string::npos) {
      *error = "'name' has a '{' without its '}'";
      return false;
    }
    std::string field = pattern.substr(i + 1, close - i - 1);
    size_t width = 0;
    if (const size_t colon = field.find(':'); colon != std::string::npos) {
      const std::string w = field.substr(colon + 1);
      // The order of these tests matters: std::stoul runs only on one or two digits, so it can
      // neither throw nor overflow. "2" and "02" both mean width 2; "0" and "10" are refused.
      if (w.empty() || w.size() > 2 || w.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(w) < 1 || std::stoul(w) > 9) {
        *error = "'name': the width in '{" + field + "}' must be 1..9";
        return false;
      }
      width = std::stoul(w);
      // Cuts off the colon and the width, so that "number:02" compares equal to "number" below.
      field.resize(colon);
    }
    uint32_t value;
    if (field == "domain") {
      value = domain;
    } else if (field == "number") {
      value = number;
    } else if (field == "index") {
      value = index;
    } else {
      *error = "'name': unknown field '{" + field + "}' (domain, number, index)";
      return false;
    }
    std::string digits = std::to_string(value);
    // The width is a minimum. 7 with width 2 becomes "07", while 123 stays "123" and is not cut.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    name += digits;
    // Continues at the closing brace, which the loop's ++i then steps over; otherwise it would be
    // taken for a stray '}'.
    i = close;
  }
  *out = std::move(name);
  return true;
}

// What the stations read so far hold in all, against the plant's bounds.
struct PlantTotals {
  uint64_t items = 0, programs = 0, common_files = 0;

  // Adds `stations` stations like `c`; false with a message naming `where`
  // and the limit when the plant would pass one of its bounds. A station's
  // part is bounded by the file's length and `stations` by 4096: no product
  // overflows 64 bits, and the totals stop at their limits.
  bool Add(const StationConfig& c, uint64_t stations, const std::string& where,
           std::string* error) {
    // Each row points at its running total, so one loop can test and later update all three kinds
    // in the same way.
    struct Part {
      uint64_t* total;
      uint64_t each;
      uint64_t limit;
      const char* what;
      const char* keys;
    } parts[] = {
        {&items, c.memory.items.size(), kMaxPlantItems, "memory items", "its memory items"},
        {&programs, c.memory.programs.size(), kMaxPlantPrograms, "custom programs",
         "its custom programs"},
        {&common_files, c.common_files.size(), kMaxPlantCommonFiles, "common file names",
         "its 'common_files'"},
    };
    for (const Part& p : parts) {
      // Example: 100 stations with 3 items each ask for 300; with 50 already counted the plant
      // would hold 350, and that sum is held against the limit. Reaching the limit exactly is
      // allowed.
      const uint64_t asked = p.each * stations;
      if (*p.total + asked <= p.limit) continue;
      const uint64_t would = *p.total + asked;
      std::string message = where + ": ";
      // A range names its own count and the share of each station, since lowering 'count' is one
      // way out; a single station only gives the plant's sum.
      if (stations > 1) {
        message += "its " + std::to_string(stations) + " stations would hold " +
                   std::to_string(asked) + " " + p.what + " (" + std::to_string(p.each) + " each)";
        if (*p.total > 0) message += ", the plant " + std::to_string(would) + " in all";
      } else {
        message += "the plant would hold " + std::to_string(would) + " " + p.what + " in all";
      }
      message += "; a plant holds at most " + std::to_string(p.limit) + " (lower " +
                 (stations > 1 ? "'count' or " : "") + p.keys + ")";
      *error = message;
      return false;
    }
    // Added in a second loop, after all three kinds have passed, so a refusal leaves the totals
    // unchanged.
    for (const Part& p : parts) *p.total += p.each * stations;
    return true;
  }
};

// Generates the stations of one [[station_range]] table (plant.h).
bool ParseRange(const toml::table& t, size_t index, std::vector<std::string>* warnings,
                bool any_ipv4, PlantTotals* totals, std::vector<StationConfig>* out,
                std::string* error, std::string* place) {
  // Works in three stages: read and check the table into a prototype, charge the whole range to
  // the totals, then copy the prototype once per station with its own address, number and name.
  // The first station that does not fit refuses the entire range.
  StationReader r(t, "station_range " + std::to_string(index + 1), warnings);
  // Zero marks an absent key: Number() accepts no value below 1 here and leaves the variable alone
  // when 'count' is not given, so a 0 after the reads means it is missing.
  uint32_t count = 0;
  std::string pattern, first_ip;
  StationConfig proto;
  bool ok = r.Number("count", &count, 1, kMaxRangeStations) &&
            r.Text("name", &pattern, true, 255) && r.Text("first_ip", &first_ip, true, 15) &&
            r.Number("domain", &proto.domain, 1, 64) && r.Number("number", &proto.number, 1, 64) &&
            ParseRangeShared(r, &proto);
  if (ok && count == 0) ok = r.Fail("'count' is missing");
  if (ok) ok = r.RefuseUnknown();
  struct in_addr a;
  if (ok && ::inet_pton(AF_INET, first_ip.c_str(), &a) != 1) {
    ok = r.Fail("'first_ip' must be a dotted IPv4 address, not '" + first_ip + "'");
  }
  if (ok && !any_ipv4 && !IsLoopbackAddress(first_ip)) {
    ok = r.Fail("'first_ip' must be a loopback address (127.x.y.z), not '" + first_ip + "'");
  }
  if (!ok) {
    *error = r.error();
    return false;
  }
  // Before a single copy is made: the range's count multiplies its tables.
  if (!totals->Add(proto, count, r.where(), error)) return false;
  const uint32_t first = ntohl(a.s_addr);
  // Filled locally and moved to *out at the end, so a failure at station 50 leaves none of the
  // first 49 behind.
  std::vector<StationConfig> stations;
  for (uint32_t k = 0; k < count; ++k) {
    const std::string which = r.where() + ", station " + std::to_string(k + 1);
    // Addresses count up from first_ip and may not leave 127.0.0.0/8 (the
    // simulator's) or, for real stations, the address space.
    const uint64_t ip = static_cast<uint64_t>(first) + k;
    if (!any_ipv4 && (ip >> 24) != 127) {
      *error = which + ": the addresses run past 127.255.255.255";
      return false;
    }
    if (ip > 0xFFFFFFFFull) {
      *error = which + ": the addresses run past 255.255.255.255";
      return false;
    }
    // Station numbers count up to 64, then the next domain starts at 1.
    const uint32_t n = (proto.number - 1) + k;
    StationConfig c = proto;
    // n is the zero-based place within the starting domain. Starting at domain 1 number 63, the
    // third station has k = 2 and n = 62 + 2 = 64, which gives domain 2 number 1.
    c.domain = proto.domain + n / 64;
    c.number = n % 64 + 1;
    if (c.domain > 64) {
      *error = which + ": the numbering runs past domain 64 station 64";
      return false;
    }
    struct in_addr b;
    b.s_addr = htonl(static_cast<uint32_t>(ip));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &b, text, sizeof text);
    c.ip = text;
    std::string message;
    // The name gets the domain and number after any carry, not those of the prototype, and {index}
    // counts from 1.
    if (!ExpandName(pattern, c.domain, c.number, k + 1, &c.name, &message)) {
      *error = r.where() + ": " + message;
      return false;
    }
    // Checked for each station because the length can grow along the range:
    // "STATION-NUMBER{index}" fits its 15 bytes up to index 9 and fails at 10.
    if (c.name.empty() || c.name.size() > 15) {
      *error = which + ": the name '" + c.name + "' is empty or longer than 15 bytes";
      return false;
    }
    stations.push_back(std::move(c));
  }
  *place = r.Place();
  out->insert(out->end(), std::make_move_iterator(stations.begin()),
              std::make_move_iterator(stations.end()));
  return true;
}

}  // namespace

bool ParsePlant(std::string_view toml_text, Plant* out, std::string* error,
                std::vector<std::string>* warnings, bool any_ipv4) {
  // Stops at the first problem and reports just that one. Text without any station is accepted and
  // gives a plant with an empty list.
  toml::table root;
  try {
    // toml::parse reports bad syntax by throwing; the exception is caught here so that callers see
    // the same false and message as for any other error.
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "line " << e.source().begin.line << ": " << e.description();
    *error = msg.str();
    return false;
  }
  Plant plant;
  *error = UnknownKeyMessage(root, {"station", "station_range"}, "top level");
  if (!error->empty()) return false;
  // What two stations may not share, each with the place that took it first.
  std::map<std::string, std::string> ips;
  // Keyed by domain and number alone, so two stations may not share the pair even if their
  // projects differ.
  std::map<std::pair<uint32_t, uint32_t>, std::string> numbers;
  // Keyed by project and name together: the same name may appear again under another project.
  std::map<std::pair<std::string, std::string>, std::string> names;
  PlantTotals totals;
  // Reserves a station's address, number and name. emplace() does not overwrite an existing entry,
  // so it->second is still the place that came first and the message can name both. A refusal may
  // leave some keys entered, which does no harm because the parse ends there.
  auto claim = [&](const StationConfig& c, const std::string& place) {
    if (auto [it, fresh] = ips.emplace(c.ip, place); !fresh) {
      *error = place + ": address " + c.ip + " is also that of " + it->second;
      return false;
    }
    if (auto [it, fresh] = numbers.emplace(std::make_pair(c.domain, c.number), place); !fresh) {
      *error = place + ": domain " + std::to_string(c.domain) + " station " +
               std::to_string(c.number) + " is also " + it->second;
      return false;
    }
    // -s PROJECT/NAME must name one station.
    if (auto [it, fresh] = names.emplace(std::make_pair(c.project, c.name), place); !fresh) {
      *error = place + ": " + c.project + "/" + c.name + " is also the name of " + it->second;
      return false;
    }
    return true;
  };
  if (const toml::node* node = root.get("station")) {
    const toml::array* arr = node->as_array();
    // Guarantees that each element is a table, which the unchecked as_table() dereference in the
    // loop relies on.
    if (arr == nullptr || !arr->is_array_of_tables()) {
      *error = "'station' must be an array of tables ([[station]])";
      return false;
    }
    for (size_t i = 0; i < arr->size(); ++i) {
      StationReader reader(*arr->get(i)->as_table(), i, warnings);
      StationConfig c;
      if (!ParseStation(reader, &c)) {
        *error = reader.error();
        return false;
      }
      // Comes after ParseStation() has asked for all its keys, and before the address checks, so a
      // misspelt key is reported first.
      if (!reader.RefuseUnknown()) {
        *error = reader.error();
        return false;
      }
      struct in_addr a;
      if (::inet_pton(AF_INET, c.ip.c_str(), &a) != 1) {
        *error = reader.where() + ": 'ip' must be a dotted IPv4 address, not '" + c.ip + "'";
        return false;
      }
      if (!any_ipv4 && !IsLoopbackAddress(c.ip)) {
        *error =
            reader.where() + ": 'ip' must be a loopback address (127.x.y.z), not '" + c.ip + "'";
        return false;
      }
      // Must run before the std::move below, which empties the strings of c that the claim and its
      // place text need.
      if (!claim(c, reader.Place() + " (" + c.project + "/" + c.name + ")")) return false;
      if (!totals.Add(c, 1, reader.where(), error)) return false;
      plant.stations.push_back(std::move(c));
    }
  }
  // Generated stations come after the listed ones and meet the same rules.
  if (const toml::node* node = root.get("station_range")) {
    const toml::array* arr = node->as_array();
    if (arr == nullptr || !arr->is_array_of_tables()) {
      *error = "'station_range' must be an array of tables ([[station_range]])";
      return false;
    }
    for (size_t i = 0; i < arr->size(); ++i) {
      std::vector<StationConfig> generated;
      std::string range_place;
      if (!ParseRange(*arr->get(i)->as_table(), i, warnings, any_ipv4, &totals, &generated, error,
                      &range_place)) {
        return false;
      }
      // Tested before the range's stations are claimed or stored. The bound that limits one
      // range's 'count' here limits the sum with the stations already read.
      if (plant.stations.size() + generated.size() > kMaxRangeStations) {
        *error = "station_range " + std::to_string(i + 1) + ": the plant would hold more than " +
                 std::to_string(kMaxRangeStations) + " stations";
        return false;
      }
      for (size_t k = 0; k < generated.size(); ++k) {
        StationConfig& c = generated[k];
        // Built while c still holds its strings. All stations of a range share the line of their
        // table, so the position in the range and the name tell them apart.
        const std::string which = range_place + ", station " + std::to_string(k + 1) + " (" +
                                  c.project + "/" + c.name + ")";
        if (!claim(c, which)) return false;
        plant.stations.push_back(std::move(c));
      }
    }
  }
  *out = std::move(plant);
  return true;
}

bool LoadPlantFile(const std::string& path, Plant* out, std::string* error,
                   std::vector<std::string>* warnings, bool any_ipv4) {
  // Binary mode hands the parser the bytes as they are in the file, without line-end translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be opened";
    return false;
  }
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on text, but str() still returns "", which
  // parses as a plant without stations.
  text << in.rdbuf();
  // The path is put in front of the parser's message, which knows only lines and tables.
  if (!ParsePlant(text.str(), out, error, warnings, any_ipv4)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// This text goes through ParsePlant() like a user's file, so an edit must keep its rules: known
// keys, loopback addresses, names of at most 15 bytes, and no address, number or name used twice.
// A closing parenthesis directly followed by a double quote would end the raw string early.
std::string DefaultPlantText() {
  return R"(# The built-in plant of keshsim: four stations of project PJT.
[[station]]
project = "PJT"
name = "FCS0101"
domain = 1
number = 1
ip = "127.0.0.11"
mng_status = 4
running = true

# What FCS0101 keeps in memory for the station-information reader.
[station.memory]
[[station.memory.item]]
tag = "FIC100"
item = "PV"
block = "BDSET-1L"
reads = 1520
writes = 760
reads_per_s = 2
writes_per_s = 1
[[station.memory.item]]
tag = "FIC100"
item = "SV"
block = "BDSET-1L"
reads = 380
read_errors = 1
writes = 190
[[station.memory.item]]
tag = "TIC2001"
item = "DATA"
index = [3, 0]
block = "BDSET-2L"
reads = 96
[[station.memory.item]]
tag = "LIC300"
item = "CPV"
index = [2, 7]
block = "BDSET-2L"
reads = 12
writes = 12
write_errors = 2

[[station.memory.program]]
name = "UCAPRG01"
[[station.memory.program.log]]
func = 0x6008         # UcaDataGetPv
error = 0xE51A
kind = 3              # PERIODICAL
count = 12
time = 2024-05-01T16:30:00+09:00
[[station.memory.program.log]]
func = 0x500D         # * UcaMeasTrk
error = 0xE5F7
kind = 3
count = 1
time = 2024-05-01T16:40:00+09:00
[[station.memory.program.log]]
func = 0x9016         # UcaCtrlHandler
error = 0xE566
kind = 1              # INIT
reason = 1            # START
count = 2
time = 2024-05-01T17:40:00+09:00
[[station.memory.program.log]]
func = 0x7008         # UcaDataStoreMv
error = 0xE51D
kind = 2              # FINISH
reason = 5            # SLEEP
count = 1
time = 2024-05-01T18:40:00+09:00

[[station]]
project = "PJT"
name = "FCS0102"
domain = 1
number = 2
ip = "127.0.0.12"
mng_status = 4
running = true

[[station]]
project = "PJT"
name = "FCS0201"
domain = 2
number = 1
ip = "127.0.0.13"
mng_status = 3
running = false

[[station]]
project = "PJT"
name = "SIM0101"
domain = 1
number = 3
ip = "127.0.0.14"
mng_status = 4
running = true
simulator = true
)";
}

// Parses the text anew on each call and returns a plant of the caller's own, so changing one
// result does not affect the next.
Plant DefaultPlant() {
  Plant plant;
  std::string error;
  // The text is ours and parses; a failure here is a build defect.
  if (!ParsePlant(DefaultPlantText(), &plant, &error)) std::abort();
  return plant;
}

// A lookup without a slash matches the name in any project, so it can fit several stations;
// "PJT/FCS0101" needs both parts to be equal. The first slash divides them, and "/FCS0101" matches
// only a station whose project is empty. Case counts.
bool StationNamed(std::string_view lookup, const std::string& project, const std::string& name) {
  const size_t slash = lookup.find('/');
  if (slash == std::string_view::npos) return lookup == name;
  return lookup.substr(0, slash) == project && lookup.substr(slash + 1) == name;
}

}  // namespace vrl::sim
