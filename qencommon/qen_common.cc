#include <cstring>
#include <string>
#include <string_view>

#include "QENCommon.h"
#include "platform/cp932.h"

extern "C" QEN_API int32_t QENCatDir(char* dir, const char* name, int32_t capacity) {
  if (dir == nullptr || name == nullptr || capacity <= 0) return -1;
  size_t cap = static_cast<size_t>(capacity);
  size_t dir_len = ::strnlen(dir, cap);
  if (dir_len == cap) return -1;  // the folder itself is not terminated within capacity

  std::string out(dir, dir_len);
  std::string_view head(out);
  // Convert separators of the component to '/', code page 932 aware.
  std::string part;
  std::string_view src(name);
  vrl::ForEachCharStart(src, [&](size_t i) {
    uint8_t c = static_cast<uint8_t>(src[i]);
    if (vrl::IsSeparatorByte(c)) {
      part += '/';
    } else {
      part += src[i];
      if (vrl::IsCp932LeadByte(c) && i + 1 < src.size()) part += src[i + 1];
    }
  });
  bool dir_sep = vrl::EndsWithSeparator(head);
  size_t skip = 0;
  while (skip < part.size() && part[skip] == '/') ++skip;
  if (!out.empty() && !dir_sep) out += '/';
  if (out.empty() && skip > 0) out += '/';  // an absolute component keeps its root
  out.append(part, skip, std::string::npos);
  if (out.size() + 1 > cap) return -1;
  std::memcpy(dir, out.c_str(), out.size() + 1);
  return 0;
}
