#include "bus/code_text_table.h"

#include <algorithm>

namespace vrl::bus {

const char* CodeTextTable::Find(uint16_t code) {
  // Codes are ordered as signed 32-bit numbers; every code in use is a
  // widened 16-bit value, so that order is also the unsigned one.
  auto less = [](const CodeText& a, const CodeText& b) {
    return static_cast<int32_t>(a.code) < static_cast<int32_t>(b.code);
  };
  if (!sorted_) {
    std::sort(entries_.begin(), entries_.end(), less);
    sorted_ = true;
  }
  if (code == 0) return nullptr;
  CodeText key{};
  key.code = code;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, less);
  if (it == entries_.end() || it->code != code) return nullptr;
  return it->text;
}

}  // namespace vrl::bus
