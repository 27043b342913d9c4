// A table of {code, text} entries kept in any order and searched by code.
// The table is sorted in place the first time it is searched, then bisected;
// each table has its own flag, so using one never sorts another. Not guarded:
// the station-information exports are called from one thread at a time.
#ifndef VRL_BUS_CODE_TEXT_TABLE_H_
#define VRL_BUS_CODE_TEXT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrl::bus {

inline constexpr size_t kCodeTextSize = 256;

// One 260-byte entry: the code and its zero-filled text.
struct CodeText {
  uint32_t code;
  char text[kCodeTextSize];
};

class CodeTextTable {
 public:
  explicit CodeTextTable(std::span<CodeText> entries) : entries_(entries) {}

  // The text of the entry carrying `code`, or null. Code 0 is never found,
  // even though entries without a code of their own carry it.
  const char* Find(uint16_t code);

  bool sorted() const { return sorted_; }
  size_t size() const { return entries_.size(); }
  std::span<const CodeText> entries() const { return entries_; }

  // Forgets that the table was sorted, so a test can watch the first use.
  void ClearSortedForTesting() { sorted_ = false; }

 private:
  std::span<CodeText> entries_;
  bool sorted_ = false;
};

}  // namespace vrl::bus

#endif  // VRL_BUS_CODE_TEXT_TABLE_H_
