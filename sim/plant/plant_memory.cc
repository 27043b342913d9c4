/*
 * Turns the memory table of a station into a MemoryDescription and words the refusal of keys
 * nobody reads. ParseMemoryTable walks the table and hands its sub-tables to ParseItem and
 * ParseProgram; a Keys object per table range-checks the values and records the names asked for.
 * RefuseUnknown compares the table with that record, so it has to come after the last read. The
 * first failure writes one message through the shared error pointer and returns false up the call
 * chain. A local description collects the result and is moved out at the end, so a refusal leaves
 * the caller's copy alone.
 */
#include "sim/plant/plant_memory.h"

#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <set>

namespace vrl::sim {
namespace {

// Reads the keys of one table, remembering which it knew, so the rest can
// be refused.
class Keys {
 public:
  Keys(const toml::table& t, std::string where, std::string* error,
       std::vector<std::string>* warnings)
      : t_(t), where_(std::move(where)), error_(error), warnings_(warnings) {}

  // An absent optional key succeeds and leaves *out as it was. The limit counts bytes, not
  // characters, and is inclusive: 16 bytes pass a limit of 16. An empty string passes even where
  // the key is required.
  bool Text(const char* key, std::string* out, bool required, size_t max_len) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return required ? Fail(Quote(key) + " is missing") : true;
    const auto* s = n->as_string();
    if (s == nullptr) return Fail(Quote(key) + " must be a string");
    if (s->get().size() > max_len) {
      return Fail(Quote(key) + " is longer than " + std::to_string(max_len) + " bytes");
    }
    *out = s->get();
    return true;
  }

  // An absent key keeps the value *out already has, which is how defaults work. The bounds must
  // fit T, because Integer narrows with a plain cast after the range check.
  template <typename T>
  bool Number(const char* key, T* out, int64_t lo, int64_t hi) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    return Integer(*n, key, out, lo, hi);
  }

  template <typename T>
  bool Integer(const toml::node& n, const std::string& what, T* out, int64_t lo, int64_t hi) {
    const auto* v = n.as_integer();
    if (v == nullptr) return Fail(Quote(what) + " must be an integer");
    int64_t x = v->get();
    if (x < lo || x > hi) {
      return Fail(Quote(what) + " must be " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    *out = static_cast<T>(x);
    return true;
  }

  // Seconds since 1970 as a signed 32-bit number, or a date-time with offset.
  bool Time(const char* key, int32_t* out) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    if (const auto* dt = n->as_date_time()) {
      const toml::date_time& v = dt->get();
      // Without an offset a date-time names no single instant, so it can't become seconds since
      // 1970.
      if (!v.offset) return Fail(Quote(key) + " needs a time zone offset (Z or +hh:mm)");
      // Local time minus the offset gives UTC. 2024-05-01T16:30+09:00 is day 19844, so 1714521600
      // + 59400 - 32400 = 1714548600. A fraction of a second is dropped.
      int64_t seconds = DaysFromCivil(v.date.year, v.date.month, v.date.day) * 86400 +
                        v.time.hour * 3600 + v.time.minute * 60 + v.time.second -
                        int64_t{v.offset->minutes} * 60;
      if (seconds < INT32_MIN || seconds > INT32_MAX) {
        return Fail(Quote(key) + " is outside the 32-bit seconds since 1970");
      }
      *out = static_cast<int32_t>(seconds);
      return true;
    }
    return Integer(*n, key, out, INT32_MIN, INT32_MAX);
  }

  // The tables of an array of tables; an absent key gives none.
  bool Tables(const char* key, std::vector<const toml::table*>* out) {
    seen_.insert(key);
    const toml::node* n = t_.get(key);
    if (n == nullptr) return true;
    const toml::array* arr = n->as_array();
    if (arr == nullptr || !arr->is_array_of_tables()) {
      return Fail(Quote(key) + " must be an array of tables ([[..." + key + "]])");
    }
    for (const toml::node& t : *arr) out->push_back(t.as_table());
    return true;
  }

  // For a key the caller reads from the table itself, such as 'index' in ParseItem.
  void Known(const char* key) { seen_.insert(key); }

  bool RefuseUnknown() {
    std::string message = UnknownKeyMessage(t_, seen_, where_);
    if (message.empty()) return true;
    *error_ = message;
    return false;
  }

  bool Fail(const std::string& what) {
    *error_ = where_ + ": " + what;
    return false;
  }

 private:
  static std::string Quote(const std::string& key) { return "'" + key + "'"; }
  // Days from 1970-01-01 to a proleptic Gregorian date.
  static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before.
    y -= m <= 2;
    // An era is 400 years or 146097 days; subtracting 399 makes the division round down for
    // negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: for 1 May, (153 * 2 + 2) / 5 + 1 - 1 = 61, the days of March and April.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01.
    return era * 146097 + doe - 719468;
  }

  const toml::table& t_;
  std::string where_;
  std::string* error_;
  [[maybe_unused]] std::vector<std::string>* warnings_;
  // Holds the names asked for, present in the table or not, so an absent optional key can still be
  // suggested for a typo.
  std::set<std::string> seen_;
};

// Edits that turn a into b (letters, inserted, dropped or changed).
size_t EditDistance(const std::string& a, const std::string& b) {
  // One row of the usual distance table: after round i, row[j] is the distance from the first i
  // letters of a to the first j of b. diag keeps the value up and to the left, which the row has
  // already overwritten.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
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

bool ParseItem(const toml::table& t, const std::string& where, AccessItem* item, std::string* error,
               std::vector<std::string>* warnings) {
  Keys k(t, where, error, warnings);
  if (!k.Text("tag", &item->tag, true, 16) || !k.Text("item", &item->item, true, 8) ||
      !k.Text("block", &item->block, true, 16) || !k.Number("reads", &item->reads, 0, UINT32_MAX) ||
      !k.Number("writes", &item->writes, 0, UINT32_MAX) ||
      !k.Number("read_errors", &item->read_errors, 0, UINT16_MAX) ||
      !k.Number("write_errors", &item->write_errors, 0, UINT16_MAX) ||
      !k.Number("reads_per_s", &item->reads_per_s, 0, 1000000) ||
      !k.Number("writes_per_s", &item->writes_per_s, 0, 1000000)) {
    return false;
  }
  if (const toml::node* n = t.get("index")) {
    const toml::array* arr = n->as_array();
    if (arr == nullptr || arr->size() < 1 || arr->size() > 2) {
      return k.Fail("'index' must be an array of one or two integers");
    }
    if (!k.Integer(*arr->get(0), "index", &item->first_index, INT16_MIN, INT16_MAX)) return false;
    if (arr->size() == 2 &&
        !k.Integer(*arr->get(1), "index", &item->second_index, INT16_MIN, INT16_MAX)) {
      return false;
    }
  }
  // Must come before RefuseUnknown, or 'index' itself would be refused.
  k.Known("index");
  return k.RefuseUnknown();
}

bool ParseProgram(const toml::table& t, const std::string& where, CustomProgram* p,
                  std::string* error, std::vector<std::string>* warnings) {
  Keys k(t, where, error, warnings);
  std::string descriptor_name;
  int32_t entry_count = 0;
  // Presence is looked up apart from the value, because Text and Number succeed for an absent key
  // too. An empty descriptor_name that is given thus differs from none.
  const bool has_name = t.get("descriptor_name") != nullptr;
  const bool has_count = t.get("entry_count") != nullptr;
  if (!k.Text("name", &p->name, true, 16) ||
      !k.Number("block_type", &p->block_type, 0, UINT16_MAX) ||
      !k.Number("entry_count", &entry_count, INT16_MIN, INT16_MAX) ||
      !k.Text("descriptor_name", &descriptor_name, false, 16) ||
      !k.Number("lookup_answer", &p->lookup_answer, 0, UINT8_MAX)) {
    return false;
  }
  if (has_name) p->descriptor_name = descriptor_name;
  if (has_count) p->entry_count = static_cast<int16_t>(entry_count);
  std::vector<const toml::table*> log;
  if (!k.Tables("log", &log)) return false;
  if (log.size() > kErrorLogSlots) {
    return k.Fail("'log' has " + std::to_string(log.size()) + " entries; a log keeps " +
                  std::to_string(kErrorLogSlots));
  }
  for (size_t i = 0; i < log.size(); ++i) {
    Keys e(*log[i], where + " log " + std::to_string(i + 1), error, warnings);
    ErrorLogEntry entry;
    if (!e.Number("func", &entry.func, 0, UINT16_MAX) ||
        !e.Number("error", &entry.error, 0, UINT16_MAX) ||
        !e.Number("kind", &entry.kind, 0, UINT8_MAX) ||
        !e.Number("reason", &entry.reason, 0, UINT8_MAX) ||
        !e.Number("count", &entry.count, 0, UINT16_MAX) || !e.Time("time", &entry.time)) {
      return false;
    }
    if (!e.RefuseUnknown()) return false;
    p->log.push_back(entry);
  }
  return k.RefuseUnknown();
}

}  // namespace

std::string UnknownKeyMessage(const toml::table& t, const std::set<std::string>& known,
                              const std::string& where) {
  // toml++ keeps a table sorted by key, so of several unknown keys the first by name is reported,
  // not the first by line.
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    if (known.count(key) != 0) continue;
    std::string message;
    if (k.source().begin.line > 0) message = "line " + std::to_string(k.source().begin.line) + ": ";
    message += where + ": unknown " + (v.is_table() || v.is_array_of_tables() ? "table" : "key") +
               " '" + key + "'";
    std::string nearest;
    size_t best = 3;  // further than two edits is no typo
    for (const std::string& candidate : known) {
      const size_t d = EditDistance(key, candidate);
      // Strictly closer wins, so a tie keeps the candidate that sorts first. 'numbr' is one
      // insertion from 'number'.
      if (d < best) best = d, nearest = candidate;
    }
    if (!nearest.empty()) message += " (did you mean '" + nearest + "'?)";
    return message;
  }
  return {};
}

bool ParseMemoryTable(const toml::table& memory, const std::string& where, MemoryDescription* out,
                      std::string* error, std::vector<std::string>* warnings) {
  const std::string here = where + " memory";
  Keys k(memory, here, error, warnings);
  MemoryDescription d;
  int32_t record_count = 0;
  const bool has_count = memory.get("record_count") != nullptr;
  size_t generated = 0;
  std::vector<const toml::table*> items, programs;
  if (!k.Number("record_count", &record_count, INT32_MIN, INT32_MAX) ||
      !k.Number("generated_items", &generated, 0, kMaxAccessItems) || !k.Tables("item", &items) ||
      !k.Tables("program", &programs)) {
    return false;
  }
  if (has_count) d.record_count = record_count;
  // Listed and generated items share one limit: 200000 generated plus one listed is refused.
  // Tested before any item is built.
  if (items.size() + generated > kMaxAccessItems) {
    return k.Fail("more than " + std::to_string(kMaxAccessItems) + " items");
  }
  if (programs.size() > kMaxPrograms) {
    return k.Fail("more than " + std::to_string(kMaxPrograms) + " programs");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    AccessItem item;
    if (!ParseItem(*items[i], here + " item " + std::to_string(i + 1), &item, error, warnings)) {
      return false;
    }
    d.items.push_back(std::move(item));
  }
  // Generated items follow the listed ones. For i = 9 the item is GEN00009.PV in block BDSET-2L
  // with 27 reads and 9 writes; from i = 100000 the tag grows to nine bytes, still within the 16 a
  // listed tag may have.
  for (size_t i = 0; i < generated; ++i) {
    // i is below kMaxAccessItems (200000): at most six digits.
    char tag[24];
    std::snprintf(tag, sizeof tag, "GEN%05u", static_cast<unsigned>(i));
    AccessItem item;
    item.tag = tag;
    item.item = "PV";
    item.block = "BDSET-" + std::to_string(i % 8 + 1) + "L";
    item.reads = static_cast<uint32_t>(i * 3);
    item.writes = static_cast<uint32_t>(i);
    d.items.push_back(std::move(item));
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    CustomProgram p;
    if (!ParseProgram(*programs[i], here + " program " + std::to_string(i + 1), &p, error,
                      warnings)) {
      return false;
    }
    d.programs.push_back(std::move(p));
  }
  if (!k.RefuseUnknown()) return false;
  *out = std::move(d);
  return true;
}

}  // namespace vrl::sim
