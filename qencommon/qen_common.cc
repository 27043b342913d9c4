#include <cstring>
#include <string>
#include <string_view>

#include "QENCommon.h"
#include "platform/cp932.h"

namespace {
// Windows error numbers, so a caller that logs the result sees a known one.
constexpr int32_t kInvalidParameter = 87;
constexpr int32_t kFilenameExcedRange = 206;
}  // namespace

extern "C" QEN_API int32_t QENCatDir(char* dir, const char* name, int32_t capacity) {
  if (dir == nullptr || name == nullptr || capacity <= 0) return kInvalidParameter;
  const size_t cap = static_cast<size_t>(capacity);
  const size_t dir_len = ::strnlen(dir, cap);
  if (dir_len == cap) return kInvalidParameter;  // not terminated within capacity
  if (*name == '\0') return 0;                   // nothing to add

  std::string out(dir, dir_len);
  // The joint: a folder that ends in a separator ('/' or '\', code page 932
  // aware) gets no second one, and a '\' there is written as '/'.
  const size_t last = vrl::FindLastSeparator(out);
  const bool ends_with_sep = last != std::string::npos && last + 1 == out.size();
  if (ends_with_sep) out.back() = '/';

  // The component, with both separators written as '/'.
  std::string part;
  const std::string_view src(name);
  vrl::ForEachCharStart(src, [&](size_t i) {
    const size_t len = vrl::CharLength(src, i);
    if (len == 1 && vrl::IsSeparatorByte(static_cast<uint8_t>(src[i]))) {
      part += '/';
    } else {
      part.append(src.substr(i, len));
    }
  });
  size_t skip = 0;
  while (skip < part.size() && part[skip] == '/') ++skip;
  if (out.empty()) {
    if (skip > 0) out += '/';  // an absolute component keeps its root
  } else if (!ends_with_sep) {
    out += '/';
  }
  out.append(part, skip, std::string::npos);
  if (out.size() + 1 > cap) return kFilenameExcedRange;  // dir stays as it was
  std::memcpy(dir, out.c_str(), out.size() + 1);
  return 0;
}
