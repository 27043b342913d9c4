/*
 * Turns TOML text into a Plant, refusing the whole text at the first station that breaks a rule.
 * The text is parsed into a tree, and a reader made for each [[station]] table copies typed,
 * range-checked keys into a StationConfig. The station's address and its domain and number are
 * then checked against the stations before it. Errors refuse the plant, while unknown keys only
 * add warnings. Loading a file and building the built-in plant both go through the same parser, so
 * both obey the same rules.
 */
#include "sim/plant.h"

#include <arpa/inet.h>

#include <fstream>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "sim/plant_memory.h"

namespace vrl::sim {

bool IsLoopbackAddress(const std::string& ip) {
  struct in_addr a;
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

namespace {

// Reads one station table key by key. Each getter returns true when an optional key is absent and
// leaves the caller's default alone; a wrong type or value returns false with the reason in
// error_. The table is held by reference, so the parsed tree must outlive the reader.
class StationReader {
 public:
  // The index counts from 0 but messages count from 1, so the first table is reported as "station
  // 1".
  StationReader(const toml::table& t, size_t index, std::vector<std::string>* warnings)
      : t_(t), where_("station " + std::to_string(index + 1)), warnings_(warnings) {}

  bool Text(const char* key, std::string* out, bool required, size_t max_len) {
    // Noted before the lookup and any check: seen_ is the list of keys the reader knows, which
    // WarnUnknown later compares with the table.
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) {
      if (required) return Fail(std::string("'") + key + "' is missing");
      return true;
    }
    const auto* s = n->as_string();
    if (s == nullptr) return Fail(std::string("'") + key + "' must be a string");
    // Only a required text must be non-empty; an optional one given as "" is accepted and replaces
    // the default.
    if (s->get().empty() && required) return Fail(std::string("'") + key + "' is empty");
    // The limit counts bytes, not characters, so a non-ASCII name in UTF-8 reaches it with fewer
    // letters.
    if (s->get().size() > max_len) {
      return Fail(std::string("'") + key + "' is longer than " + std::to_string(max_len) +
                  " bytes");
    }
    *out = s->get();
    return true;
  }

  template <typename T>
  bool Number(const char* key, T* out, int64_t lo, int64_t hi) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const auto* v = n->as_integer();
    if (v == nullptr) return Fail(std::string("'") + key + "' must be an integer");
    int64_t x = v->get();
    // Both bounds are inclusive and tested on the 64-bit value, before the cast to T could cut it
    // down. A domain of 65 is refused with "'domain' must be 1..64" rather than wrapped. T must be
    // able to hold lo..hi.
    if (x < lo || x > hi) {
      return Fail(std::string("'") + key + "' must be " + std::to_string(lo) + ".." +
                  std::to_string(hi));
    }
    *out = static_cast<T>(x);
    return true;
  }

  bool Bool(const char* key, bool* out) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const auto* v = n->as_boolean();
    if (v == nullptr) return Fail(std::string("'") + key + "' must be true or false");
    *out = v->get();
    return true;
  }

  bool Faults(const char* key, FaultSet* out) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
    // Collected in a local set, so a bad entry late in the array leaves *out as it was.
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
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const toml::table* t = n->as_table();
    if (t == nullptr) return Fail(std::string("'") + key + "' must be a table");
    // The memory parser gets where_, error_ and the warnings list directly, so its failure does
    // not pass through Fail.
    return ParseMemoryTable(*t, where_, out, &error_, warnings_);
  }

  // An array of texts, each 1..max_len bytes.
  bool TextList(const char* key, std::vector<std::string>* out, size_t max_len) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const auto* arr = n->as_array();
    if (arr == nullptr) return Fail(std::string("'") + key + "' must be an array of strings");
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

  // Call only after every getter has run: a key not yet asked for would be reported as ignored.
  // Warnings are optional, hence the null check.
  void WarnUnknown() {
    if (warnings_ == nullptr) return;
    for (const auto& [k, v] : t_) {
      std::string key(k.str());
      if (seen_.count(key) == 0) {
        warnings_->push_back(where_ + ": ignored " + (v.is_table() ? "table" : "key") + " '" +
                             key + "'");
      }
    }
  }

  // Returns false so that a getter can record the reason and fail in one statement.
  bool Fail(const std::string& what) {
    error_ = where_ + ": " + what;
    return false;
  }
  const std::string& error() const { return error_; }
  const std::string& where() const { return where_; }

 private:
  const toml::table& t_;
  std::string where_;
  std::vector<std::string>* warnings_;
  std::set<std::string> seen_;
  std::string error_;
};

// Reads one [[station]] table. A service that keeps settings in the plant
// file reads its own keys (or its sub-table) here.
bool ParseStation(StationReader& r, StationConfig* c) {
  // The && chain stops at the first key that fails, so error() describes that one. A new key must
  // be read here, or WarnUnknown reports it as ignored. The 15 bytes for "ip" fit the longest
  // dotted address, such as 127.255.255.255.
  return r.Text("project", &c->project, false, 255) && r.Text("name", &c->name, true, 15) &&
         r.Number("domain", &c->domain, 1, 64) && r.Number("number", &c->number, 1, 64) &&
         r.Text("ip", &c->ip, true, 15) && r.Number("mng_status", &c->mng_status, 0, 0xFFFF) &&
         r.Number("key_code", &c->key_code, 0, 0xFFFF) && r.Bool("running", &c->running) &&
         r.Bool("simulator", &c->simulator) && r.Faults("faults", &c->faults) &&
         r.Memory("memory", &c->memory) &&
         r.TextList("common_files", &c->common_files, 16);
}

}  // namespace

// *out is replaced only on success; on failure it keeps its old value and *error, which must not
// be null, says why. Warnings may be null, and those gathered before a failure stay in the list. A
// text without any station is accepted and gives an empty plant.
bool ParsePlant(std::string_view toml_text, Plant* out, std::string* error,
                std::vector<std::string>* warnings) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "line " << e.source().begin.line << ": " << e.description();
    *error = msg.str();
    return false;
  }
  Plant plant;
  for (const auto& [k, v] : root) {
    if (k.str() != "station" && warnings) {
      warnings->push_back("ignored top-level " + std::string(v.is_table() ? "table" : "key") +
                          " '" + std::string(k.str()) + "'");
    }
  }
  if (const toml::node* node = root.get("station")) {
    const toml::array* arr = node->as_array();
    // This check also makes the unchecked as_table() in the loop below valid, since each element
    // is then known to be a table.
    if (arr == nullptr || !arr->is_array_of_tables()) {
      *error = "'station' must be an array of tables ([[station]])";
      return false;
    }
    std::set<std::string> ips;
    std::set<std::pair<uint32_t, uint32_t>> numbers;
    for (size_t i = 0; i < arr->size(); ++i) {
      StationReader reader(*arr->get(i)->as_table(), i, warnings);
      StationConfig c;
      if (!ParseStation(reader, &c)) {
        *error = reader.error();
        return false;
      }
      if (!IsLoopbackAddress(c.ip)) {
        *error = reader.where() + ": 'ip' must be a loopback address (127.x.y.z), not '" + c.ip +
                 "'";
        return false;
      }
      if (!ips.insert(c.ip).second) {
        *error = reader.where() + ": address " + c.ip + " is used by another station";
        return false;
      }
      // The pair must be unique, not either part: domain 1 number 2 and domain 2 number 1 can
      // stand together in one plant.
      if (!numbers.insert({c.domain, c.number}).second) {
        *error = reader.where() + ": domain " + std::to_string(c.domain) + " station " +
                 std::to_string(c.number) + " is used by another station";
        return false;
      }
      // Runs once the station has passed every check, so a refused station reports its error
      // without a list of ignored keys.
      reader.WarnUnknown();
      plant.stations.push_back(std::move(c));
    }
  }
  *out = std::move(plant);
  return true;
}

bool LoadPlantFile(const std::string& path, Plant* out, std::string* error,
                   std::vector<std::string>* warnings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be opened";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParsePlant(text.str(), out, error, warnings)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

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

// Parses the same text that DefaultPlantText() hands out, so the built-in plant cannot drift from
// its printed form. An edit to that text which breaks a rule, such as a repeated address, aborts
// the process here.
Plant DefaultPlant() {
  Plant plant;
  std::string error;
  // The text is ours and parses; a failure here is a build defect.
  if (!ParsePlant(DefaultPlantText(), &plant, &error)) std::abort();
  return plant;
}

}  // namespace vrl::sim
